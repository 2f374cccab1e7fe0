// The discovery file "vl-mcp.json": written at every start into the default
// data folder (also when the data directory lies elsewhere) so that vl-mcp,
// started by desktop AI clients without a database path, finds the running
// program's database and its own program. The program never reads it back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::lib {

inline constexpr std::string_view kDiscoveryFileName = "vl-mcp.json";

// The file's text: a pretty-printed object (two-space indent, no final line
// break) with version 1, dbPath, sidecarPath (null when none) and appVersion.
// Path bytes that are not UTF-8 become U+FFFD.
std::string discovery_file_content(const std::filesystem::path& db_path,
                                   const std::optional<std::filesystem::path>& sidecar,
                                   std::string_view app_version);

// Creates the folder and replaces "vl-mcp.json" in it atomically (through
// "vl-mcp.json.tmp" and a rename). Failures are logged at warn level; the
// old file then stays as it was.
void write_discovery_file(const std::filesystem::path& default_data_dir,
                          const std::filesystem::path& db_path,
                          const std::optional<std::filesystem::path>& sidecar,
                          std::string_view app_version);

// The same with vl-mcp looked up beside the running program.
void write_discovery_file(const std::filesystem::path& default_data_dir,
                          const std::filesystem::path& db_path, std::string_view app_version);

}  // namespace velmora::lib
