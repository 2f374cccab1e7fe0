// The LAN sync service as the commands and the start-up task use it: the
// server's identity and discovery operations wired for the program, the
// after-sync callback, the status record and the pairing payload.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "services/lan_server/server.h"
#include "services/sync_v1_scheduler.h"
#include "state/app_state.h"

namespace velmora::services::lan_sync {

inline constexpr const char* kEnabledKey = "lan_sync.enabled";

// The identity module's certificate, port, token and device name and the
// mDNS announcement, for start_lan_server.
lan_server::LanServices program_services();

// The callback a lease release runs after a phone session that wrote.
lan_server::AfterSync make_after_sync(sync_v1_scheduler::SchedulerApp app);

// Stops what runs and starts the server with the program's services.
Result<void> start_server(const sync_v1_scheduler::SchedulerApp& app, state::AppState& state);

struct LanSyncStatus {
    bool enabled = false;
    bool running = false;
    std::uint16_t port = 0;
    std::vector<std::string> hosts;
    std::string device_name;
    std::optional<std::string> fingerprint;
    std::optional<std::int64_t> backend_id;
    std::optional<std::string> last_client_sync;
    std::optional<std::string> host_last_error;
};
// All nine members in order, absent values as null.
nlohmann::ordered_json to_json(const LanSyncStatus& status);

// Never fails and never creates a certificate.
LanSyncStatus build_status(lan_server::LanRuntime& runtime, database::DbHandle& db);

// The pairing payload's compact JSON text; creates the certificate pair and
// the token when missing.
Result<std::string> pairing_payload(database::DbHandle& db);

}  // namespace velmora::services::lan_sync
