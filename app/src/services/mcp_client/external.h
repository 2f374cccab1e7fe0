// Outside MCP servers started as child processes: the client cache (one live
// client per server id until the server is disconnected), the start of a
// child with the login shell's PATH, and the probe of that PATH. Children
// are started without a shell and hold none of our descriptors; each runs in
// a process group of its own that is ended with its last client, or at exit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "database/mcp.h"
#include "error.h"
#include "services/mcp_client/client.h"

namespace velmora::services::mcp_client {

using ExternalMcpClient = std::shared_ptr<McpClient>;

struct ExternalClientCache {
    // Held through a whole connect, the child's handshake included, so one
    // server never gets two children.
    std::mutex mutex;
    std::map<std::int64_t, ExternalMcpClient> clients;  // GUARDED_BY(mutex)
};

// The limits of the waits on an outside server.
struct ExternalTimeouts {
    Millis handshake{30'000};
    Millis list{30'000};
    Millis call{120'000};
};
ExternalTimeouts external_timeouts();
void set_external_timeouts(const ExternalTimeouts& timeouts);  // tests shorten them

// The longest the login-shell probe may run before its group is killed.
inline constexpr Millis kLoginShellLimit{5'000};

// The cached client of the server, or a new child past its handshake:
// "MCP server {} 已禁用", "spawn {} 失败: {}" or "MCP 握手失败: {}".
Result<ExternalMcpClient> connect_external_server(ExternalClientCache& cache,
                                                  const database::mcp::McpServer& server);

// Drops the server's cached client; its child ends once no one uses it.
void disconnect_server(ExternalClientCache& cache, std::int64_t id);

// The PATH of the user's login shell, probed once per process, on first use.
const std::optional<std::string>& login_shell_path();
// Runs the probe (SHELL -l -i -c printf ...) in a session of its own.
std::optional<std::string> read_login_shell_path();
// The text between the first start marker and the first end marker of the
// probe's output, trimmed; nothing when they are missing, reversed or adjacent.
std::optional<std::string> path_between_markers(std::string_view output);

}  // namespace velmora::services::mcp_client
