// Recognising an outside MCP server entry that is vl-mcp itself, registered
// against the database that is open now: the AI chat skips it, since the
// same tools are already served in process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/mcp.h"

namespace velmora::services::mcp_client {

// The path as text (bytes that are not UTF-8 become U+FFFD) with every "\"
// replaced by "/".
std::string to_forward_slashes(const std::filesystem::path& path);

// True when the command's file stem (quotes around it removed) begins with
// "vl-mcp" in any case, and the last --db-path of `args` ("--db-path V" or
// "--db-path=V") names `db_path`: the same file when both resolve, else the
// same text with forward slashes.
bool is_self_registration(std::string_view command, const std::vector<std::string>& args,
                          std::string_view db_path);

// The same for a registered outside server.
inline bool is_self_registration(const database::mcp::McpServer& server, std::string_view db_path) {
    return is_self_registration(server.command, server.args, db_path);
}

}  // namespace velmora::services::mcp_client
