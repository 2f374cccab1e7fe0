// Reads and writes of files named by a path that came from outside (a
// remote manifest), confined to a folder: every component is resolved
// below the folder without following any symbolic link, so neither ".."
// nor a link planted inside the folder can lead a write elsewhere. A
// replacement goes through a temporary sibling that is flushed and renamed
// over the name, as util::replace_file does; the temporary name says which
// machine and process made it, so that what a killed process left behind
// can be told from what a running one (here or on another machine sharing
// the folder) is still writing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::util {

// The folder `root` (opened as it is; links in the root's own path are the
// user's choice) as the base of the functions below.
class BeneathRoot {
  public:
    // Who the files and folders made below the root are for: the owner
    // alone (0600 and 0700, the program's own folders), or anyone the
    // umask lets read them (a folder the user shares, such as a sync store).
    enum class NewEntries { Private, Shared };

    static Result<BeneathRoot> open(const std::filesystem::path& root,
                                    NewEntries new_entries = NewEntries::Private);
    BeneathRoot(BeneathRoot&& other) noexcept;
    BeneathRoot& operator=(BeneathRoot&&) = delete;
    BeneathRoot(const BeneathRoot&) = delete;
    ~BeneathRoot();

    const std::filesystem::path& path() const { return path_; }

    // Creates the folders of `rel_dir` ("/"-separated plain components)
    // that are missing. Io when a component is a symbolic link (ELOOP), no
    // folder, or cannot be made.
    Result<void> create_dirs(std::string_view rel_dir) const;

    // The bytes of the regular file at `rel_path`; none when nothing has
    // that name. Io for a symbolic link on the way or at the end, for
    // anything that is not a regular file, and for read failures.
    Result<std::optional<std::string>> read(std::string_view rel_path) const;

    // As read, but only a file of exactly `size` bytes is read: any other
    // size answers none without reading, so a large file is not loaded to
    // learn that it differs.
    Result<std::optional<std::string>> read_if_size(std::string_view rel_path,
                                                    std::uint64_t size) const;

    // As read, for a file of at most `max_bytes`: a larger one is Io with
    // EFBIG and is not read. What is read stops at the size the file had
    // when it was opened, however much it grows meanwhile.
    Result<std::optional<std::string>> read_at_most(std::string_view rel_path,
                                                    std::uint64_t max_bytes) const;

    // What is at `rel_path`, the last component not followed. A symbolic
    // link on the way is reported as a Link too; a missing name or folder
    // on the way as None.
    struct Entry {
        enum class Type { None, File, Folder, Link, Other } type = Type::None;
        std::uint64_t size = 0;  // of a File
    };
    Result<Entry> stat(std::string_view rel_path) const;

    // Removes the file at `rel_path`; nothing there is success. Io for a
    // folder (EISDIR) and for a symbolic link at the name or on the way
    // (ELOOP): a link is not removed in place of the file it stands for.
    Result<void> remove_file(std::string_view rel_path) const;

    // When a replacement reaches the disk: before replace returns, or with
    // the next flush_all (many files written in a row, flushed once), or
    // before it returns only when it replaces a file (a new name is
    // announced by nothing yet; an old one may be, and must never be seen
    // half written after a crash).
    enum class Flush { Now, Later, NowIfReplacing };

    // Replaces (or creates) the file at `rel_path` in an existing folder.
    // A symbolic link at the name is replaced itself, never followed.
    Result<void> replace(std::string_view rel_path, std::string_view bytes,
                         Flush flush = Flush::Now) const;

    // What a move does where the target name is taken. Keep: nothing that
    // has the name (a file, a folder, a link) is replaced, however short
    // before the move it appeared; the move fails with EEXIST
    // (is_name_taken) and leaves both names as they were.
    enum class Existing { Replace, Keep };

    // Moves the finished file `from` (on the root's file system, written by
    // the caller) to `rel_path` in an existing folder, as replace does with
    // its temporary file: a reader sees the old file or the new one.
    Result<void> move_into(const std::filesystem::path& from, std::string_view rel_path,
                           Flush flush = Flush::Now, Existing existing = Existing::Replace) const;

    // Flushes everything written on the root's file system to disk.
    Result<void> flush_all() const;

    // The folder at `rel_dir`, itself a root for the functions here.
    Result<BeneathRoot> open_dir(std::string_view rel_dir) const;

    // Creates the new file `rel_path` in an existing folder (never over an
    // existing name, never through a link) and hands its descriptor to
    // `write`. When `write` or closing the file fails, the file is removed.
    Result<void> create_file(std::string_view rel_path,
                             const std::function<Result<void>(int fd)>& write) const;

    // Whether the root lies on the file system of the folder `other`.
    Result<bool> same_file_system(const std::filesystem::path& other) const;

    // Moves what has the name `rel_path` to `to_rel` below `to` (an existing
    // folder on the same file system), replacing what has that name there
    // unless `existing` keeps it.
    Result<void> move_to(std::string_view rel_path, const BeneathRoot& to, std::string_view to_rel,
                         Existing existing = Existing::Replace) const;

    // Removes from the folder `rel_dir` the temporary files that replace
    // left there when its process was killed: those named by this machine
    // for a process that no longer runs. Another machine's, and a running
    // process's, stay. `older_form`, when given, names the temporary files
    // of an earlier writer of the caller's, which carry no machine or
    // process: such a file is removed once it is an hour old, when no write
    // can still be going on. A folder that does not exist has none. The
    // number of files removed.
    Result<std::size_t> remove_leftovers(
        std::string_view rel_dir,
        const std::function<bool(std::string_view name)>& older_form = {}) const;

  private:
    BeneathRoot(int fd, std::filesystem::path path, NewEntries new_entries)
        : fd_(fd), path_(std::move(path)), new_entries_(new_entries) {}
    mode_t file_mode() const;
    mode_t folder_mode() const;
    Result<std::optional<std::string>> read_checked(std::string_view rel_path,
                                                    std::optional<std::uint64_t> size,
                                                    std::optional<std::uint64_t> max_bytes) const;
    int fd_ = -1;
    std::filesystem::path path_;
    NewEntries new_entries_ = NewEntries::Private;
};

// Tests: while set, the component-by-component walk that kernels without
// openat2 get stands in for it.
void set_beneath_walk_only(bool on);

// Tests: while set, a move that keeps a taken name goes through a hard link
// and the removal of the old name, as on file systems without renameat2's
// no-replace flag.
void set_keep_by_link_only(bool on);

// Whether a move failed because Existing::Keep found the name taken.
bool is_name_taken(const AppError& error);

// The eight hex digits that name this machine in temporary names (from its
// machine id, else its host name).
const std::string& machine_tag();

}  // namespace velmora::util
