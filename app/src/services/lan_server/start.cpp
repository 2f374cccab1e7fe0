// Start and stop of the LAN sync server over a runtime's slots.
#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "database/app_config.h"
#include "database/sync_v1_backends.h"
#include "services/lan_server/server.h"
#include "services/lan_sync.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"

namespace velmora::services::lan_server {

namespace {

namespace sync_db = database::sync_v1;

// The relay backend row's id: the stored one when its row exists, else a
// new row over the vault whose id is stored.
Result<std::int64_t> ensure_relay_backend(database::DbHandle& db, const std::string& vault_dir) {
    // A stored id counts only while its row still exists: with 7 stored and row 7 deleted, control
    // falls through and the new row's id replaces 7. A failed lookup is returned as an error
    // instead, since taking it for a missing row would insert a second backend.
    if (auto id = lan_sync::read_backend_id(db)) {
        auto row = sync_db::get_backend(db, *id);
        if (!row) return std::unexpected(row.error());
        if (*row) return *id;
    }
    // The path goes into JSON text, and nlohmann's dump throws on bytes that are not UTF-8, so
    // such a path is refused here as an ordinary error.
    if (!vl_core::sql::is_valid_utf8(vault_dir))
        return std::unexpected(AppError::custom("数据目录路径不是 UTF-8"));
    nlohmann::json config = nlohmann::json::object();
    config["path"] = vault_dir;
    sync_db::SyncBackendInput input;
    input.kind = sync_db::BackendKind::Local;
    input.name = kRelayBackendName;
    input.config_json = config.dump();
    input.enabled = true;
    input.auto_sync = true;
    input.sync_interval_min = 5;
    auto id = sync_db::insert_backend(db, input);
    if (!id) return std::unexpected(id.error());
    if (auto stored =
            database::app_config::set_value(db, lan_sync::kBackendIdKey, std::to_string(*id));
        !stored)
        return std::unexpected(stored.error());
    return *id;
}

// The caller must hold runtime.operations. The announcement goes first, so that withdrawing it
// begins before the server it points to shuts down. Empty slots are allowed, which lets a first
// start call this too.
void stop_holding_operations(LanRuntime& runtime) {
    std::unique_ptr<LanAnnouncement> announcement;
    {
        std::lock_guard lock(runtime.announcement_mutex);
        announcement = std::move(runtime.announcement);
        announcement.reset();
    }
    // Held for the whole wait, so a status read sees the server either
    // running or gone, never half stopped.
    std::lock_guard lock(runtime.server_mutex);
    auto handle = std::move(runtime.server);
    if (!handle) return;
    handle->shut_down();
}

}  // namespace

Result<void> start_lan_server(AfterSync after_sync, const std::string& data_dir,
                              LanRuntime& runtime, database::DbHandle& db,
                              const LanServices& services, ConnectionLimits limits) {
    std::lock_guard operations(runtime.operations);
    // The old server is gone before any step below can fail, so a start that returns an error
    // leaves no server running.
    stop_holding_operations(runtime);

    std::string vault_dir = (std::filesystem::path(data_dir) / kVaultFolder).string();
    if (auto relay = ensure_relay_backend(db, vault_dir); !relay)
        return std::unexpected(relay.error());

    auto cert = services.load_or_create_lan_cert(db);
    if (!cert) return std::unexpected(cert.error());
    // Must be computed before cert_der is moved into the config below.
    std::string fingerprint = services.cert_fingerprint(cert->cert_der);
    std::uint16_t port = services.configured_port(db);
    auto token = services.load_or_create_token(db);
    if (!token) return std::unexpected(token.error());

    LaunchConfig config;
    config.vault_dir = vault_dir;
    config.cert_der = std::move(cert->cert_der);
    config.key_der = std::move(cert->key_der);
    config.port = port;
    config.token = std::move(*token);
    config.device_name = services.device_name();
    config.after_sync = std::move(after_sync);
    config.limits = limits;
    auto handle = launch(std::move(config), runtime.leases);
    if (!handle) return std::unexpected(handle.error());
    // Read while the handle is still here, as it moves into the slot next. The announcement uses
    // this port, the one the launched server reports, not the configured one.
    std::uint16_t bound_port = (*handle)->port();
    {
        std::lock_guard lock(runtime.server_mutex);
        runtime.server = std::move(*handle);
    }

    if (!services.announce) return {};
    // The server already serves from its slot at this point, so a failed announcement is logged
    // and the start still succeeds.
    auto announcement = services.announce(fingerprint, bound_port, services.device_name());
    if (!announcement) {
        vl_core::log::warn(kLanSyncLogTarget, "[lan-sync] mDNS 广播失败（不影响同步）: {}",
                           announcement.error());
        return {};
    }
    std::lock_guard lock(runtime.announcement_mutex);
    runtime.announcement = std::move(*announcement);
    return {};
}

void stop_lan_server(LanRuntime& runtime) {
    std::lock_guard operations(runtime.operations);
    stop_holding_operations(runtime);
}

// Waits while a stop is shutting the server down, then returns null. The shared pointer keeps the
// handle object alive for the caller even if a later stop empties the slot, so a handle in hand
// may belong to a server that has since shut down.
std::shared_ptr<LanServerHandle> running_server(LanRuntime& runtime) {
    std::lock_guard lock(runtime.server_mutex);
    return runtime.server;
}

}  // namespace velmora::services::lan_server
