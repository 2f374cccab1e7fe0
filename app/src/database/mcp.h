// The registry of outside MCP servers (table mcp_servers): the row record,
// the input record the UI sends, and the reads. Values of `env` often hold
// API keys: they are sealed at rest with the machine-bound key and opened
// here, so every reader gets them as the user typed them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::mcp {

struct McpServer {
    std::int64_t id = 0;
    std::string name;
    std::string transport;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool enabled = true;
    std::string created_at;
    std::string updated_at;

    nlohmann::ordered_json to_json() const;
};

struct McpServerInput {
    std::string name;
    std::string transport = "stdio";
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool enabled = true;
};

// Reads the input record from the UI's JSON object; the reason names the
// first bad field in the JSON reader's words.
std::expected<McpServerInput, std::string> read_mcp_server_input(const nlohmann::json& value);

// The column list every statement of the registry selects.
inline constexpr const char* kServerColumns =
    "id, name, transport, command, args, env, enabled, created_at, updated_at";

// One row by column position. Unreadable `args` or `env` text reads as
// empty; an `env` value that cannot be opened on this machine reads as the
// empty text (logged by its key only).
Result<McpServer> mcp_server_from_row(const vl_core::sql::Statement& row);

// Every server, by name in byte order.
Result<std::vector<McpServer>> list_mcp_servers(DbHandle& db);
// The server, or nothing (also when the row cannot be read).
Result<std::optional<McpServer>> get_mcp_server(DbHandle& db, std::int64_t id);

// The stored texts of args and env (env values sealed).
Result<std::string> args_text(const std::vector<std::string>& args);
Result<std::string> env_text(const std::map<std::string, std::string>& env);

// Inserts the row and reads it back under the same lock.
Result<McpServer> insert_mcp_server(DbHandle& db, const McpServerInput& input);
// Replaces the row's fields; NotFound "mcp_server {} 不存在" when there is none.
Result<McpServer> update_mcp_server(DbHandle& db, std::int64_t id, const McpServerInput& input);
// NotFound "mcp_server {} 不存在" when there is no such row.
Result<void> set_mcp_server_enabled(DbHandle& db, std::int64_t id, bool enabled);
// True when a row was removed.
Result<bool> delete_mcp_server(DbHandle& db, std::int64_t id);

}  // namespace velmora::database::mcp
