// Shared helpers of the test programs: temporary folders and a log capture.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vl_core/log.h"

namespace test_support {

// A fresh folder under the system's temporary folder, removed with the
// object, or when the program exits for one that lives to the end (a peer
// that a program's tests share and never destroy).
class TempDir {
  public:
    TempDir();
    // The same below `base` instead of the system's temporary folder.
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// A TempDir that every user of the machine may enter (0755, below /tmp,
// which everyone may search), for tests of what another user can read in
// it: below a folder of the test's own, nothing would be readable anyway.
struct SharedTempDir : TempDir {
    SharedTempDir();
};

// Whether another user of the machine can open `path` for reading (a folder:
// list it). As root, a child process takes the identity of "nobody" (uid and
// gid 65534, no groups) and tries; otherwise the permission bits tell: search
// for group or others on every folder above, read on the entry itself.
bool readable_by_another_user(const std::filesystem::path& path);

// Every entry below `root` (the root itself included, links not followed)
// that another user can open, as paths relative to `root`.
std::vector<std::string> readable_by_another_user_below(const std::filesystem::path& root);

// Sets the process's umask for the object's life (the usual 022 by default),
// so that a test of the modes the program gives is not a test of the umask
// the tests happen to run with.
class ScopedUmask {
  public:
    explicit ScopedUmask(unsigned mask = 022);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    unsigned saved_;
};

// The permission bits of `path` (links not followed), as 0600 is written.
unsigned mode_of(const std::filesystem::path& path);

// The bytes of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes a file, creating its folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The stable id a fixture names `tag`: a lower-case UUID, the form the sync
// engine accepts from a store, made of the tag's bytes (the first 16 in hex,
// padded with zeros, so tags sort as their ids do) or, for a longer tag, of
// a hash of it. The same tag always gives the same id; an id gives itself.
std::string uid(std::string_view tag);

// Today's local date as "YYYY-MM-DD".
std::string local_today();

// How long a test waits for an event before it fails: long enough for a
// machine that runs other builds and tests at the same time.
inline constexpr std::chrono::seconds kEventDeadline{30};

// Polls `done` until it holds or `limit` has passed; true when it held. For
// work on other threads and processes (a file, a log line, a reply).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = kEventDeadline);

struct LogLine {
    vl_core::log::Level level;
    std::string target;
    std::string message;
};

// Records every log line written while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<std::string> messages() const;
    // True when some line's message contains `needle`.
    bool contains(const std::string& needle) const;
    std::size_t count(const std::string& needle) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    int sink_id_;
};

}  // namespace test_support
