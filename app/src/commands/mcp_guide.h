// The fixed texts of the MCP settings page.
#pragma once

#include <string_view>

namespace velmora::commands::mcp {

// The set-up guide of vl-mcp (Markdown), the same on every installation.
extern const std::string_view kSetupDoc;

// The CLAUDE.md instructions for AI coding agents; "{entry}" stands once
// for the server's key in the client configuration.
extern const std::string_view kClaudeMdTemplate;

// What stands in the snippets for the program when vl-mcp is not there.
inline constexpr std::string_view kMissingProgramPlaceholder = "<未找到 vl-mcp：请先构建 MCP 程序>";

}  // namespace velmora::commands::mcp
