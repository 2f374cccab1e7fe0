// The version history commands: list, read, take, restore, usage and clearing.
#include "database/snapshots.h"

#include <fmt/format.h>

#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "database/notes.h"
#include "services/snapshot_history.h"
#include "services/snapshot_seal.h"
#include "state/app_state.h"
#include "state/events.h"

namespace velmora::commands {

namespace {

namespace snapshots = database::snapshots;

CommandResult list_note_snapshots(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    return snapshots::to_json(TRY(snapshots::list_snapshots(*st->db, note_id, std::nullopt)));
}

// Two kinds of failure leave here: an error while reading, passed on by TRY, and an empty result
// for an unknown id, which becomes a message naming that id.
CommandResult get_note_snapshot(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto snapshot_id = TRY(arg_int(inv, "snapshotId"));
    auto version = TRY(services::snapshot::read_snapshot(*st->db, st->vault_key, snapshot_id));
    if (!version)
        return std::unexpected(CommandError(fmt::format("历史版本 {} 不存在", snapshot_id)));
    return snapshots::to_json(*version);
}

// Works from the note id alone; the vault key is not handed over here, unlike in the read and
// restore commands.
CommandResult create_note_snapshot(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    return Json(TRY(services::snapshot::create_manual_snapshot(*st->db, note_id)));
}

// Needs both ids, since the note to overwrite and the version to take are passed on separately.
// The answer is the note as the restore returned it, so the caller can show it without a second
// read.
CommandResult restore_note_snapshot(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    auto snapshot_id = TRY(arg_int(inv, "snapshotId"));
    auto note = TRY(
        services::snapshot::restore_note_snapshot(*st->db, st->vault_key, note_id, snapshot_id));
    // Reached only after the restore succeeded, because TRY returns early on failure; listeners
    // therefore hear of no change that did not happen. Restoring note 7 sends {"id": 7}. The sink
    // may be null, and the restore then still counts as done.
    if (inv.events != nullptr) inv.events->emit("note:updated", Json{{"id", note_id}});
    return database::notes::to_json(note);
}

CommandResult get_snapshot_usage(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return snapshots::to_json(TRY(snapshots::snapshot_usage(*st->db)));
}

CommandResult clear_note_snapshots(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto note_id = TRY(arg_int(inv, "noteId"));
    return Json(TRY(snapshots::clear_note_snapshots(*st->db, note_id)));
}

// The day count is passed on exactly as the caller sent it, with no range applied in this command.
CommandResult clear_snapshots_older_than(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto days = TRY(arg_int(inv, "days"));
    return Json(TRY(snapshots::clear_snapshots_older_than(*st->db, days)));
}

// Reads no argument, so nothing in the request can narrow what is cleared.
CommandResult clear_all_snapshots(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return Json(TRY(snapshots::clear_all_snapshots(*st->db)));
}

}  // namespace

// The quoted text is the name a command is called by. A function can be renamed freely, but
// changing its text breaks the callers that use it.
void register_snapshot_commands(std::vector<CommandEntry>& table) {
    table.push_back({"list_note_snapshots", Mode::Async, list_note_snapshots});
    table.push_back({"get_note_snapshot", Mode::Async, get_note_snapshot});
    table.push_back({"create_note_snapshot", Mode::Async, create_note_snapshot});
    table.push_back({"restore_note_snapshot", Mode::Async, restore_note_snapshot});
    table.push_back({"get_snapshot_usage", Mode::Async, get_snapshot_usage});
    table.push_back({"clear_note_snapshots", Mode::Async, clear_note_snapshots});
    table.push_back({"clear_snapshots_older_than", Mode::Async, clear_snapshots_older_than});
    table.push_back({"clear_all_snapshots", Mode::Async, clear_all_snapshots});
}

}  // namespace velmora::commands
