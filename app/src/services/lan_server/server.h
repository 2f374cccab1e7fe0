// The LAN sync server: HTTPS (TLS 1.3 and 1.2, no ALPN, HTTP/1.1 only) on
// all IPv4 interfaces, the API under "/vl-lan/v1" over the "lan-vault"
// folder, which a relay backend of kind "local" carries into the database.
// Start (relay row, identity, launch, announcement) and stop; the server of
// a runtime lives in its server slot.
//
// Each server runs on a few threads, each with an io_context of its own
// (a connection stays on one): the accept loop on one, the connections of
// addresses that showed the token on some, the others on one of their own,
// so that the work a flood makes, at the door and in its handshakes,
// stays on those two; file work of the routes runs on a separate
// blocking pool, apart from reads of small files, which the connection's
// thread answers itself. No child process inherits the listener or a
// connection. Every request is guarded on its head: the bearer
// token and, for writes, the live lease are checked before a byte of the
// body is read, and a body is written to a file of the vault's staging
// folder as it arrives rather than held in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "database/mod.h"
#include "error.h"
#include "services/lan_server/state.h"

namespace velmora::services::lan_server {

inline constexpr const char* kApiPrefix = "/vl-lan/v1";
inline constexpr const char* kVaultFolder = "lan-vault";
inline constexpr const char* kRelayBackendName = "局域网同步（本机中转）";
inline constexpr std::size_t kBodyLimit = 536'870'912;  // 512 MiB per request
inline constexpr const char* kServiceType = "_vl-lan._tcp.local.";
inline constexpr const char* kLanSyncLogTarget = "velmora_lib::services::lan_sync";

// Bounds of the connections, so that no client (paired or not) holds the
// server: the TLS handshake and each request head have a short time limit,
// a persistent connection may stay silent for `idle` between requests once
// it has shown the token (for `head` before), and a body that stops
// arriving ends after `body_stall`. At most `max_connections` +
// `max_unauthenticated` are open at once, of which at most
// `max_unauthenticated` have not shown the token (so those that showed it
// may take every place the others leave); of one address at most
// `max_unauthenticated_per_peer` start at once (handshake and first
// request head) while up to `max_waiting_per_peer` of its others wait
// their turn, unread. A starting one keeps its place for
// `settle`; when the places run out, an address with fewer connections
// without the token takes a place of one with more, and with more
// addresses than places the oldest still in its handshake makes way
// (server_admission.h, Newcomers::TakeTurns). An address that showed the
// token is known for `known_for` (`known_addresses` of them at most): its
// new connections start in places of their own, `max_connections` in all
// and `max_starting_per_known_peer` of one address, which connections of
// the others neither take nor displace however long their handshake
// takes, its others waiting their turn up to `max_waiting_per_known_peer`;
// a device's first connection from an address, or its first after the
// server started, is a newcomer like any other. A connection refused while
// its address has others without the token in the table is kept open
// unread, up to `max_held` of them (half of those of one address) for
// `held_for` each, instead of being closed: a client that reconnects as
// soon as it is dropped would otherwise fill the listener's queue in front
// of everyone else's connections. A held connection takes no more bytes:
// its receive buffer is made as small as the kernel allows and what it had
// sent is dropped.
struct ConnectionLimits {
    std::chrono::milliseconds handshake{5'000};
    std::chrono::milliseconds head{5'000};
    std::chrono::milliseconds idle{60'000};
    std::chrono::milliseconds body_stall{60'000};
    std::size_t max_connections = 64;
    // 0: a quarter of the descriptors, at least 64 and at most 512.
    std::size_t max_unauthenticated = 0;
    std::size_t max_unauthenticated_per_peer = 8;
    std::size_t max_waiting_per_peer = 16;
    std::size_t known_addresses = 64;
    std::chrono::hours known_for{24};
    std::size_t max_starting_per_known_peer = 16;
    std::size_t max_waiting_per_known_peer = 64;
    std::chrono::milliseconds settle{1000};
    std::chrono::milliseconds deadline_tick{250};
    std::size_t max_head_bytes = 16 * 1024;
    // At most a quarter of the descriptors.
    std::size_t max_held = 4096;
    std::chrono::milliseconds held_for{30'000};
    // The limit of open descriptors the bounds are sized by; 0: the
    // process's soft limit when the server starts.
    std::size_t descriptors = 0;
};

// What the launch needs, gathered by the start.
struct LaunchConfig {
    std::string vault_dir;
    std::string cert_der;        // the one certificate of the chain
    std::string key_der;         // PKCS#8
    std::uint16_t port = 47321;  // 0: the system picks one
    std::string token;
    std::string device_name;
    AfterSync after_sync;
    ConnectionLimits limits;
    // For the connections of known addresses, beside the one for the
    // others and the accept loop's.
    unsigned io_threads = 2;
};

// A running server: its bound address and the means to end it.
class LanServerHandle {
  public:
    ~LanServerHandle();  // shuts down like shut_down()
    LanServerHandle(const LanServerHandle&) = delete;
    LanServerHandle& operator=(const LanServerHandle&) = delete;

    // "0.0.0.0:47321"
    const std::string& local_address() const { return address_; }
    std::uint16_t port() const { return port_; }

    // Raises the cancellation: the listener closes (the port is free when
    // this returns), every connection is dropped at once without an answer;
    // file work already handed to the blocking pool runs to its end.
    void shut_down();

    struct Core;

  private:
    friend Result<std::shared_ptr<LanServerHandle>> launch(LaunchConfig config,
                                                           const LeaseManager& leases);
    LanServerHandle() = default;
    std::shared_ptr<Core> core_;
    std::string address_;
    std::uint16_t port_ = 0;
};

// Builds the TLS configuration, creates the vault folder, binds 0.0.0.0 at
// the port and starts serving. Failures: "TLS 初始化失败: {}", "局域网证书无效: {}",
// "IO 错误: {}", "局域网库目录路径不是 UTF-8",
// "局域网同步端口 0.0.0.0:{} 监听失败（可能已被占用）: {}".
Result<std::shared_ptr<LanServerHandle>> launch(LaunchConfig config, const LeaseManager& leases);

// The certificate and its key as the identity module keeps them.
struct LanCertificate {
    std::string cert_der;
    std::string key_der;  // PKCS#8
};

// Announces a running server on the local network: fingerprint text, bound
// port and device name; the announcement or the error's text.
using Announcer = std::function<std::expected<std::unique_ptr<LanAnnouncement>, std::string>(
    const std::string& fingerprint, std::uint16_t port, const std::string& device_name)>;

// The identity and discovery operations the start calls, in this order:
// certificate (and its fingerprint), port, token, device name, announce.
// The program's set is the identity module's; tests give their own.
struct LanServices {
    std::function<Result<LanCertificate>(database::DbHandle&)> load_or_create_lan_cert;
    std::function<std::string(std::string_view cert_der)> cert_fingerprint;
    std::function<std::uint16_t(database::DbHandle&)> configured_port;
    std::function<Result<std::string>(database::DbHandle&)> load_or_create_token;
    std::function<std::string()> device_name;
    Announcer announce;  // empty: nothing is announced (and nothing logged)
};

// Stops what runs, ensures the relay backend row ("lan_sync.backend_id"),
// gathers the identity, launches, stores the handle and announces (a failed
// announcement is only logged). On failure nothing runs afterwards. Starts
// and stops of one runtime run one at a time.
Result<void> start_lan_server(AfterSync after_sync, const std::string& data_dir,
                              LanRuntime& runtime, database::DbHandle& db,
                              const LanServices& services, ConnectionLimits limits = {});

// Withdraws the announcement, then ends the server and waits until its
// listener is closed. Does nothing when stopped; never fails; leaves the
// lease alone.
void stop_lan_server(LanRuntime& runtime);

// The running server's handle, or null.
std::shared_ptr<LanServerHandle> running_server(LanRuntime& runtime);

}  // namespace velmora::services::lan_server
