// Where the command-line MCP server vl-mcp lies: beside the running program,
// under its plain name or under the name with the target triple that
// packaged builds give it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora::commands::system {

inline constexpr std::string_view kSidecarName = "vl-mcp";
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

// find_sidecar_binary for a program at `executable`: "vl-mcp" in its folder
// when that exists (any entry, links followed), else
// "vl-mcp-x86_64-unknown-linux-gnu" there, else none.
std::optional<std::filesystem::path> find_sidecar_binary_beside(
    const std::filesystem::path& executable);

// The same beside this process's executable; none when it cannot be determined.
std::optional<std::filesystem::path> find_sidecar_binary();

}  // namespace velmora::commands::system
