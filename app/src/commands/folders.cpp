// The folder commands: the tree and the empty-folder list the UI reads, and
// creating, renaming, colouring, moving, ordering, inspecting and deleting
// folders, clearing out empty ones and turning a slash path into folders.
#include "database/folders.h"

#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/folder_queries.h"
#include "services/folders.h"
#include "state/app_state.h"
#include "util/json_null.h"

namespace velmora::commands {

namespace {

namespace db_folders = database::folders;
namespace svc = services::folders;

// Starting from Json::array() matters for an empty list, which must give [] while a default Json
// would give null. Ids 7 and 9 become [7,9], in the order given.
Json ids_to_json(const std::vector<std::int64_t>& ids) {
    Json out = Json::array();
    for (std::int64_t id : ids) out.push_back(id);
    return out;
}

// ---- reads -----------------------------------------------------------------

CommandResult list_folders(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json out = Json::array();
    // A failed query leaves through TRY before the first row is added, so the caller gets the
    // error and not a partly filled array.
    for (const auto& folder : TRY(db_folders::list_folders(*st->db))) {
        out.push_back(db_folders::to_json(folder));
    }
    return out;
}

// Built like list_folders: rows keep the order of the query, and no match gives [] rather than
// null.
CommandResult list_empty_folders(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    Json out = Json::array();
    for (const auto& info : TRY(db_folders::list_empty_folders(*st->db))) {
        out.push_back(db_folders::to_json(info));
    }
    return out;
}

// ---- writes ----------------------------------------------------------------

CommandResult create_folder(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto name = TRY(arg_text(inv, "name"));
    // An absent parentId is no argument error. It reaches the service as an empty optional, and
    // the answer is built from the folder the service returns.
    auto parent_id = TRY(opt_int(inv, "parentId"));
    return db_folders::to_json(TRY(svc::create_folder(*st->db, name, parent_id)));
}

CommandResult rename_folder(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto name = TRY(arg_text(inv, "name"));
    // Both arguments have been read by now, so a missing name ends the call before the service is
    // reached. Success carries no data and answers null.
    TRY(svc::rename_folder(*st->db, id, name));
    return Json(nullptr);
}

CommandResult set_folder_color(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // The colour may be left out, unlike the name in rename_folder; the service then receives an
    // empty optional.
    auto color = TRY(opt_text(inv, "color"));
    TRY(svc::set_folder_color(*st->db, id, color));
    return Json(nullptr);
}

CommandResult move_folder(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // A call with only an id is valid: the missing parent is passed on as an empty optional, as in
    // create_folder.
    auto new_parent_id = TRY(opt_int(inv, "newParentId"));
    TRY(svc::move_folder(*st->db, id, new_parent_id));
    return Json(nullptr);
}

CommandResult reorder_folders(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto ordered_ids = TRY(arg_int_list(inv, "orderedIds"));
    // Goes straight to the database layer, past the folder service that renaming and moving use,
    // so a rule added to that service does not cover this command.
    TRY(db_folders::reorder_folders(*st->db, ordered_ids));
    return Json(nullptr);
}

CommandResult sort_child_folders(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto parent_id = TRY(opt_int(inv, "parentId"));
    // Here mode only has to be a text. Which modes exist is left to the service, whose error comes
    // back through TRY.
    auto mode = TRY(arg_text(inv, "mode"));
    // The order runs the other way from reorder_folders: there the caller supplies the ids, here
    // the service returns them.
    return ids_to_json(TRY(svc::sort_child_folders(*st->db, parent_id, mode)));
}

CommandResult folder_subtree_stats(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    return svc::to_json(TRY(svc::folder_subtree_stats(*st->db, id)));
}

CommandResult delete_folder(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // Answers null on success, while delete_folder_cascade hands back the service's result as
    // JSON.
    TRY(svc::delete_folder(*st->db, id));
    return Json(nullptr);
}

CommandResult delete_folder_cascade(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    return svc::to_json(TRY(svc::delete_folder_cascade(*st->db, id)));
}

CommandResult cleanup_empty_folders(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The ids come from the caller and may be older than the current tree; they are passed on as
    // received.
    auto ids = TRY(arg_int_list(inv, "ids"));
    return svc::to_json(TRY(svc::cleanup_empty_folders(*st->db, ids)));
}

CommandResult ensure_folder_path(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto path = TRY(arg_text(inv, "path"));
    auto id = TRY(db_folders::ensure_folder_path(*st->db, path));
    // Success without an id becomes null, so the caller has to tell null from an error, which has
    // already left through TRY.
    return util::or_null(id);
}

}  // namespace

// The two list commands are Async; the others are Sync, including folder_subtree_stats. The
// handlers are local to this file, so a new one can be reached only once it has an entry here.
void register_folder_commands(std::vector<CommandEntry>& table) {
    table.push_back({"create_folder", Mode::Sync, create_folder});
    table.push_back({"rename_folder", Mode::Sync, rename_folder});
    table.push_back({"delete_folder", Mode::Sync, delete_folder});
    table.push_back({"folder_subtree_stats", Mode::Sync, folder_subtree_stats});
    table.push_back({"delete_folder_cascade", Mode::Sync, delete_folder_cascade});
    table.push_back({"cleanup_empty_folders", Mode::Sync, cleanup_empty_folders});
    table.push_back({"move_folder", Mode::Sync, move_folder});
    table.push_back({"reorder_folders", Mode::Sync, reorder_folders});
    table.push_back({"sort_child_folders", Mode::Sync, sort_child_folders});
    table.push_back({"ensure_folder_path", Mode::Sync, ensure_folder_path});
    table.push_back({"set_folder_color", Mode::Sync, set_folder_color});
    table.push_back({"list_empty_folders", Mode::Async, list_empty_folders});
    table.push_back({"list_folders", Mode::Async, list_folders});
}

}  // namespace velmora::commands
