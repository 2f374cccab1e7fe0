// The verified file copy of a data-directory migration, used where a move by
// rename fails (across file systems). A file is never written in place: it
// goes to "<target>.vl-migrating", is flushed to disk and its size compared
// with the source before a rename puts it under the target name. A target
// file that differs is set aside under a ".before-migrate-" name, never
// overwritten. Every byte written is added to one running counter that feeds
// the splash window's progress events.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "state/events.h"

namespace velmora::services::data_dir {

// Appended to the target path while a file is being copied.
inline constexpr std::string_view kMigratingSuffix = ".vl-migrating";
// Follows a displaced file's name, before the time stamp.
inline constexpr std::string_view kBeforeMigrateInfix = ".before-migrate-";
// A file emits a progress event each time this many more bytes were written.
inline constexpr std::uint64_t kProgressStep = 4ull * 1024 * 1024;
inline constexpr std::size_t kCopyBuffer = 65536;

// The byte count of a whole migration run and where its events go (none in
// some callers; events are best effort).
struct CopyCounter {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    state::EventSink* events = nullptr;
};

// Reads up to `size` bytes at `offset`; the number read (0 at the end) or
// an errno value. Lets the database be copied through the handle that holds
// its lock (closing another descriptor of the file would drop that lock).
using SourceReader = std::function<std::expected<std::size_t, int>(void* buffer, std::size_t size,
                                                                   std::uint64_t offset)>;

Result<void> copy_file_with_progress(const std::filesystem::path& source,
                                     const std::filesystem::path& target, CopyCounter& counter,
                                     std::string_view label);

// As copy_file_with_progress, with the bytes (`expected_size` of them) taken
// from `reader` instead of a descriptor of `source` opened here.
Result<void> copy_from_reader(const SourceReader& reader, std::uint64_t expected_size,
                              const std::filesystem::path& target, CopyCounter& counter,
                              std::string_view label);

// True when `file` holds exactly the `size` bytes that `reader` yields.
Result<bool> same_bytes(const SourceReader& reader, std::uint64_t size,
                        const std::filesystem::path& file);

// Copies the folder's tree into `target`, merging with what is there: equal
// files are skipped (their length still counts), different ones are set
// aside and replaced, files only in the target are left alone. Links are
// followed, except a link to a folder the copy is already inside (in the
// source or the target), which would never end: it is logged and skipped.
Result<void> copy_dir_recursive(const std::filesystem::path& source,
                                const std::filesystem::path& target, CopyCounter& counter,
                                std::string_view label);

// The bytes of all files below the folder (symbolic links to folders
// followed, except those leading back to a folder the count is inside).
Result<std::uint64_t> dir_size(const std::filesystem::path& folder);

// The local time as "%Y%m%d-%H%M%S".
std::string archive_timestamp();

// The path itself when nothing exists under it, else the path with "-1",
// "-2", ... appended: the first free one.
std::filesystem::path unique_path(const std::filesystem::path& path);

// The path with `suffix` appended to its last component.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace velmora::services::data_dir
