// The start-up task of the MCP-over-HTTP server: starts the server from the
// "mcp_http_" settings when "mcp_http_enabled" is "1" and a token is stored.
#pragma once

#include "state/registry.h"

namespace velmora {

// Runs once and returns.
void autostart_mcp_http(const state::StateRegistry& states);

}  // namespace velmora
