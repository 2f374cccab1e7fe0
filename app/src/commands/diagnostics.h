// System information for the UI's "about" page and the diagnostics archive
// the user sends in: a short information text, the program's log files and
// its crash logs in one ZIP file on the desktop (else in the download
// folder, else in the default data folder).
#pragma once

#include <zip.h>

#include <ctime>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::commands::system {

// The file contents added so far; libzip reads them when the archive is
// finished, so they must live until then.
struct ZipBuffers {
    // A deque: adding an entry never moves the earlier ones, whose bytes the
    // archive reads only when it is closed (short strings live inside the
    // string object, so a vector that grows would move them).
    std::deque<std::string> contents;
};

// Adds every regular file directly in `folder` whose name ends in ".log" or
// ".txt" as "<prefix>/<name>". Never fails: a missing folder or an
// unreadable file is left out.
void export_logs_zip(zip_t* archive, ZipBuffers& buffers, const std::filesystem::path& folder,
                     std::string_view prefix, std::time_t mtime);

}  // namespace velmora::commands::system
