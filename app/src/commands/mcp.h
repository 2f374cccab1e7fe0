// The MCP settings helpers the commands of the MCP integration share:
// reading and writing one setting, the port argument and the registry insert.
// Their tokens come from crypto::generate_token.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "database/mcp.h"
#include "state/app_state.h"

namespace velmora::commands::mcp {

// A required unsigned 16-bit argument ("port" of the MCP-over-HTTP and LAN
// sync switches): other numbers and types get the dispatcher's argument error.
ArgResult<std::uint16_t> arg_port(const Invocation& inv, std::string_view key);

// The stored text of `key` (mcp_http_token unsealed); the empty text when
// the key is missing or cannot be read.
std::string read_setting(state::AppState& state, std::string_view key);

// Stores `value` under `key`; the failure is the error's display text.
std::expected<void, std::string> write_setting(state::AppState& state, std::string_view key,
                                               std::string_view value);

// Adds an outside server to the registry and answers the stored row (the
// create command and the plugin installs).
Result<database::mcp::McpServer> insert_mcp_server(database::DbHandle& db,
                                                   const database::mcp::McpServerInput& input);

}  // namespace velmora::commands::mcp
