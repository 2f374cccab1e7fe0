// Reads and writes of files named by a path that came from outside (a
// remote manifest), confined to a folder: every component is resolved
// below the folder without following any symbolic link, so neither ".."
// nor a link planted inside the folder can lead a write elsewhere. A
// replacement goes through a temporary sibling that is flushed and renamed
// over the name, as util::replace_file does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::util {

// The folder `root` (opened as it is; links in the root's own path are the
// user's choice) as the base of the functions below.
class BeneathRoot {
  public:
    static Result<BeneathRoot> open(const std::filesystem::path& root);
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

    // As read, for a file of at most `limit` bytes; a larger one is not
    // read: none, with `too_large` set. What is read stops at the size the
    // file had when it was opened.
    Result<std::optional<std::string>> read_at_most(std::string_view rel_path, std::uint64_t limit,
                                                    bool& too_large) const;

    // When a replacement reaches the disk: before replace returns, or with
    // the next flush_all (many files written in a row, flushed once).
    enum class Flush { Now, Later };

    // Replaces (or creates) the file at `rel_path` in an existing folder.
    // A symbolic link at the name is replaced itself, never followed.
    Result<void> replace(std::string_view rel_path, std::string_view bytes,
                         Flush flush = Flush::Now) const;

    // Moves the finished file `from` (on the root's file system, written by
    // the caller) to `rel_path` in an existing folder, as replace does with
    // its temporary file: a reader sees the old file or the new one.
    Result<void> move_into(const std::filesystem::path& from, std::string_view rel_path,
                           Flush flush = Flush::Now) const;

    // Flushes everything written on the root's file system to disk.
    Result<void> flush_all() const;

  private:
    BeneathRoot(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    Result<std::optional<std::string>> read_checked(std::string_view rel_path,
                                                    std::optional<std::uint64_t> size) const;
    int fd_ = -1;
    std::filesystem::path path_;
};

// Tests: while set, the component-by-component walk that kernels without
// openat2 get stands in for it.
void set_beneath_walk_only(bool on);

}  // namespace velmora::util
