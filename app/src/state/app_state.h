// AppState: the state every command and background task of the desktop
// program shares, built once by the set-up step and never replaced.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "database/mod.h"
#include "services/lan_server/state.h"
#include "state/generation_registry.h"
#include "state/wake_signal.h"
#include "vl_core/locked.h"
#include "vl_core/shared_connection.h"

namespace velmora::services::mcp_http {
class McpHttpServer;
}
namespace velmora::services::mcp_client {
class McpClient;
struct ExternalClientCache;
}  // namespace velmora::services::mcp_client

namespace velmora::state {

// The MCP HTTP server's slot: empty while stopped. `operations` keeps one
// start, stop, pause or resume running at a time, so that no started server
// is ever left without a record; `mutex` guards only taking, storing and
// reading the record.
struct McpHttpSlot {
    std::mutex operations;
    std::mutex mutex;
    std::shared_ptr<services::mcp_http::McpHttpServer> server;  // GUARDED_BY(mutex)
};

// The outside servers' client cache, empty (made where its type is complete).
std::shared_ptr<services::mcp_client::ExternalClientCache> make_external_client_cache();

// The unlocked vault key: empty at start, never stored. Reach it only through
// the functions of crypto/vault.h, which zero a key before it is dropped and
// mark the slot poisoned when a holder of its lock fails inside (a shared
// mutex cannot report that itself).
struct VaultKeySlot {
    mutable std::shared_mutex mutex;
    std::optional<std::array<std::uint8_t, 32>> key;  // guarded by mutex
    mutable std::atomic<bool> poisoned{false};
};

// An open file descriptor that is closed with the state (the single-instance lock).
class OpenFile {
  public:
    OpenFile() = default;
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OpenFile& operator=(OpenFile&& o) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

struct AppState {
    std::string data_dir;
    std::unique_ptr<database::DbHandle> db;
    WakeSignal legacy_sync_wakeup;
    vl_core::Locked<std::set<std::int64_t>> sync_in_flight;
    WakeSignal reminder_wakeup;
    // Outbound fetches of the page's URLs (images) refuse loopback and private
    // addresses; tests set this to admit 127.0.0.1 alone, their local servers.
    std::atomic<bool> fetch_admits_loopback{false};
    WakeSignal push_wakeup;
    vl_core::Locked<std::optional<std::string>> pending_open_path;
    // The in-process MCP pair: both present once its set-up succeeded, both
    // empty otherwise; never replaced afterwards.
    std::shared_ptr<services::mcp_client::McpClient> mcp_internal;
    std::optional<vl_core::SharedConnection> mcp_internal_conn;
    std::shared_ptr<services::mcp_client::ExternalClientCache> external_clients =
        make_external_client_cache();
    std::shared_ptr<McpHttpSlot> mcp_http = std::make_shared<McpHttpSlot>();
    VaultKeySlot vault_key;
    // The LAN server's shared members: its slots and its single sync lease.
    std::shared_ptr<services::lan_server::LanRuntime> lan =
        std::make_shared<services::lan_server::LanRuntime>();
    OpenFile instance_lock;
    // The cancel flags of the running chat generations.
    GenerationRegistry generations;
};

// After the database file was replaced: opens `db_path` read-write and puts
// the connection behind the in-process MCP server's lock in place of the
// in-memory one the release left there. Without a connection (the in-process
// server was never set up) it does nothing; a failure is logged and leaves
// the connection as it is.
void reopen_internal_mcp_connection(const std::optional<vl_core::SharedConnection>& connection,
                                    const std::string& db_path);

}  // namespace velmora::state
