// The settings that remember the MCP HTTP server across restarts, and the
// rules by which they are read. The token is sealed at rest with the
// machine-bound key; in memory it is always the plain token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "state/app_state.h"

namespace velmora::services::mcp_http {

inline constexpr std::string_view kEnabledKey = "mcp_http_enabled";
inline constexpr std::string_view kPortKey = "mcp_http_port";
inline constexpr std::string_view kTokenKey = "mcp_http_token";
inline constexpr std::string_view kWritableKey = "mcp_http_writable";
inline constexpr std::string_view kBindLanKey = "mcp_http_bind_lan";

inline constexpr std::uint16_t kDefaultPort = 8765;

// A port setting: decimal digits with an optional leading "+", no blanks, at
// most 65535; none for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Stores `token` sealed under mcp_http_token.
Result<void> store_token(database::DbHandle& db, std::string_view token);

// The plain token stored under mcp_http_token: a value without the sealed
// prefix as it is; empty when there is none, the read fails or the value
// cannot be unsealed on this machine.
std::string read_token(database::DbHandle& db);

// The file every session opens: the data directory joined with "app.db".
std::string database_path(const state::AppState& state);

// "1" or "0".
inline std::string_view flag_text(bool on) {
    return on ? "1" : "0";
}

}  // namespace velmora::services::mcp_http
