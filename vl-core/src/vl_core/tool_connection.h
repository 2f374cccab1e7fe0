// Opening the notes database for the MCP tools, and the tool whitelist kept in
// its settings.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "vl_core/error.h"
#include "vl_core/shared_connection.h"
#include "vl_core/sqlite.h"

namespace vl_core {

// How long a statement of a tool connection waits for a lock held elsewhere.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens the existing database file at `path` (never creates one), read-only
// or read-write, with foreign keys enforced, a busy timeout of 5 seconds and
// vl_word_count registered; a read-write one zeroes freed pages and cells
// (secure_delete). An open failure is "打开 SQLite 失败: {path}"
// with SQLite's error as its cause.
Result<sql::Connection> open_connection(const std::string& path, bool writable);

// open_connection with the result placed behind its lock, ready to share.
Result<SharedConnection> open_shared_connection(const std::string& path, bool writable);

using ToolWhitelist = std::set<std::string>;

// The whitelist setting as stored.
struct WhitelistSetting {
    enum class State {
        Absent,      // no row, NULL, JSON null, or no non-empty name: no restriction
        Names,       // a JSON array of strings with at least one non-empty name
        Unreadable,  // a database failure, a non-text value or text that is no array of strings
    };
    State state = State::Absent;
    ToolWhitelist names;
    std::string problem;  // why it is unreadable
};

// Reads mcp_tool_whitelist under the connection's lock.
WhitelistSetting read_tool_whitelist(const SharedConnection& shared);

// The whitelist a server applies. A setting that cannot be read restricts the
// server to the read tools: the user asked for a restriction that cannot be
// honoured, so writing is not offered. Never fails.
std::optional<ToolWhitelist> load_tool_whitelist(const SharedConnection& shared);
std::optional<ToolWhitelist> effective_whitelist(const WhitelistSetting& setting);

}  // namespace vl_core
