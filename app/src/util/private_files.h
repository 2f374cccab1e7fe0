// Who on the machine may read what the program keeps for itself: its folders
// (the application home, its configuration and cache folders, the data
// folder's own sub-folders) are 0700 and the files in them 0600, whatever
// the umask. The database holds every note, and the secrets sealed in it
// open with the host name and the program's own key context, both of which
// another user of the machine knows as well; only the file permissions keep
// that user out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace velmora::util {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// As std::filesystem::create_directories, with every folder it makes 0700;
// folders that exist already keep their mode. True when it made the last
// one; `ec` is set (and false returned) when a folder cannot be made or a
// part of the path is no folder.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& ec);

// Takes the permissions of group and others off `path` and, when it is a
// folder that had any, off everything below it: a folder that is private
// already holds only what the program made private itself, so a start walks
// a tree once, after an earlier version left it open. A folder is changed
// only after everything open below it was, so a walk cut short (a folder
// that cannot be listed, one deeper than 256 folders, a change that failed)
// leaves the folders above it open, to be walked again next time. `path`
// may be a symbolic link the user made to a folder of the user's elsewhere
// (a data folder moved to another disk): that link is followed, once. Below
// it no link is ever followed, each change is made through the entry's own
// descriptor with the mode read from it, so no mode is ever loosened, and
// entries of another owner are left alone. Failures are passed over.
// Answers the number of entries changed.
std::uint64_t make_private(const std::filesystem::path& path);

}  // namespace velmora::util
