// The note commands: one note's life (create, rewrite, read, trash, pin,
// file, scratch flag), the note lists, the manual order and batch moves, and
// the writing dashboard.
#include "database/notes.h"

#include <fmt/format.h>

#include <vector>

#include "commands/dispatcher.h"
#include "commands/note_args.h"
#include "commands/registry.h"
#include "database/note_lists.h"
#include "database/note_stats.h"
#include "database/note_store.h"
#include "services/note.h"
#include "state/app_state.h"
#include "state/events.h"

namespace velmora::commands {

namespace {

namespace db_notes = database::notes;

// The decoder gives only a reason; invalid_args adds the key and command to it. Moving the result
// out avoids copying the title and content, which may be a long text.
ArgResult<db_notes::NoteInput> arg_note_input(const Invocation& inv, std::string_view key) {
    auto value = TRY(arg_value(inv, key));
    auto input = notes::note_input_from_json(value);
    if (!input) return std::unexpected(invalid_args(inv, key, input.error()));
    return std::move(*input);
}

// Same pattern as arg_note_input. The query argument itself has to be sent, even though each field
// inside it may be left out.
ArgResult<notes::NoteQuery> arg_note_query(const Invocation& inv, std::string_view key) {
    auto value = TRY(arg_value(inv, key));
    auto query = notes::note_query_from_json(value);
    if (!query) return std::unexpected(invalid_args(inv, key, query.error()));
    return std::move(*query);
}

// For lists that take paging as separate arguments, named "page" and "pageSize". The main list
// carries the same two values inside its query, where the second is spelled "page_size". Both ways
// end in effective_paging, so the defaults are the same.
ArgResult<db_notes::Paging> arg_paging(const Invocation& inv) {
    auto page = TRY(notes::opt_u32(inv, "page"));
    auto page_size = TRY(notes::opt_u32(inv, "pageSize"));
    return db_notes::effective_paging(page, page_size);
}

// Starting from an array rather than a default Json makes an empty list answer [] and not null.
Json ids_to_json(const std::vector<std::int64_t>& ids) {
    Json out = Json::array();
    for (std::int64_t id : ids) out.push_back(id);
    return out;
}

// ---- one note --------------------------------------------------------------

CommandResult create_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto input = TRY(arg_note_input(inv, "input"));
    return answer_record_text(inv, TRY(services::note::create_note(*st->db, input)));
}

// Every window showing the note learns of the change; the window that made
// it knows itself by the label.
void announce_note_updated(const Invocation& inv, std::int64_t id) {
    // Without an event sink the update still counts as done; there is just nobody to tell.
    if (inv.events == nullptr) return;
    Json payload;
    payload["id"] = id;
    // The key is left out when the label is empty, so a listener must treat sourceLabel as
    // optional.
    if (!inv.window_label.empty()) payload["sourceLabel"] = inv.window_label;
    inv.events->emit("note:updated", payload);
}

CommandResult update_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto input = TRY(arg_note_input(inv, "input"));
    // The update must come before the announcement. If it fails, TRY returns here and no window is
    // told of a change that did not happen.
    auto note = TRY(services::note::update_note(*st->db, id, input));
    announce_note_updated(inv, id);
    return answer_record_text(inv, note);
}

CommandResult get_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // Two outcomes are kept apart: a failed read returns through TRY, while a read that worked but
    // found no row gives an empty value and becomes the not-found error below.
    auto note = TRY(db_notes::get_note(*st->db, id));
    if (!note) return std::unexpected(database::notes::note_not_found(id));
    return answer_record_text(inv, *note);
}

CommandResult delete_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // This is a soft delete: the note goes to the trash, and the main list leaves it out through
    // its is_deleted = 0 condition.
    TRY(services::trash::soft_delete_note(*st->db, id));
    return Json(nullptr);
}

// No wanted state is sent, unlike in set_note_scratch, so the database layer has to derive it. The
// answer carries its result so the page need not guess.
CommandResult toggle_pin(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    return Json(TRY(db_notes::toggle_pin(*st->db, id)));
}

CommandResult move_note_to_folder(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    // An absent folderId is not an error; it is passed on as no folder.
    auto folder_id = TRY(opt_int(inv, "folderId"));
    TRY(db_notes::move_note_to_folder(*st->db, note_id, folder_id));
    return Json(nullptr);
}

CommandResult set_note_scratch(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto scratch = TRY(arg_bool(inv, "scratch"));
    TRY(db_notes::set_note_scratch(*st->db, id, scratch));
    return Json(nullptr);
}

// ---- lists -----------------------------------------------------------------

