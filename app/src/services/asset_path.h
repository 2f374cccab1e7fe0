// Paths of the program's own files as note content refers to them: the asset
// tree under the data directory (vl_assets, pdfs, sources, attachments and
// their dev- twins), the link forms that name a local file, and the portable
// form "vl-asset://" followed by a path relative to the data directory.
// Everything here is path arithmetic except the ensure_* functions, which
// create their folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::services::asset_path {

inline constexpr std::string_view kPortablePrefix = "vl-asset://";

// Decodes every "%" followed by two hexadecimal digits into that byte; any
// other "%" stays, and so does "+". None when the decoded bytes are not
// valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// The local file a link in note content names, or none when the link names
// no local file (a "#" fragment, data:, blob:, mailto: and tel: links, and
// every other scheme). vl-asset:// links resolve inside `data_dir` and never
// leave it; the asset-protocol and file:// forms give the path they carry;
// a bare path is absolute when it starts with "/", else joined to
// `data_dir` (an empty `data_dir` leaves it relative).
std::optional<std::filesystem::path> resolve_content_asset_path(
    std::string_view link, const std::filesystem::path& data_dir);

// The part of `path` relative to the data directory, "/"-separated: the rest
// below `base` when a non-empty base is given and contains the path,
// otherwise the components from the first asset-tree marker on (the marker
// included). Windows forms are understood: a leading "\\?\" is dropped and
// backslashes separate components. None when no component is a marker.
std::optional<std::string> relative_from_asset_marker(
    std::string_view path, const std::optional<std::filesystem::path>& base = std::nullopt);

// `relative` appended to `base` component by component: leading "/" are
// dropped and "." components skipped; a ".." component refuses the path with
// a failure text, so the result never leaves `base`. Touches no file.
std::expected<std::filesystem::path, std::string> safe_join_relative(
    std::string_view relative, const std::filesystem::path& base);

// <data_dir>/pdfs; creates nothing.
std::filesystem::path pdfs_dir(const std::filesystem::path& data_dir);

// Creates <data_dir>/sources with its parents and returns it.
Result<std::filesystem::path> ensure_sources_dir(const std::filesystem::path& data_dir);

}  // namespace velmora::services::asset_path
