// Reading a whole file through the system calls, for callers that report
// the errno of a failure themselves.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vl_core {

// The whole content of the file, or the errno of the failing call
// (interrupted reads are retried).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace vl_core
