#include "lib/deliver_watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/interruptible_sleep.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "velmora_lib";
constexpr std::string_view kPrivateSuffix = ".reading";

bool later(const std::timespec& a, const std::timespec& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec;
    return a.tv_nsec > b.tv_nsec;
}

void lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

std::optional<std::string> read_all(int fd) {
    std::string text;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string utf8_or_empty(std::optional<std::string> text) {
    if (!text || !vl_core::utf8::is_valid(*text)) return {};
    return std::move(*text);
}

// Private names of a watcher that ended while holding a taken file; their
// lines belong to an earlier run and are dropped like the file's own.
void remove_stale_private_files(const fs::path& folder) {
    const std::string prefix = std::string(kDeliverFileName) + ".";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > prefix.size() + kPrivateSuffix.size() && name.starts_with(prefix) &&
            name.ends_with(kPrivateSuffix)) {
            std::error_code rm_ec;
            fs::remove(it->path(), rm_ec);
        }
    }
}

}  // namespace

DeliverMdWatcher::DeliverMdWatcher(fs::path folder, state::EventSink& events,
                                   ShowMainWindow show_main_window)
    : file_(folder / kDeliverFileName),
      private_name_(folder / fmt::format("{}.{}{}", kDeliverFileName, ::getpid(), kPrivateSuffix)),
      events_(events),
      show_main_window_(std::move(show_main_window)) {
    remove_stale_private_files(folder);
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0) {
        last_seen_ = st.st_mtim;
        (void)take();
    }
}

bool DeliverMdWatcher::tick() {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) return false;
    Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    if (stuck_) {
        const Stamp& s = *stuck_;
        if (s.dev == stamp.dev && s.ino == stamp.ino && s.size == stamp.size &&
            !later(stamp.mtime, s.mtime) && !later(s.mtime, stamp.mtime))
            return false;
        stuck_.reset();
    }
    // Content alone counts as a change too: a file created after a take can
    // carry the same coarse time stamp as the file taken before it.
    bool newer = later(stamp.mtime, last_seen_);
    if (!newer && stamp.size == 0) return false;
    if (newer) last_seen_ = stamp.mtime;

    std::string text = take();
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::string_view path = vl_core::trim_white_space(line);
        if (path.empty()) continue;
        vl_core::log::info(kLogTarget, "[deliver] 收到 md: {}", path);
        events_.emit("open-md-file", nlohmann::ordered_json(std::string(path)));
    }
    if (show_main_window_) show_main_window_("投递 md");
    return true;
}

std::string DeliverMdWatcher::take() {
    if (::rename(file_.c_str(), private_name_.c_str()) != 0) {
        if (errno == ENOENT) return {};
        struct stat st {};
        if (::stat(file_.c_str(), &st) != 0) return {};
        return utf8_or_empty(take_in_place(Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim}));
    }
    int fd = ::open(private_name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(private_name_.c_str());
        return {};
    }
    // A launch that opened the file before the rename may still be writing:
    // it holds this lock until its last line is out.
    lock_exclusive(fd);
    std::optional<std::string> text = read_all(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && later(st.st_mtim, last_seen_)) last_seen_ = st.st_mtim;
    ::unlink(private_name_.c_str());
    ::close(fd);
    return utf8_or_empty(std::move(text));
}

// The folder refuses the rename (no write access to it): read and empty the
// file where it is, under the lock, so no appending launch falls in between.
std::optional<std::string> DeliverMdWatcher::take_in_place(const Stamp& stamp) {
    bool writable = true;
    int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        writable = false;
        fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            stuck_ = stamp;
            return std::nullopt;
        }
    }
    lock_exclusive(fd);
    std::optional<std::string> text = read_all(fd);
    bool emptied = writable && ::ftruncate(fd, 0) == 0;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (emptied) {
            last_seen_ = st.st_mtim;  // our own truncation is no hand-over
        } else {
            stuck_ = Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        }
    } else if (!emptied) {
        stuck_ = stamp;
    }
    ::close(fd);
    return text;
}

void watch_deliver_md(const fs::path& folder, state::EventSink& events,
                      const ShowMainWindow& show_main_window, std::chrono::milliseconds interval,
                      std::stop_token stop) {
    DeliverMdWatcher watcher(folder, events, show_main_window);
    while (sleep_unless_stopped(interval, stop)) watcher.tick();
}

}  // namespace velmora::lib
