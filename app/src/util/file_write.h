// Whole-file reads and replacements for the program's own data files
// (whiteboard scenes, previews, the shape library, note images). A
// replacement goes through a temporary file in the same folder that is
// flushed and then renamed over the target, so a crash leaves either the old
// or the new file, never a truncated one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::util {

// The whole file as bytes; Io when it is missing or unreadable.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to a temporary sibling of `path`, syncs it and renames it
// over `path`. The folder must exist. On failure the temporary file is
// removed and `path` is left as it was.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora::util
