// Paths of the program's own files as note content refers to them: the asset
// tree under the data directory (vl_assets, pdfs, sources, attachments and
// their dev- twins), the link forms that name a local file, and the portable
// form "vl-asset://" followed by a path relative to the data directory.
// Everything here is path arithmetic except the ensure_* functions, which
// create their folder, and resolve_within, which reads symbolic links.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::services::asset_path {

inline constexpr std::string_view kPortablePrefix = "vl-asset://";

// The portable link of a file below the data directory, as note content
// stores it: kPortablePrefix and the relative path, with the characters that
// would end or break a Markdown link (blank, "%", "(", ")", "<", ">" and
// control characters) percent-encoded.
std::string portable_link(std::string_view relative);

// Decodes every "%" followed by two hexadecimal digits into that byte; any
// other "%" stays, and so does "+". None when the decoded bytes are not
// valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// percent_decode, or the text unchanged when the decoded bytes are not
// valid UTF-8. Never fails.
std::string percent_decode_or_keep(std::string_view text);

// The local file a link in note content names, or none when the link names
// no local file (a "#" fragment, data:, blob:, mailto: and tel: links, and
// every other scheme). vl-asset:// links resolve inside `data_dir` and never
// leave it; the asset-protocol and file:// forms give the absolute path they
// carry (up to a "?" or "#"); a bare path is absolute when it starts with
// "/", else joined to `data_dir` (an empty `data_dir` leaves it relative).
// An absolute path outside `data_dir` that runs through an asset-tree
// marker names the same file in another device's data directory (a note
// written there and synced or imported here) and is re-rooted into
// `data_dir` from the marker on. Touches no file.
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

// True when `path` is `root` or lies below it, compared component by
// component. Both must be absolute with their symbolic links resolved.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// `path` made absolute with every symbolic link, "." and ".." resolved
// (realpath); none when it, or a folder on the way, does not exist.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The canonical path of an existing `path` when it is `canonical_root` (a
// canonical path itself) or lies below it; none when the path does not
// exist or leads out of the root, a symbolic link inside the root that
// points out of it included. The check of every file the program hands out
// (asset protocol, exports) from a link it did not choose itself.
std::optional<std::filesystem::path> canonical_inside(const std::filesystem::path& path,
                                                      const std::filesystem::path& canonical_root);

// The containment check of every file the program reads or writes for a
// path it did not choose itself: `path` with its symbolic links resolved,
// when that lies within `root` with its links resolved. A part at the end
// that does not exist yet is taken as written, so a file or folder can be
// checked before it is created. The refusal text when the path leads out of
// `root`, or when a link in it leads nowhere or round in a circle. Reads
// links and changes nothing.
std::expected<std::filesystem::path, std::string> resolve_within(const std::filesystem::path& path,
                                                                 const std::filesystem::path& root);

// True when `path` lies below `root` as written and no part of it below
// `root` that exists is a symbolic link: then it stays inside `root` wherever
// `root` itself leads. A few lstat calls; false says only that
// resolve_within has to decide.
bool below_without_links(const std::filesystem::path& path, const std::filesystem::path& root);

// <data_dir>/pdfs; creates nothing.
std::filesystem::path pdfs_dir(const std::filesystem::path& data_dir);

// Creates <data_dir>/sources with its parents and returns it.
Result<std::filesystem::path> ensure_sources_dir(const std::filesystem::path& data_dir);

}  // namespace velmora::services::asset_path
