// Why a store has no "manifest.json", in one sentence for the user: nothing
// known about its root, an empty root, a folder of whole-database snapshot
// packages, or files of something else (probably the wrong folder).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::services::sync_v1 {

// A snapshot package name: begins with "vl-sync-" and ends with ".zip" or
// ".zip.enc" (bytes compared exactly).
bool is_snapshot_archive(std::string_view name);

// Advances `cursor` past the next snapshot archive of `names` and gives its
// name; none when the list is used up.
std::optional<std::string_view> find_snapshot_archive(std::span<const std::string> names,
                                                      std::size_t& cursor);

// The explanation for the root listing (none: the store could not list).
std::string no_manifest_message(const std::optional<std::vector<std::string>>& root_files);

}  // namespace velmora::services::sync_v1
