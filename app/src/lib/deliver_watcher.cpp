#include "lib/deliver_watcher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "util/interruptible_sleep.h"
#include "util/private_files.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "velmora_lib";

bool later(const std::timespec& a, const std::timespec& b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec;
    return a.tv_nsec > b.tv_nsec;
}

bool same(const std::timespec& a, const std::timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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

}  // namespace

DeliverMdWatcher::DeliverMdWatcher(fs::path folder, state::EventSink& events,
                                   ShowMainWindow show_main_window)
    : file_(folder / kDeliverFileName),
      events_(events),
      show_main_window_(std::move(show_main_window)) {
    // Created empty when missing; what an earlier run left is read and
    // dropped, and the time after emptying is the first one seen (a file
    // that cannot be opened: its time as it is).
    if (int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, util::kPrivateFileMode);
        fd >= 0)
        ::close(fd);
    (void)take_and_empty();
    struct stat st {};
    if (seen_.size < 0 && ::stat(file_.c_str(), &st) == 0) seen_ = Seen{st.st_mtim, st.st_size};
}

bool DeliverMdWatcher::tick() {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) return false;
    const bool changed = later(st.st_mtim, seen_.mtime) ||
                         (same(st.st_mtim, seen_.mtime) && st.st_size != seen_.size);
    if (!changed) return false;
    seen_ = Seen{st.st_mtim, st.st_size};

    std::string text = take_and_empty();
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

std::string DeliverMdWatcher::take_and_empty() {
    bool writable = true;
    int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        writable = false;
        fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
    }
    // A launch that opened the file before us may still be writing: it holds
    // this lock until its last line is out.
    lock_exclusive(fd);
    std::optional<std::string> text = read_all(fd);
    if (writable) (void)::ftruncate(fd, 0);
    // Our own emptying is no hand-over. When the file could not be emptied,
    // its time and size as they are now keep it from being read again until
    // a launch changes it.
    struct stat st {};
    if (::fstat(fd, &st) == 0) seen_ = Seen{st.st_mtim, st.st_size};
    ::close(fd);
    if (!text || !vl_core::utf8::is_valid(*text)) return {};
    return std::move(*text);
}

void watch_deliver_md(DeliverMdWatcher watcher, std::chrono::milliseconds interval,
                      std::stop_token stop) {
    while (util::sleep_unless_stopped(interval, stop)) watcher.tick();
}

}  // namespace velmora::lib
