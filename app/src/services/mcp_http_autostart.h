// The start-up task of the MCP-over-HTTP server: starts the server from the
// "mcp_http_" settings when "mcp_http_enabled" is "1" and a token is stored.
// The server is not part of this build, so an enabled server is reported as
// failing to start.
#pragma once

#include <string_view>

#include "state/registry.h"

namespace velmora {

inline constexpr std::string_view kMcpHttpUnavailable = "MCP HTTP 服务未包含在本版本";

// Runs once and returns.
void autostart_mcp_http(const state::StateRegistry& states);

}  // namespace velmora
