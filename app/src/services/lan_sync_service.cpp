/*
 * Connects the LAN sync server to the rest of the program and reports on it. start_server hands
 * the server a table of callbacks that lead to the identity and discovery functions, plus a
 * callback to run after a sync. build_status only reads settings and the running server, and
 * to_json turns its record into JSON. pairing_payload, in contrast, may create and store the
 * certificate and the token.
 */
#include "services/lan_sync_service.h"

#include "crypto/crypto.h"
#include "database/sync_v1_backends.h"
#include "services/lan_discovery.h"
#include "services/lan_server/after_sync.h"
#include "services/lan_sync.h"
#include "services/lan_sync_identity.h"

namespace velmora::services::lan_sync {

namespace {

// A view without a copy: it is valid only as long as the text behind it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

lan_server::LanServices program_services() {
    lan_server::LanServices services;
    services.load_or_create_lan_cert =
        [](database::DbHandle& db) -> Result<lan_server::LanCertificate> {
        // The server's certificate type holds its DER bytes in strings, so both vectors are copied
        // byte for byte. as_bytes goes the other way for the fingerprint.
        auto pair = TRY(load_or_create_lan_cert(db));
        return lan_server::LanCertificate{std::string(pair.cert_der.begin(), pair.cert_der.end()),
                                          std::string(pair.key_der.begin(), pair.key_der.end())};
    };
    services.cert_fingerprint = [](std::string_view der) {
        return cert_fingerprint(as_bytes(der));
    };
    services.configured_port = [](database::DbHandle& db) { return configured_port(db); };
    services.load_or_create_token = [](database::DbHandle& db) { return load_or_create_token(db); };
    services.device_name = [] { return device_name(); };
    services.announce = [](const std::string& fingerprint, std::uint16_t port,
                           const std::string& name) {
        return lan_discovery::announce(fingerprint, port, name);
    };
    return services;
}

lan_server::AfterSync make_after_sync(sync_v1_scheduler::SchedulerApp app) {
    // app is captured by value because the callback outlives this call.
    return [app] { lan_server::run_after_sync(app); };
}

Result<void> start_server(const sync_v1_scheduler::SchedulerApp& app, state::AppState& state) {
    return lan_server::start_lan_server(make_after_sync(app), state.data_dir, *state.lan, *state.db,
                                        program_services());
}

nlohmann::ordered_json to_json(const LanSyncStatus& s) {
    // One lambda serves both the text and the integer optionals. The declared return type is
    // needed because the two returns have different types.
    auto opt = [](const auto& v) -> nlohmann::ordered_json {
        if (!v) return nullptr;
        return *v;
    };
    nlohmann::ordered_json j;
    j["enabled"] = s.enabled;
    j["running"] = s.running;
    j["port"] = s.port;
    j["hosts"] = s.hosts;
    j["deviceName"] = s.device_name;
    j["fingerprint"] = opt(s.fingerprint);
    j["backendId"] = opt(s.backend_id);
    j["lastClientSync"] = opt(s.last_client_sync);
    j["hostLastError"] = opt(s.host_last_error);
    return j;
}

LanSyncStatus build_status(lan_server::LanRuntime& runtime, database::DbHandle& db) {
    LanSyncStatus s;
    auto handle = lan_server::running_server(runtime);
    // Reads the stored text directly, because load_or_create_lan_cert would create a pair. With no
    // usable certificate, the fingerprint stays absent.
    if (auto cert = crypto::base64_decode(config_string(db, kCertKey)); cert && !cert->empty())
        s.fingerprint = cert_fingerprint(*cert);
    if (auto id = read_backend_id(db)) {
        // row tells whether the query worked and *row whether the backend exists. Either failure
        // just leaves the error text absent.
        if (auto row = database::sync_v1::get_backend(db, *id); row && *row)
            s.host_last_error = (*row)->last_error;
    }
    s.enabled = config_string(db, kEnabledKey) == "1";
    // A running server reports its real port, which differs from the setting when that is 0 and
    // the system picked one.
    s.port = handle ? handle->port() : configured_port(db);
    s.hosts = local_ipv4_addrs();
    s.device_name = device_name();
    s.backend_id = read_backend_id(db);
    s.last_client_sync = non_empty(config_string(db, lan_server::kLastClientSyncKey));
    s.running = handle != nullptr;
    return s;
}

Result<std::string> pairing_payload(database::DbHandle& db) {
    auto cert = TRY(load_or_create_lan_cert(db));
    nlohmann::ordered_json j;
    j["t"] = kPayloadKind;
    j["v"] = kPayloadVersion;
    j["name"] = device_name();
    j["hosts"] = local_ipv4_addrs();
    j["port"] = configured_port(db);
    j["fp"] = cert_fingerprint(cert.cert_der);
    // The payload carries the token in the clear, so the returned text is as secret as the token
    // and must stay out of the logs.
    j["token"] = TRY(load_or_create_token(db));
    // Every member is a string or a number built here, so the dump has
    // nothing to refuse; a host name that is not UTF-8 never reaches it.
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(e.what()));
    }
}

}  // namespace velmora::services::lan_sync
