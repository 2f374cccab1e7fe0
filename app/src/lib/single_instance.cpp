#include "lib/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <expected>
#include <fstream>
#include <iterator>
#include <thread>

#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/text.h"

namespace velmora::lib {

namespace fs = std::filesystem;

using util::write_all;

namespace {

constexpr std::array<std::string_view, 3> kMdSuffixes = {".md", ".markdown", ".txt"};

// A file that holds the hand-over lock: it may have been removed or renamed
// between our open and our lock, and then a line written to it would never
// be read.
bool still_named(int fd, const fs::path& path) {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
    if (::stat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens the hand-over file for appending with its lock held; -1 on failure.
int open_locked_for_append(const fs::path& path) {
    // The watcher holds the lock only while it reads and empties the file.
    // A retry follows a file that went away under us; a launch keeps trying
    // for a while rather than for a number of rounds, since a launch that
    // gives up loses its files.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd =
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, util::kPrivateFileMode);
        if (fd < 0) return -1;
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return fd;  // no locking on this file system: append all the same
        if (still_named(fd, path)) return fd;
        ::close(fd);
    }
    return -1;
}

enum class LockRefusal { Held, Unopenable };

// The lock's descriptor, or why there is none.
std::expected<int, LockRefusal> take_instance_lock(const fs::path& lock_path) {
    int fd =
        ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, util::kPrivateFileMode);
    if (fd < 0) return std::unexpected(LockRefusal::Unopenable);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::unexpected(LockRefusal::Held);
    }
    return fd;
}

}  // namespace

int try_instance_lock(const fs::path& lock_path) {
    auto taken = take_instance_lock(lock_path);
    return taken ? *taken : -1;
}

LaunchRole probe_instance(const fs::path& lock_path, const std::function<bool()>& instance_answers,
                          std::chrono::milliseconds silent_holder_wait) {
    // Tried every 20 ms: a relaunch after a crash starts a moment after the
    // old process is gone.
    constexpr auto kRetryEvery = std::chrono::milliseconds(20);
    // Start when the lock was free, hand over when it cannot be had at all,
    // none while another process holds it.
    auto decided = [&lock_path]() -> std::optional<LaunchRole> {
        auto taken = take_instance_lock(lock_path);
        if (taken) {
            ::close(*taken);
            return LaunchRole::Start;
        }
        if (taken.error() == LockRefusal::Unopenable) return LaunchRole::HandOver;
        return std::nullopt;
    };
    if (auto role = decided()) return *role;
    if (instance_answers && instance_answers()) return LaunchRole::HandOver;
    const auto deadline = std::chrono::steady_clock::now() + silent_holder_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kRetryEvery);
        if (auto role = decided()) return *role;
    }
    return LaunchRole::HandOver;
}

bool is_md_launch_arg(std::string_view arg) {
    if (arg.starts_with('-')) return false;
    const std::string lower = vl_core::to_lower(arg);
    for (std::string_view suffix : kMdSuffixes)
        if (std::string_view(lower).ends_with(suffix)) return true;
    return false;
}

std::optional<std::string> next_md_launch_arg(std::span<const std::string> args) {
    for (const std::string& arg : args)
        if (is_md_launch_arg(arg)) return arg;
    return std::nullopt;
}

std::vector<std::string> md_launch_args(std::span<const std::string> args) {
    std::vector<std::string> out;
    for (const std::string& arg : args)
        if (is_md_launch_arg(arg)) out.push_back(arg);
    return out;
}

std::vector<std::string> md_launch_args() {
    return md_launch_args(process_launch_args());
}

std::vector<std::string> process_launch_args() {
    // The kernel's copy of argv: NUL-terminated arguments, the program first.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

void deliver_md_to_running_instance(const fs::path& home, std::span<const std::string> md_args) {
    int fd = open_locked_for_append(home / kDeliverFileName);
    if (fd < 0) return;
    if (md_args.empty()) {
        (void)write_all(fd, "\n");
    } else {
        for (const std::string& arg : md_args) {
            std::string line = arg + "\n";
            if (!write_all(fd, line)) break;
        }
    }
    ::close(fd);  // releases the lock
}

void deliver_md_to_running_instance(const fs::path& home) {
    deliver_md_to_running_instance(home, md_launch_args());
}

void single_instance_callback(const ShowMainWindow& show_main_window,
                              std::span<const std::string> /*args*/, std::string_view /*cwd*/) {
    if (show_main_window) show_main_window("双开唤回");
}

}  // namespace velmora::lib
