// Which local files the `asset` protocol may serve. The scope starts with the
// configuration's patterns and grows at run time (the data directory); a
// request names a file by its percent-encoded absolute path. The check works
// on canonical paths only: the requested path and every scope root are
// resolved with realpath at the time of the request and compared component
// by component, so ".." segments and symlinks that lead out of a root are
// refused. Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

// Strict percent-decoding: a malformed escape or an encoded NUL gives none.
std::optional<std::string> percent_decode(std::string_view text);

// Replaces the scope variables at the start of a pattern: "$APPDATA" (the
// application data folder) and "$DATA" (the user's data home). Other
// patterns are returned unchanged.
std::string expand_scope_variables(std::string_view pattern, const std::filesystem::path& app_data,
                                   const std::filesystem::path& data_home);

class AssetScope {
  public:
    enum class Refusal {
        BadRequest,  // not an absolute path
        NotFound,    // no such file (or not a regular file)
        Forbidden,   // outside the scope
    };

    // A pattern with its variables expanded: "<dir>/**" (the folder and
    // everything below), "<dir>/*" (the files directly in it), a path without
    // wildcards (that one file), or any other glob ("*": a run without "/",
    // "**": any run) matched against the canonical path.
    void allow_pattern(std::string pattern);
    // Adds a folder; the error text when the path is unusable.
    std::expected<void, std::string> allow_directory(const std::filesystem::path& dir,
                                                     bool recursive);

    // The canonical path of the file a request may read.
    std::expected<std::filesystem::path, Refusal> resolve(std::string_view absolute_path) const;

  private:
    enum class Kind { Tree, Children, File, Glob };
    struct Entry {
        Kind kind;
        std::string path;  // the root, the file, or the glob
    };
    bool allows(const std::filesystem::path& canonical) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // guarded by mutex_
};

// One satisfiable byte range of a file, both ends inclusive.
struct ByteRange {
    std::uint64_t first = 0, last = 0;
};
enum class RangeOutcome { Whole, Partial, Unsatisfiable };
struct RangeAnswer {
    RangeOutcome outcome = RangeOutcome::Whole;
    ByteRange range;
};

// Reads a Range header ("bytes=0-", "bytes=100-199", "bytes=-500") against a
// file of `size` bytes. A header that is absent, not in bytes or malformed
// asks for the whole file; of several ranges the first is answered. A range
// longer than `max_length` is shortened (the Content-Range header tells the
// reader what it got), so one request never holds a whole video in memory.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size,
                         std::uint64_t max_length);

}  // namespace velmora::shell
