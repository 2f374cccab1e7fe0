// The MCP settings, the registration of vl-mcp with desktop AI clients, the
// plugins and the set-up texts: the pieces other modules share, and the
// groups of commands that register_mcp_config_commands puts in the table.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "database/mcp.h"
#include "error.h"

namespace velmora::commands::mcp {

// The key under which desktop AI client configurations know vl-mcp.
inline constexpr std::string_view kEntryName = "velmora";

// ---- desktop AI client registration ----------------------------------------

enum class InstallTarget { ClaudeDesktop, Cursor, ClaudeCode };

// "claudedesktop", "cursor" or "claudecode"; anything else is the reader's
// message naming the three.
std::expected<InstallTarget, std::string> decode_install_target(const nlohmann::json& value);

// The configuration file of each client, from HOME (and CLAUDE_CONFIG_DIR or
// USERPROFILE for Claude Code); none when the variables it needs are unset
// or not valid UTF-8.
std::optional<std::filesystem::path> claude_desktop_config_path();
std::optional<std::filesystem::path> cursor_config_path();
std::optional<std::filesystem::path> claude_code_config_path();

// A client's file as read: a missing file is an empty object that did not
// exist, one of white space only an empty object that did.
struct ClientConfig {
    bool existed = false;
    nlohmann::ordered_json document;
};

// Reads a client's file (links followed, leading byte-order marks skipped).
// The failure is the text the user sees: the file could not be read or is
// no JSON, and so it was left alone.
std::expected<ClientConfig, std::string> read_client_config(const std::filesystem::path& path);

// Replaces the file's content with `text`, through the link when the path is
// a symbolic link. Before the first write ever the old content is kept in
// NAME.vl.orig, before every write in NAME.vl.bak; the new content goes to
// NAME.vl.tmp and is renamed over the file. Every side file has the mode of
// the file it copies (0600 for a new file) from the moment it exists: these
// files hold the tokens of other servers. The failure is the system's error
// text.
std::expected<void, std::string> write_client_config(const std::filesystem::path& path,
                                                     std::string_view text);

// {"mcpServers": {"velmora": {"command": program, "args": ["--db-path", db]
// (+ "--writable")}}} with two-space indentation; "{}" should printing fail.
std::string client_config_snippet(std::string_view program, std::string_view db_path,
                                  bool writable);

// ---- plugins -----------------------------------------------------------------

// How a plugin's server is started; "${PLUGIN_DIR}" in the command, in each
// argument and in each env value stands for the plugin's folder.
struct PluginMcp {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// The manifest vl-plugin.json. Only the name and mcp are used when installing.
struct PluginManifest {
    std::uint32_t manifest_version = 1;
    std::string name;
    std::string description;
    std::string version;
    std::string author;
    std::string homepage;
    PluginMcp mcp;
};

// `text` with every "${PLUGIN_DIR}" replaced by `base`; unchanged without one.
std::string expand_plugin_dir(const std::optional<std::string>& base, std::string_view text);

// The outside server a manifest text describes: the trimmed name, stdio, the
// placeholder expanded, enabled. Touches no database. Custom errors: the
// reader's message after "插件清单 JSON 解析失败: ", "插件清单缺少 name",
// "插件清单缺少 mcp.command".
Result<database::mcp::McpServerInput> install_plugin_manifest(
    std::string_view text, const std::optional<std::string>& base);

// ---- command groups ---------------------------------------------------------

void add_settings_commands(std::vector<CommandEntry>& table);  // tools, whitelist, permissions
void add_client_commands(std::vector<CommandEntry>& table);    // install, uninstall, status
void add_guide_commands(std::vector<CommandEntry>& table);     // the set-up texts
void add_plugin_commands(std::vector<CommandEntry>& table);    // install, scaffold

}  // namespace velmora::commands::mcp
