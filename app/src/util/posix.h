// Small POSIX helpers shared by the start-up code, the crash log and the
// shell's path service.
#pragma once

#include "vl_core/file_read.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

// The environment variable's value when it names an absolute folder; an
// unset, empty or relative value counts as unset (the XDG rule).
std::optional<std::filesystem::path> absolute_env(const char* name);

// Writes all bytes to the descriptor, retrying after EINTR and short writes.
// Uses only async-signal-safe calls.
bool write_all(int fd, std::string_view bytes);

// True when anything, a dangling symbolic link included, has this name.
bool entry_exists(const std::filesystem::path& path);

// The whole content of a file, or the errno of the failing call.
using vl_core::read_whole_file;

}  // namespace velmora::util
