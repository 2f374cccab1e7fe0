// JSON-RPC 2.0 and the MCP life cycle over any message transport: one session
// per client connection, fed one decoded message at a time, answering the
// messages that need an answer. The stdio transport of vl-mcp drives it here;
// an HTTP transport can feed it the same way.
#pragma once

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vl_core/core_server.h"
#include "vl_core/error.h"

namespace vl_core {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;

// Longest line serve_stdio reads as one message. A longer line is skipped to
// its end without being kept and answered with a parse error, so a client
// cannot make the server hold more than this in memory.
inline constexpr std::size_t kMaxLineBytes = 64u * 1024 * 1024;

class McpSession {
  public:
    enum class Phase {
        AwaitingInitialize,   // only initialize and ping are served
        AwaitingInitialized,  // initialize answered; requests are served
        Ready,                // the client sent notifications/initialized
        Broken,               // the client broke the initialization exchange
    };

    explicit McpSession(const CoreServer& server) : server_(server) {}

    // One incoming message (request, notification, or a response of the
    // client, which this server never asks for), read with read_json_input
    // so that its nesting is bounded. Answers requests; returns nothing for
    // notifications and responses.
    std::optional<nlohmann::ordered_json> handle_message(const nlohmann::json& message);

    // One line of a line-framed transport, read as outside JSON
    // (json_input.h): a syntax error answers -32700 with id null; nesting
    // beyond the bound answers -32700 with the line's own id where it has a
    // plain one at its top level. The session goes on either way.
    std::optional<nlohmann::ordered_json> handle_line(std::string_view line);

    Phase phase() const { return phase_; }
    // Why the exchange broke (Phase::Broken).
    const std::string& failure() const { return failure_; }

  private:
    const CoreServer& server_;
    Phase phase_ = Phase::AwaitingInitialize;
    std::string failure_;
};

// Serves a session over newline-delimited JSON-RPC on `in` and `out` until the
// input ends. A line longer than kMaxLineBytes is answered -32700 with id
// null and the session goes on. `on_ready` runs once when initialization completes. Fails when
// the input ends or the client breaks off before initialization completed
// ("启动 stdio MCP 服务失败" with the reason as cause) or when an answer cannot
// be written.
Result<void> serve_stdio(McpSession& session, std::FILE* in, std::FILE* out,
                         const std::function<void()>& on_ready);

}  // namespace vl_core
