// The updater's commands: thin wrappers that find the UpdaterState and run
// the updater's operations with the calling shell's events.
#include "services/updater_download/updater.h"

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "vl_core/try.h"

namespace velmora::commands {

namespace {

namespace upd = services::updater_download;

// Builds a new Updater for each command from the shared state and the caller's events. What has to
// last from one command to the next therefore belongs in the UpdaterState, not in the Updater.
ArgResult<upd::Updater> updater_of(const Invocation& inv) {
    auto state = managed_state<upd::UpdaterState>(inv, "state");
    if (!state) return std::unexpected(state.error());
    return upd::Updater{*state, inv.events};
}

// Templated on the error type so that operations failing with different types can share it; the
// type only has to be convertible to a CommandError.
template <class T>
CommandResult snapshot_or_text(std::expected<upd::UpdaterSnapshot, T> result) {
    if (!result) return std::unexpected(CommandError(result.error()));
    return result->to_json();
}

// Only reads the current snapshot and starts no operation, so it can be asked at any time.
CommandResult updater_state(Invocation& inv) {
    auto u = TRY(updater_of(inv));
    return u.state->snapshot().to_json();
}

CommandResult updater_check(Invocation& inv) {
    auto u = TRY(updater_of(inv));
    // Read before the check begins, so a missing or wrong argument starts nothing.
    bool auto_download = TRY(arg_bool(inv, "autoDownload"));
    return snapshot_or_text(upd::check(u, auto_download));
}

CommandResult updater_start(Invocation& inv) {
    auto u = TRY(updater_of(inv));
    return snapshot_or_text(upd::start_download(u));
}

// Pausing gives a snapshot directly and has no error of its own; the only failure here is a
// missing updater state. Cancelling works the same way.
CommandResult updater_pause(Invocation& inv) {
    auto u = TRY(updater_of(inv));
    return upd::pause(u).to_json();
}

CommandResult updater_cancel(Invocation& inv) {
    auto u = TRY(updater_of(inv));
    return upd::cancel(u).to_json();
}

CommandResult updater_install(Invocation& inv) {
    auto u = TRY(updater_of(inv));
    // Unlike the other operations, a successful install gives no snapshot, and the command answers
    // null.
    auto done = upd::install(u);
    if (!done) return std::unexpected(CommandError(done.error()));
    return Json(nullptr);
}

}  // namespace

void register_updater_commands(std::vector<CommandEntry>& table) {
    table.push_back({"updater_state", Mode::Sync, updater_state});
    table.push_back({"updater_check", Mode::Async, updater_check});
    table.push_back({"updater_start", Mode::Async, updater_start});
    table.push_back({"updater_pause", Mode::Async, updater_pause});
    table.push_back({"updater_cancel", Mode::Async, updater_cancel});
    table.push_back({"updater_install", Mode::Async, updater_install});
}

}  // namespace velmora::commands
