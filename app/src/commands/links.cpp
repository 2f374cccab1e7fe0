// The link commands: storing a note's wiki links, backlinks and their
// counts, a note's link summary, link-target suggestions, the loose title
// look-up, the note graph, and the images the notes refer to.
#include "database/links.h"

#include <fmt/format.h>

#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/graph.h"
#include "database/link_queries.h"
#include "database/notes.h"
#include "services/sync_v1/attachment_scan.h"
#include "state/app_state.h"
#include "util/json_null.h"

namespace velmora::commands {

namespace {

namespace links = database::links;

// Each handler here takes its arguments out of the invocation, makes its calls into the database
// layer and answers JSON; the two that store links answer null. TRY ends a handler at the first
// failure, so a bad argument is reported before the database is touched. The handlers share
// nothing but the app state's database handle, and register_links_commands at the end binds them
// to the names the dispatcher's table holds.
CommandResult rebuild_note_links(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto content = TRY(arg_text(inv, "content"));
    TRY(links::update_links_from_content(*st->db, note_id, content));
    return Json(nullptr);
}

// Stores the target ids the caller hands over, whereas rebuild_note_links starts from the note's
// text.
CommandResult sync_note_links(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto source_id = TRY(arg_int(inv, "sourceId"));
    auto target_ids = TRY(arg_int_list(inv, "targetIds"));
    TRY(links::replace_note_links(*st->db, source_id, target_ids));
    return Json(nullptr);
}

CommandResult get_backlinks(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto backlinks = TRY(links::get_backlinks(*st->db, note_id));
    Json out = Json::array();
    // get_ref reaches the vector behind the JSON array, and it throws unless the value already is
    // an array; the Json::array() above is therefore required. It also makes a note without
    // backlinks answer [] and not null.
    out.get_ref<Json::array_t&>().reserve(backlinks.size());
    for (const auto& link : backlinks) out.push_back(links::to_json(link));
    return out;
}

CommandResult get_backlink_counts(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_ids = TRY(arg_int_list(inv, "noteIds"));
    Json out = Json::array();
    // Answers pairs, not objects: note 7 with 3 backlinks becomes [7,3].
    for (const auto& [id, count] : TRY(links::get_backlink_counts(*st->db, note_ids)))
        out.push_back(Json::array({id, count}));
    return out;
}

CommandResult get_note_link_summary(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    return links::to_json(TRY(links::get_note_link_summary(*st->db, note_id)));
}

CommandResult search_link_targets(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto keyword = TRY(arg_text(inv, "keyword"));
    // Only a missing limit falls back to the default; a given one is passed on unchanged.
    auto limit = TRY(opt_int(inv, "limit")).value_or(links::kDefaultSuggestLimit);
    Json out = Json::array();
    for (const auto& item : TRY(links::search_link_targets(*st->db, keyword, limit)))
        out.push_back(links::to_json(item));
    return out;
}

CommandResult find_note_id_by_title_loose(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto title = TRY(arg_text(inv, "title"));
    // Two outcomes stay apart here: a failed query leaves through TRY as an error, while a title
    // that matches no note is answered as null.
    auto id = TRY(links::find_note_id_by_title(*st->db, title));
    return util::or_null(id);
}

CommandResult get_graph_data(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return database::graph::to_json(TRY(database::graph::get_graph_data(*st->db)));
}

// The image references of each note (trashed, hidden and scratch notes
// included); notes without images, missing ids and failed reads give nothing.
CommandResult get_notes_images(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_ids = TRY(arg_int_list(inv, "noteIds"));
    Json out = Json::array();
    // Items follow the order of noteIds, and an id listed twice is answered twice.
    for (std::int64_t id : note_ids) {
        // Deliberately without TRY, which would end the whole command at one unreadable note. The
        // first test below catches a failed read, the second an id without a row.
        auto note = database::notes::get_note(*st->db, id);
        if (!note || !*note) continue;
        std::vector<std::string> images;
        // The scan also yields references that are not images, so the folder name is looked for
        // anywhere in each one. The loop variable is a non-const reference so that a match can be
        // moved out of the list.
        for (auto& ref :
             services::sync_v1::attachment_scan::extract_attachment_refs((*note)->content))
            if (ref.find("vl_assets/images/") != std::string::npos)
                images.push_back(std::move(ref));
        if (images.empty()) continue;
        Json item;
        item["note_id"] = (*note)->id;
        item["title"] = (*note)->title;
        item["images"] = images;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

// The strings are the names the commands are called by and must stay as they are when a handler is
// renamed. The two commands that store links are entered as Sync, the reading ones as Async.
void register_links_commands(std::vector<CommandEntry>& table) {
    table.push_back({"sync_note_links", Mode::Sync, sync_note_links});
    table.push_back({"rebuild_note_links", Mode::Sync, rebuild_note_links});
    table.push_back({"get_notes_images", Mode::Async, get_notes_images});
    table.push_back({"get_backlinks", Mode::Async, get_backlinks});
    table.push_back({"get_backlink_counts", Mode::Async, get_backlink_counts});
    table.push_back({"get_note_link_summary", Mode::Async, get_note_link_summary});
    table.push_back({"search_link_targets", Mode::Async, search_link_targets});
    table.push_back({"find_note_id_by_title_loose", Mode::Async, find_note_id_by_title_loose});
    table.push_back({"get_graph_data", Mode::Async, get_graph_data});
}

}  // namespace velmora::commands
