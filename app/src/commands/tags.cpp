// The tag commands: the tag list with counts and the tags of notes, and
// creating, renaming, colouring, nesting, ordering and deleting tags and
// attaching them to notes or taking them off, one pair or many at once.
#include "database/tags.h"

#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace db_tags = database::tags;

// ---- reads -----------------------------------------------------------------

Json tags_to_json(const std::vector<db_tags::Tag>& tags) {
    // Starts as an array so that an empty tag list answers [] and not null. The order of the
    // vector is kept.
    Json out = Json::array();
    for (const auto& tag : tags) out.push_back(db_tags::to_json(tag));
    return out;
}

CommandResult list_tags(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return tags_to_json(TRY(db_tags::list_tags_with_counts(*st->db)));
}

CommandResult get_note_tags(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    // The answer has the same element form as list_tags, because both go through tags_to_json.
    return tags_to_json(TRY(db_tags::note_tags(*st->db, note_id)));
}

CommandResult get_tags_for_notes(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_ids = TRY(arg_int_list(inv, "noteIds"));
    // Starts as an object so that a result without notes answers {} and not null.
    Json out = Json::object();
    // Keys come from what tags_for_notes returns, not from `noteIds`, so a requested note has an
    // entry only if the database layer returned one for it.
    for (const auto& [note_id, briefs] : TRY(db_tags::tags_for_notes(*st->db, note_ids))) {
        Json list = Json::array();
        for (const auto& brief : briefs) list.push_back(db_tags::to_json(brief));
        // JSON object keys are strings, so the note id is written in decimal: the tags of note 42
        // stand under "42". The list is moved because it is not used again.
        out[std::to_string(note_id)] = std::move(list);
    }
    return out;
}

// ---- writes ----------------------------------------------------------------

CommandResult create_tag(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto name = TRY(arg_text(inv, "name"));
    // Colour and parent are both optional. A missing one is passed down as an empty value and is
    // not rejected here.
    auto color = TRY(opt_text(inv, "color"));
    auto parent_id = TRY(opt_int(inv, "parentId"));
    // Answers the JSON of the tag that create_tag returns, so the caller learns the new tag from
    // the answer. The other writes on a single tag answer null.
    return db_tags::to_json(TRY(db_tags::create_tag(*st->db, name, color, parent_id)));
}

CommandResult rename_tag(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto name = TRY(arg_text(inv, "name"));
    // The database result is dropped here; TRY is kept because it is what carries a failure back
    // to the caller.
    TRY(db_tags::rename_tag(*st->db, id, name));
    return Json(nullptr);
}

CommandResult set_tag_color(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // The colour may be left out, unlike the id: a call without it still reaches set_tag_color,
    // with an empty value.
    auto color = TRY(opt_text(inv, "color"));
    TRY(db_tags::set_tag_color(*st->db, id, color));
    return Json(nullptr);
}

CommandResult set_tag_parent(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // The parent may be left out as well, and the empty value is passed on. No check against
    // nesting a tag under itself is made at this level.
    auto parent_id = TRY(opt_int(inv, "parentId"));
    TRY(db_tags::set_tag_parent(*st->db, id, parent_id));
    return Json(nullptr);
}

CommandResult reorder_tags(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The position in this list carries the meaning, so the ids are handed on exactly as they were
    // sent, without sorting or removing duplicates.
    auto ordered_ids = TRY(arg_int_list(inv, "orderedIds"));
    TRY(db_tags::reorder_tags(*st->db, ordered_ids));
    return Json(nullptr);
}

CommandResult delete_tag(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // Only the id is passed; what happens to child tags and note links is decided below this
    // layer.
    TRY(db_tags::delete_tag(*st->db, id));
    return Json(nullptr);
}

CommandResult add_tag_to_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto tag_id = TRY(arg_int(inv, "tagId"));
    // Both ids are integers, so swapping them would still compile. The order is note first, then
    // tag, here and in remove_tag_from_note.
    TRY(db_tags::add_tag_to_note(*st->db, note_id, tag_id));
    return Json(nullptr);
}

CommandResult remove_tag_from_note(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto tag_id = TRY(arg_int(inv, "tagId"));
    TRY(db_tags::remove_tag_from_note(*st->db, note_id, tag_id));
    return Json(nullptr);
}

CommandResult add_tags_to_notes_batch(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_ids = TRY(arg_int_list(inv, "noteIds"));
    auto tag_ids = TRY(arg_int_list(inv, "tagIds"));
    // Both lists go down in a single call instead of a loop over add_tag_to_note, and the value
    // that call returns is the answer, where the single-pair command answers null. Empty lists are
    // not treated specially here.
    return Json(TRY(db_tags::add_tags_to_notes_batch(*st->db, note_ids, tag_ids)));
}

}  // namespace

// The commands that write are registered as Sync and the three that only read as Async. A new
// command needs its row here, since the functions above have internal linkage and are reached only
// through this table.
void register_tag_commands(std::vector<CommandEntry>& table) {
    table.push_back({"add_tags_to_notes_batch", Mode::Sync, add_tags_to_notes_batch});
    table.push_back({"create_tag", Mode::Sync, create_tag});
    table.push_back({"rename_tag", Mode::Sync, rename_tag});
    table.push_back({"set_tag_color", Mode::Sync, set_tag_color});
    table.push_back({"set_tag_parent", Mode::Sync, set_tag_parent});
    table.push_back({"reorder_tags", Mode::Sync, reorder_tags});
    table.push_back({"delete_tag", Mode::Sync, delete_tag});
    table.push_back({"add_tag_to_note", Mode::Sync, add_tag_to_note});
    table.push_back({"remove_tag_from_note", Mode::Sync, remove_tag_from_note});
    table.push_back({"list_tags", Mode::Async, list_tags});
    table.push_back({"get_note_tags", Mode::Async, get_note_tags});
    table.push_back({"get_tags_for_notes", Mode::Async, get_tags_for_notes});
}

}  // namespace velmora::commands
