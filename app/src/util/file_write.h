// Whole-file reads and replacements for the program's own data files
// (whiteboard scenes, previews, the shape library, note images, the data
// directory's pointer and migration marker). A replacement goes through a
// temporary file in the same folder that is flushed and then renamed over
// the target, so a crash leaves either the old or the new file, never a
// truncated one and never none at all: the rename replaces the old file in
// one step, and the folder is flushed after it so the new name lasts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error.h"

namespace velmora::util {

// The whole file as bytes; Io when it is missing or unreadable.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole regular file (links followed) when it holds at most `limit`
// bytes, none when it holds more; nothing past the limit is read, however
// much the file grows meanwhile. Io when it is missing, unreadable or no
// regular file (a pipe or a device is never opened for a blocking read).
Result<std::optional<std::string>> read_file_at_most(const std::filesystem::path& path,
                                                     std::uint64_t limit);

// Who a new file is for: the owner alone (0600, whatever the umask: the
// program's own files, below its folders), or whoever the umask lets read
// it (0644 less the umask: a file written for the user elsewhere, such as
// an exported page or document).
enum class NewFile { Private, Shared };

// Writes `bytes` to a temporary sibling of `path`, syncs it and renames it
// over `path`. The folder must exist. On failure the temporary file is
// removed and `path` is left as it was.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                          NewFile who = NewFile::Private);

// As replace_file (a private file) without its two flushes: the new file
// is whole and in place for every reader at once, and reaches the disk with
// the next flush_filesystem (or the system's own write-back). For many new
// files written in a row and flushed once, before anything announces them.
Result<void> replace_file_unflushed(const std::filesystem::path& path, std::string_view bytes);

// Flushes everything written on the file system that holds `path` (a
// folder). Io when the folder cannot be opened or the flush fails.
Result<void> flush_filesystem(const std::filesystem::path& path);

// As replace_file (a private file), through the named temporary file
// `temp` (a sibling of `path`), for files whose temporary name is fixed.
// What an interrupted earlier write left under that name is overwritten.
Result<void> replace_file_through(const std::filesystem::path& path,
                                  const std::filesystem::path& temp, std::string_view bytes);

// Creates `path`, or truncates it, and writes `bytes`: no temporary file and
// no sync, for the files an export writes fresh into a folder it has just
// made, where a half-written file replaces nothing of value. Io with the
// system's error text alone on failure.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Copies from `in` at `in_offset` to `out` at `out_offset` until the end of
// `in` or `limit` bytes: in the kernel where the file systems allow it
// (which also lets them share blocks), else through a buffer. Neither
// descriptor's own offset moves. The bytes copied, or the errno of the
// failing call.
std::expected<std::uint64_t, int> copy_bytes(int in, off_t in_offset, int out, off_t out_offset,
                                             std::uint64_t limit);

// Copies all of `in` into `out`, both from their start (copy_bytes). 0 or
// the errno of the failing call.
int copy_descriptor(int in, int out);

// Copies the file `from` onto `to` (created, or truncated when it exists)
// for the user: a new copy gets 0644 less the umask, as a file of any other
// program does, not the owner-only mode the program's own files have. For
// the pictures and attachments an export puts beside its pages. False with
// `ec` set on failure; a copy cut short is left as far as it got.
bool copy_file_shared(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::error_code& ec);

// Fault tests: while set, every write of the functions above calls the hook
// with the file it is writing once half of the bytes are written; a non-zero
// errno it returns fails the write at that point, as a full disk would.
using WriteFaultHook = std::function<int(const std::filesystem::path& file)>;
void set_write_fault_hook(WriteFaultHook hook);

// Writes all of `bytes` to `fd`, calling the fault hook for `file` halfway as
// the writers above do (util::BeneathRoot writes through it too); false with
// errno set on failure.
bool write_all_hooked(int fd, const std::filesystem::path& file, std::string_view bytes);

// As write_all_hooked at `offset` of `fd` (its own offset stays). 0 or the
// errno of the failing call, the hook's included.
int pwrite_all_hooked(int fd, const std::filesystem::path& file, std::string_view bytes,
                      off_t offset);

// `path` with ".<8 hex digits>.tmp" appended, the digits new at each call:
// the temporary name of a replacement, which no other writer shares.
std::filesystem::path unique_temp_sibling(const std::filesystem::path& path);

// Flushes the folder's entries (a rename, a new or removed name in it) to
// disk. Best effort: a folder that cannot be opened is passed over.
void sync_folder(const std::filesystem::path& folder);

}  // namespace velmora::util
