// The in-process MCP pair: the vl-core tool server on one end of an
// in-memory pipe, serving on a thread of its own, and the client on the
// other end, which the tool panel and the AI chat share. When the last
// holder lets the client go, the pipe closes and the server thread is
// joined.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "services/mcp_client/byte_pipe.h"
#include "services/mcp_client/client.h"
#include "vl_core/core_server.h"
#include "vl_core/shared_connection.h"

namespace velmora::services::mcp_client {

using InternalMcpClient = McpClient;

// Bytes each direction of the pipe holds before its writer waits.
inline constexpr std::size_t kInternalPipeBytes = 65'536;
// How long the set-up waits for the in-process server's handshake, and
// how long a tool request through the pipe may take.
inline constexpr Millis kInternalHandshake{30'000};
inline constexpr Millis kInternalRequest{120'000};

struct InternalPair {
    std::shared_ptr<InternalMcpClient> client;
    vl_core::SharedConnection connection;
};

// Opens `db_path` read-write on a connection of its own, builds the server
// with the stored whitelist, starts serving and runs the client's handshake.
// The error is the text to log.
std::expected<InternalPair, std::string> init_internal_mcp(const std::string& db_path);

// Serves `server` on `end` until the pipe closes.
void run_internal_mcp_server(vl_core::CoreServer server, std::unique_ptr<PipeEnd> end);

}  // namespace velmora::services::mcp_client
