// The MCP HTTP server of the desktop program: outside AI clients reach the
// notes as MCP tools at "/mcp" over Streamable HTTP, behind a bearer token,
// each MCP session with a tool server and a database connection of its own.
// Start, stop, status, and the pause and resume around a replacement of the
// database file; the server lives in the application state's slot.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "services/mcp_http/transport.h"
#include "state/app_state.h"
#include "vl_core/core_server.h"
#include "vl_core/locked.h"
#include "vl_core/shared_connection.h"

namespace velmora::services::mcp_http {

// The start parameters, owned by the running server.
struct McpHttpConfig {
    std::string db_path;  // the file every session opens
    std::string token;    // compared byte for byte, as stored (not trimmed)
    std::uint16_t port = 8765;
    bool writable = false;
    bool bind_lan = false;  // all IPv4 interfaces, and no Host check
};

struct McpHttpStatus {
    bool running = false;
    std::optional<std::string> addr;      // "127.0.0.1:8765"
    std::optional<std::string> endpoint;  // "http://127.0.0.1:8765/mcp"
};

nlohmann::ordered_json to_json(const McpHttpStatus& status);

// Weak references to the sessions' connections: a session's tool server is
// the only strong holder, so a finished session's connection closes with it.
using SessionConnections =
    vl_core::Locked<std::vector<std::weak_ptr<vl_core::Locked<vl_core::sql::Connection>>>>;

// The running server, as the slot holds it.
class McpHttpServer {
  public:
    McpHttpConfig config;  // GUARDED_BY the slot's mutex (the token changes on regeneration)
    std::string addr;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<SessionConnections> sessions;
    std::shared_ptr<TokenHolder> token;
};

// Stops a running server first, then binds, serves and records the new one.
Result<McpHttpStatus> start(McpHttpConfig config, state::AppState& state);
// Does nothing when stopped. The listener is closed when this returns.
void stop(state::AppState& state);
McpHttpStatus status(state::AppState& state);

// Before the database file is replaced: stops the server (at most 5 seconds
// for its connections to end, then they are closed), switches the sessions'
// connections still alive to an in-memory database and returns the
// configuration to resume with; none when no server was running.
std::optional<McpHttpConfig> pause_for_db_swap(state::AppState& state);
// After the swap: writes the configuration back into the (new) database and
// starts the server again. Failures are logged, never reported.
void resume_after_db_swap(std::optional<McpHttpConfig> config, state::AppState& state);

// The token a running server accepts from now on (and writes back on resume).
void replace_token(state::AppState& state, const std::string& token);

// The session factory: opens `db_path` for the session (read-write only when
// `writable`), lists the connection in `sessions` and builds the tool server
// with the whitelist read through that connection.
std::expected<vl_core::CoreServer, std::string> new_session_server(
    const std::string& db_path, bool writable, const std::shared_ptr<SessionConnections>& sessions);

// The number of session connections still open (what pause would release).
std::size_t open_session_connections(state::AppState& state);

}  // namespace velmora::services::mcp_http
