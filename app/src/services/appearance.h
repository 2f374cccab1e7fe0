// The theme's background picture and the installed font families: the
// picture the user chose is kept as "theme-bg.{ext}" in the application data
// folder (at most one such file), and the font list comes from fontconfig.
// Failures are the texts the settings page shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::services::appearance {

// The picture extensions kept (lower case); a source without an extension
// counts as "png".
bool is_accepted_extension(std::string_view ext);

// Copies `source` to "theme-bg.{ext}" in `data_dir` and answers that path.
// The copy goes to a temporary name first; only when it is complete are the
// older "theme-bg.*" files removed and the copy renamed into place, so a
// failed copy keeps the current background and choosing the current
// background again keeps it too.
std::expected<std::filesystem::path, std::string> copy_theme_bg(
    const std::filesystem::path& source,
    const std::expected<std::filesystem::path, std::string>& data_dir);

// Removes every "theme-bg.*" file of `data_dir` (a missing folder is fine).
std::expected<void, std::string> clear_theme_bg(
    const std::expected<std::filesystem::path, std::string>& data_dir);

// The distinct family names of the installed fonts (each font's first
// family name, trimmed, empty ones dropped), sorted in byte order.
std::expected<std::vector<std::string>, std::string> list_system_fonts();

}  // namespace velmora::services::appearance
