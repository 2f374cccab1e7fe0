// Writes over files at paths the user chose: in a dialog, as a note's source
// file, or beside it (the files a write-back copies next to the note). Such a
// file is the user's, not the program's: the write succeeds exactly where
// opening the file for writing would, by the permissions of the file itself,
// and the file stays the same file, so its owner, group, mode, extended
// attributes and every hard link stay as they were.
//
// An existing regular file is written in place. Before its first byte
// changes, its old bytes (and times) are copied into an undo record in the
// application home and flushed, and the room the new bytes take is reserved;
// a write that fails (a full disk, a failing device) puts the old bytes back
// from the record, and a write a kill cut short is undone by the next write
// or the next start (finish_user_file_writes). A new file is written under a
// temporary name beside its name and renamed into place; the temporary name
// is recorded first, so that what a kill leaves is removed the same way. So
// after a failure the old bytes are there, and after a kill the old bytes or
// the new ones, and no file that was not there before.
//
// What gives way: where the application home has no room for the undo copy
// of the old bytes (or cannot be written), the write is refused with that
// error rather than made unguarded. A file the user may write but not read
// has no undo copy: it is written in place after its room is reserved, so a
// full disk still leaves it whole, but a kill or a failing device part-way
// leaves it partly written. A device or a pipe is written as it is. A file
// that must stay its owner's alone (UserFileMode::OwnerOnly: it holds the
// whole library) loses the group and other bits of its mode before a byte
// of it changes; only its owner may do that, so anyone else is refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "error.h"

namespace velmora::util {

// Who may read what a write makes.
enum class UserFileMode {
    // A new file is read-write for all, as the umask allows: a text the
    // user saves, as an editor would.
    Everyone,
    // A new file gets 0644 less the umask: a copy or an exported document.
    Shared,
    // A new file gets 0600 whatever the umask, and an existing one loses
    // its group and other bits first: a package or an archive that holds
    // the library, its logs or its paths.
    OwnerOnly,
};

// Makes `bytes` the whole content of the file at `path` (a symbolic link is
// followed, and stays). Parent folders are not made. Io with the system's
// error (its text alone as the message) on failure.
Result<void> replace_user_file(const std::filesystem::path& path, std::string_view bytes,
                               UserFileMode mode = UserFileMode::Everyone);

// Makes the bytes of the regular file `from` the whole content of `to`, as
// replace_user_file does. False with `ec` set on failure: EEXIST when `to`
// is `from` itself (a copy onto the file itself would lose it), EISDIR or
// EINVAL when `from` is no regular file.
bool copy_user_file(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::error_code& ec, UserFileMode mode = UserFileMode::Shared);

// As copy_user_file for a file `from` that the program wrote for this in a
// folder of its own (a package built in the data directory), which is gone
// after a success. Where `to` is a new owner-only file on the same file
// system, `from` itself is flushed and renamed into place, not copied.
bool move_user_file(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::error_code& ec, UserFileMode mode);

// A failed write of `path` as the exports and the write-back tell it: Io
// "<path>: <the failure's text>".
AppError user_file_error(const std::filesystem::path& path, const AppError& failure);

// Finishes what writes of this kind that are no longer running left behind:
// puts back the old bytes (and modification time) of a file whose write was
// cut short, unless the file was replaced or deleted since, and removes the
// temporary file of a new file's write. Writes still running, in this
// process or another, are left alone. Answers the number of files mended.
std::uint64_t finish_user_file_writes();

// Where the undo records are kept: "user-writes" in the application home.
std::filesystem::path user_write_records_dir();

}  // namespace velmora::util