CommandResult list_notes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto query = TRY(arg_note_query(inv, "query"));
    // Absent page values are settled here, while the folder and keyword part of the query goes
    // into the filter. Filter, order and paging stay separate so that the reorder command can use
    // the first two alone.
    auto paging = db_notes::effective_paging(query.page, query.page_size);
    auto filter = TRY(notes::build_note_list_query(*st->db, query));
    auto order = db_notes::note_order_from_sort_by(query.sort_by);
    return answer_record_text(inv, TRY(db_notes::list_notes_page(*st->db, filter, order, paging)));
}

// Uses the same filter and sort order as list_notes, so the ids come in the sequence the user
// sees. Paging is left out on purpose of the result: page and page_size are decoded with the query
// but not used, and the ids of the whole list are answered.
CommandResult list_note_ids_for_reorder(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto query = TRY(arg_note_query(inv, "query"));
    auto filter = TRY(notes::build_note_list_query(*st->db, query));
    auto order = db_notes::note_order_from_sort_by(query.sort_by);
    return ids_to_json(TRY(db_notes::list_note_ids(*st->db, filter, order)));
}

CommandResult list_notes_by_tag(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto tag_id = TRY(arg_int(inv, "tagId"));
    auto paging = TRY(arg_paging(inv));
    return answer_record_text(inv, TRY(db_notes::list_notes_by_tag(*st->db, tag_id, paging)));
}

// Scratch notes need a list of their own because build_note_list_query excludes them from the main
// one.
CommandResult list_scratch_notes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto paging = TRY(arg_paging(inv));
    return answer_record_text(inv, TRY(db_notes::list_scratch_notes(*st->db, paging)));
}

// ---- manual order and batch moves ------------------------------------------

CommandResult reorder_notes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The order of the ids is the message here, so the list must be passed on without sorting it.
    auto ordered_ids = TRY(arg_int_list(inv, "orderedIds"));
    TRY(db_notes::reorder_notes(*st->db, ordered_ids));
    return Json(nullptr);
}

// Differs from move_note_to_folder in its answer: the value the database layer returns is sent
// back instead of null. An absent folderId again means no folder.
CommandResult move_notes_batch(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto ids = TRY(arg_int_list(inv, "ids"));
    auto folder_id = TRY(opt_int(inv, "folderId"));
    return Json(TRY(db_notes::move_notes_batch(*st->db, ids, folder_id)));
}

// ---- writing dashboard -----------------------------------------------------

CommandResult get_dashboard_stats(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return db_notes::to_json(TRY(db_notes::dashboard_stats(*st->db)));
}

CommandResult get_writing_trend(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // Only an absent value gets the default. A number that was sent, zero and negative ones
    // included, goes to writing_trend unchanged.
    auto days = TRY(notes::opt_i32(inv, "days")).value_or(db_notes::kDefaultTrendDays);
    auto trend = TRY(db_notes::writing_trend(*st->db, days));
    Json out = Json::array();
    for (const auto& day : trend) out.push_back(db_notes::to_json(day));
    return out;
}

CommandResult list_notes_written_on(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The date is handed on as the text received; nothing is parsed or checked at this level.
    auto date = TRY(arg_text(inv, "date"));
    return db_notes::to_json(TRY(db_notes::notes_written_on(*st->db, date)));
}

}  // namespace

// The commands that change notes are all Mode::Sync, and the Mode::Async ones only read: get_note
// and the lists that can grow with the collection. Keep that split in mind when adding an entry.
void register_notes_commands(std::vector<CommandEntry>& table) {
    table.push_back({"get_dashboard_stats", Mode::Sync, get_dashboard_stats});
    table.push_back({"get_writing_trend", Mode::Sync, get_writing_trend});
    table.push_back({"list_notes_written_on", Mode::Sync, list_notes_written_on});
    table.push_back({"create_note", Mode::Sync, create_note});
    table.push_back({"update_note", Mode::Sync, update_note});
    table.push_back({"delete_note", Mode::Sync, delete_note});
    table.push_back({"toggle_pin", Mode::Sync, toggle_pin});
    table.push_back({"move_note_to_folder", Mode::Sync, move_note_to_folder});
    table.push_back({"reorder_notes", Mode::Sync, reorder_notes});
    table.push_back({"move_notes_batch", Mode::Sync, move_notes_batch});
    table.push_back({"set_note_scratch", Mode::Sync, set_note_scratch});
    table.push_back({"get_note", Mode::Async, get_note});
    table.push_back({"list_notes", Mode::Async, list_notes});
    table.push_back({"list_note_ids_for_reorder", Mode::Async, list_note_ids_for_reorder});
    table.push_back({"list_scratch_notes", Mode::Async, list_scratch_notes});
    table.push_back({"list_notes_by_tag", Mode::Async, list_notes_by_tag});
}

}  // namespace velmora::commands
