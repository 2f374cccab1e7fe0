// Reading files that this process may also hold open through SQLite. POSIX
// record locks belong to the process, and closing any descriptor of a file
// drops all of them: a plain open and close of the live app.db would silently
// release the main connection's locks, letting another process take the
// database over under it. These helpers do the reading in a short-lived child
// process, whose descriptors do not touch the parent's locks. The child makes
// only async-signal-safe calls.
#pragma once

#include <filesystem>

namespace velmora::services {

// Opens the file and reads one byte from it; 0, or the errno of the failing
// call (end of file is no failure).
int read_one_byte_isolated(const std::filesystem::path& path);

// Copies `source` into the new file `target` (created with mode 0600, never
// following a link, failing when it exists). False on any failure.
bool copy_file_isolated(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace velmora::services
