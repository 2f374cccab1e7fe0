// The whiteboard commands: whiteboard notes and their versions, the shape
// library, whiteboards embedded in notes, and the excerpts of note cards.
#include <filesystem>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/notes.h"
#include "database/snapshots.h"
#include "services/note_excerpts.h"
#include "services/snapshot_history.h"
#include "services/whiteboard_embedded.h"
#include "services/whiteboard_scene.h"
#include "state/app_state.h"
#include "state/events.h"

namespace velmora::commands {

namespace {

namespace wb = services::whiteboard;
namespace snapshots = database::snapshots;

std::filesystem::path data_dir(const state::AppState& st) {
    return std::filesystem::path(st.data_dir);
}

// A call may come without an event channel. Nothing is sent then, and the command still succeeds.
void announce(const Invocation& inv, const Json& payload) {
    if (inv.events != nullptr) inv.events->emit("note:updated", payload);
}

// ---- whiteboard notes ---------------------------------------------------------

CommandResult create_whiteboard(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto title = TRY(opt_text(inv, "title"));
    // Title and folder are both optional, and a missing one is passed on as missing, so the
    // service decides what a whiteboard without them looks like.
    auto folder_id = TRY(opt_int(inv, "folderId"));
    return database::notes::to_json(TRY(wb::create_whiteboard(*st->db, title, folder_id)));
}

CommandResult get_whiteboard_scene(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    // Calls that read or write a scene get the vault key slot along with the data folder; listing
    // versions and the shape library do without the key.
    return Json(TRY(wb::get_whiteboard_scene(*st->db, st->vault_key, data_dir(*st), id)));
}

CommandResult save_whiteboard_scene(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto scene = TRY(arg_text(inv, "scene"));
    // A failed save returns here, so other windows hear of a change only after it has been stored.
    TRY(wb::save_scene(*st->db, st->vault_key, data_dir(*st), id, scene));
    // The label names the window that saved, so a listener can tell its own save from one made
    // elsewhere.
    announce(inv, Json{{"id", id}, {"sourceLabel", inv.window_label}});
    return Json(nullptr);
}

CommandResult list_whiteboard_snapshots(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    // No path is given here, while list_embedded_whiteboard_snapshots passes one to the same
    // function. That argument is all that separates the two lists.
    return snapshots::to_json(TRY(snapshots::list_snapshots(*st->db, note_id, std::nullopt)));
}

// A version's scene, for a whiteboard note and an embedded whiteboard alike:
// both read the version by its id.
CommandResult get_whiteboard_snapshot_scene(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto snapshot_id = TRY(arg_int(inv, "snapshotId"));
    return Json(TRY(wb::get_snapshot_scene(*st->db, st->vault_key, data_dir(*st), snapshot_id)));
}

CommandResult create_whiteboard_snapshot(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    // Needs only the note's id, since no scene comes from the caller: a scene not yet saved has to
    // go through save_whiteboard_scene first.
    return Json(TRY(services::snapshot::create_manual_snapshot(*st->db, note_id)));
}

CommandResult restore_whiteboard_snapshot(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto snapshot_id = TRY(arg_int(inv, "snapshotId"));
    TRY(wb::restore_whiteboard_snapshot(*st->db, st->vault_key, data_dir(*st), note_id,
                                        snapshot_id));
    // Carries no window label, unlike the event after a save, so the window that asked for the
    // restore cannot take it for its own edit and skip it.
    announce(inv, Json{{"id", note_id}});
    return Json(nullptr);
}

CommandResult get_whiteboard_library(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The shape library belongs to no note: it is found from the data folder alone, and saving it
    // sends no event.
    return Json(TRY(wb::get_library(data_dir(*st))));
}

CommandResult save_whiteboard_library(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto content = TRY(arg_text(inv, "content"));
    TRY(wb::save_library(data_dir(*st), content));
    return Json(nullptr);
}

// ---- embedded whiteboards -------------------------------------------------------

CommandResult load_embedded_whiteboard(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto rel_path = TRY(arg_text(inv, "relPath"));
    // The relative path alone identifies the scene; neither a note id nor the database is
    // involved.
    return Json(TRY(wb::load_embedded_scene(st->vault_key, data_dir(*st), rel_path)));
}

CommandResult save_embedded_whiteboard(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    // The path is optional only here; loading, listing versions and restoring require it. Note id,
    // scene and preview must be present, and all arguments are read before anything is saved.
    auto rel_path = TRY(opt_text(inv, "relPath"));
    auto scene = TRY(arg_text(inv, "scene"));
    auto preview = TRY(arg_text(inv, "preview"));
    return wb::to_json(TRY(wb::save_embedded_whiteboard(*st->db, st->vault_key, data_dir(*st),
                                                        note_id, rel_path, scene, preview)));
}

CommandResult list_embedded_whiteboard_snapshots(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto rel_path = TRY(arg_text(inv, "relPath"));
    return snapshots::to_json(
        TRY(snapshots::list_snapshots(*st->db, note_id, std::string_view(rel_path))));
}

CommandResult restore_embedded_whiteboard_snapshot(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto rel_path = TRY(arg_text(inv, "relPath"));
    auto snapshot_id = TRY(arg_int(inv, "snapshotId"));
    // Answers with the service's result and sends no event from here, whereas restoring a
    // whiteboard note answers null and announces the change. The caller has to use the answer to
    // show the restored version.
    return Json(TRY(wb::restore_embedded_whiteboard_snapshot(*st->db, st->vault_key, data_dir(*st),
                                                             note_id, rel_path, snapshot_id)));
}

CommandResult get_note_excerpts(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // Takes a list of ids so that the excerpts for many cards come from one call.
    auto ids = TRY(arg_int_list(inv, "noteIds"));
    return services::note_excerpts::to_json(
        TRY(services::note_excerpts::note_excerpts(*st->db, ids)));
}

}  // namespace

// Commands that create, save or restore are Sync, and those that only read are Async. A new
// command should be placed by the same rule.
void register_whiteboard_commands(std::vector<CommandEntry>& table) {
    table.push_back({"create_whiteboard", Mode::Sync, create_whiteboard});
    table.push_back({"save_whiteboard_scene", Mode::Sync, save_whiteboard_scene});
    table.push_back({"save_embedded_whiteboard", Mode::Sync, save_embedded_whiteboard});
    table.push_back({"create_whiteboard_snapshot", Mode::Sync, create_whiteboard_snapshot});
    table.push_back({"restore_whiteboard_snapshot", Mode::Sync, restore_whiteboard_snapshot});
    table.push_back({"save_whiteboard_library", Mode::Sync, save_whiteboard_library});
    table.push_back(
        {"restore_embedded_whiteboard_snapshot", Mode::Sync, restore_embedded_whiteboard_snapshot});
    table.push_back({"get_whiteboard_scene", Mode::Async, get_whiteboard_scene});
    table.push_back({"load_embedded_whiteboard", Mode::Async, load_embedded_whiteboard});
    table.push_back({"list_whiteboard_snapshots", Mode::Async, list_whiteboard_snapshots});
    table.push_back({"get_whiteboard_snapshot_scene", Mode::Async, get_whiteboard_snapshot_scene});
    table.push_back({"get_whiteboard_library", Mode::Async, get_whiteboard_library});
    table.push_back({"get_note_excerpts", Mode::Async, get_note_excerpts});
    table.push_back(
        {"list_embedded_whiteboard_snapshots", Mode::Async, list_embedded_whiteboard_snapshots});
    // Uses the same handler as get_whiteboard_snapshot_scene under a second name, so a change to
    // that handler's arguments or answer affects both commands.
    table.push_back(
        {"get_embedded_whiteboard_snapshot_scene", Mode::Async, get_whiteboard_snapshot_scene});
}

}  // namespace velmora::commands
