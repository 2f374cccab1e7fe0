// The LAN sync commands: the switch, the status, the pairing reset and the
// pairing payload. The server is reached only through start and stop; no
// command keeps a handle of its own.
#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "commands/mcp.h"
#include "commands/registry.h"
#include "database/app_config.h"
#include "services/lan_sync_identity.h"
#include "services/lan_sync_service.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace ls = services::lan_sync;

constexpr const char* kPortTooLow = "端口请用 1024 以上";

// A host without a window hands no application handle; the scheduler then
// skips the background runs a phone session would start.
services::sync_v1_scheduler::SchedulerApp scheduler_app(Invocation& inv) {
    return {inv.states, inv.app, inv.events};
}

Json status_json(state::AppState& st) {
    return ls::to_json(ls::build_status(*st.lan, *st.db));
}

CommandResult lan_sync_status(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return status_json(*st);
}

CommandResult lan_sync_enable(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto port = TRY(mcp::arg_port(inv, "port"));
    if (port < 1024) return std::unexpected(CommandError(kPortTooLow));
    TRY(database::app_config::set_value(*st->db, ls::kPortKey, std::to_string(port)));
    TRY(database::app_config::set_value(*st->db, ls::kEnabledKey, "1"));
    TRY(ls::start_server(scheduler_app(inv), *st));
    return status_json(*st);
}

CommandResult lan_sync_disable(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    // The switch is the user's wish; the server stops even when it cannot
    // be stored.
    (void)database::app_config::set_value(*st->db, ls::kEnabledKey, "0");
    services::lan_server::stop_lan_server(*st->lan);
    return status_json(*st);
}

CommandResult lan_sync_reset_pairing(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    TRY(ls::replace_token(*st->db));
    // A running server holds the token it started with: restart it so the
    // old token is refused from now on.
    if (ls::build_status(*st->lan, *st->db).running) TRY(ls::start_server(scheduler_app(inv), *st));
    return status_json(*st);
}

CommandResult lan_sync_pairing_payload(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return Json(TRY(ls::pairing_payload(*st->db)));
}

}  // namespace

void register_lan_sync_commands(std::vector<CommandEntry>& table) {
    table.push_back({"lan_sync_status", Mode::Async, lan_sync_status});
    table.push_back({"lan_sync_enable", Mode::Async, lan_sync_enable});
    table.push_back({"lan_sync_disable", Mode::Async, lan_sync_disable});
    table.push_back({"lan_sync_reset_pairing", Mode::Async, lan_sync_reset_pairing});
    table.push_back({"lan_sync_pairing_payload", Mode::Sync, lan_sync_pairing_payload});
}

}  // namespace velmora::commands
