/*
 * Gives tests scratch folders, file and permission probes, stable ids, polling and a log recorder.
 * Each TempDir enters its folder in one process-wide list behind a mutex. The destructor removes
 * both folder and entry, and an exit handler removes what is still listed for the current process.
 * The permission probes choose between a forked child and the mode bits by effective user.
 * LogCapture fills its list from a log sink and guards it with its own mutex, which its readers
 * take too.
 */
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

namespace test_support {

namespace {

// Gives the owner full rights on the folder first, since a test may have taken them away and
// removal needs them. Errors land in `ec` and are dropped, so nothing throws out of a destructor
// or the exit handler.
void remove_folder(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

// The folders still there, each with the process that made it: a child that
// was forked without exec and ends through exit() leaves its parent's alone.
struct LiveFolders {
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, pid_t>> folders;
};

LiveFolders& live_folders() {
    // Never destroyed: the exit handler may run after static destructors.
    static auto* live = [] {
        auto* made = new LiveFolders();
        std::atexit([] {
            auto& all = live_folders();
            std::lock_guard lock(all.mutex);
            for (const auto& [path, owner] : all.folders) {
                if (owner == getpid()) remove_folder(path);
            }
            all.folders.clear();
        });
        return made;
    }();
    return *live;
}

}  // namespace

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
    // mkdtemp overwrites the X's in place, so the template has to be a mutable string; afterwards
    // it holds the real name.
    std::string tmpl = (base / "vl-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    auto& live = live_folders();
    std::lock_guard lock(live.mutex);
    live.folders.emplace_back(path_, getpid());
}

TempDir::~TempDir() {
    remove_folder(path_);
    auto& live = live_folders();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.folders, [&](const auto& entry) { return entry.first == path_; });
}

// mkdtemp creates the folder as 0700, which shuts other users out. chmod ignores the umask, so the
// mode is exactly 0755.
SharedTempDir::SharedTempDir() : TempDir("/tmp") {
    ::chmod(path().c_str(), 0755);
}

namespace {

constexpr uid_t kNobody = 65534;

bool nobody_can_open(const std::filesystem::path& path, bool folder) {
    // The name and flags are made before the fork, because allocating memory in the child of a
    // threaded process could deadlock. O_NONBLOCK keeps a FIFO without a writer from blocking the
    // open.
    const std::string name = path.string();
    const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    // Groups go first and the uid last: after setuid the child lacks the right to change the
    // others. It exits with 0 for opened, 1 for refused and 2 for a failed identity change.
    if (child == 0) {
        // Only calls that are safe in the child of a threaded process.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(2);
        const int fd = ::open(name.c_str(), flags);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gave no answer either, so it throws as well instead of counting
    // as "not readable".
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
        throw std::runtime_error("the child could not take the other user's identity");
    return WEXITSTATUS(status) == 0;
}

// The same from the permission bits, for a run that is not root.
bool bits_let_another_user_open(const std::filesystem::path& path) {
    // A relative path would run out of parents before the root, and the loop below ends at the
    // root. For /tmp/x/f it checks /tmp/x, /tmp and /.
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    struct stat st {};
    if (::lstat(absolute.c_str(), &st) != 0) return false;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return false;
    for (std::filesystem::path up = absolute.parent_path();; up = up.parent_path()) {
        struct stat folder {};
        if (::stat(up.c_str(), &folder) != 0 || (folder.st_mode & (S_IXGRP | S_IXOTH)) == 0)
            return false;
        if (up == up.root_path()) return true;
    }
}

}  // namespace

bool readable_by_another_user(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
    // Switching to another uid takes root, so other users get the answer from the mode bits.
    if (::geteuid() != 0) return bits_let_another_user_open(path);
    return nobody_can_open(path, S_ISDIR(st.st_mode));
}

std::vector<std::string> readable_by_another_user_below(const std::filesystem::path& root) {
    std::vector<std::string> found;
    if (readable_by_another_user(root)) found.push_back(".");
    std::error_code ec;
    // Directory links are not entered by default. An error ends the walk, and what was found so
    // far is returned.
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (readable_by_another_user(it->path()))
            found.push_back(std::filesystem::relative(it->path(), root).string());
    }
    return found;
}

ScopedUmask::ScopedUmask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
    ::umask(static_cast<mode_t>(saved_));
}

// Gives 0 when lstat fails, the same value as for an entry with mode 0000. The mask keeps the
// setuid, setgid and sticky bits.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string uid(std::string_view tag) {
    constexpr char kDigits[] = "0123456789abcdef";
    // Upper-case digits do not count as an id; such a tag has 36 bytes and is hashed like other
    // long ones.
    auto is_uuid = [](std::string_view id) {
        if (id.size() != 36) return false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const char c = id[i];
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    if (is_uuid(tag)) return std::string(tag);
    std::string hex;
    // Sixteen bytes fill the 32 digits exactly. The tag "n1" becomes 6e31 and then zeros:
    // 6e310000-0000-0000-0000-000000000000.
    if (tag.size() <= 16) {
        for (unsigned char c : tag) {
            hex.push_back(kDigits[c >> 4]);
            hex.push_back(kDigits[c & 0xf]);
        }
        hex.resize(32, '0');
    } else {
        // Two FNV-1a runs with other seeds: a fixed spread of a long tag.
        for (std::uint64_t seed : {14695981039346656037ull, 1099511628211ull}) {
            std::uint64_t h = seed;
            for (unsigned char c : tag) h = (h ^ c) * 1099511628211ull;
            // Takes 16 digits from each 64-bit hash, highest first, so two runs make 32.
            for (int shift = 60; shift >= 0; shift -= 4) hex.push_back(kDigits[(h >> shift) & 0xf]);
        }
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string local_today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero, and once more after the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

LogCapture::LogCapture() {
    sink_id_ = vl_core::log::add_sink(
        [this](vl_core::log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(target), std::string(message)});
        });
}

// The sink holds `this`, so it is removed before the mutex and the list are destroyed.
LogCapture::~LogCapture() {
    vl_core::log::remove_sink(sink_id_);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& l : lines_) out.push_back(l.message);
    return out;
}

// Takes no lock itself: count() locks the mutex, which is not recursive.
bool LogCapture::contains(const std::string& needle) const {
    return count(needle) > 0;
}

// Counts messages, not occurrences: a message holding the needle twice adds one.
std::size_t LogCapture::count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& l : lines_)
        if (l.message.find(needle) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace test_support
