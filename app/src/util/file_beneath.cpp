#include "util/file_beneath.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <utility>
#include <vector>

#include "util/posix.h"

namespace velmora::util {

namespace {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

std::vector<std::string> components(std::string_view rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        if (end > start) out.emplace_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Without openat2 (older kernels): one component at a time, none of them
// followed when it is a link and ".." refused.
int open_by_components(int dirfd, std::string_view rel, int flags, mode_t mode) {
    if (rel.starts_with('/')) {
        errno = EXDEV;
        return -1;
    }
    const std::vector<std::string> parts = components(rel);
    if (parts.empty()) {
        errno = ENOENT;
        return -1;
    }
    Fd current(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!current.ok()) return -1;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "..") {
            errno = EXDEV;
            return -1;
        }
        const bool last = i + 1 == parts.size();
        const int step_flags = last ? flags : O_RDONLY | O_DIRECTORY;
        Fd next(
            ::openat(current.get(), parts[i].c_str(), step_flags | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!next.ok()) return -1;
        current = std::move(next);
    }
    return current.release();
}

std::atomic<bool> walk_only{false};

// `rel` below `dirfd`, never above it and never through a symbolic link.
int open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0) {
    if (walk_only.load(std::memory_order_relaxed))
        return open_by_components(dirfd, rel, flags, mode);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string path(rel);
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    return open_by_components(dirfd, rel, flags, mode);
}

AppError errno_error() {
    return AppError::io_errno(errno);
}

std::pair<std::string_view, std::string_view> split_parent(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

void set_beneath_walk_only(bool on) {
    walk_only.store(on, std::memory_order_relaxed);
}

Result<BeneathRoot> BeneathRoot::open(const std::filesystem::path& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_error());
    return BeneathRoot(fd, root);
}

BeneathRoot::BeneathRoot(BeneathRoot&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

BeneathRoot::~BeneathRoot() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> BeneathRoot::create_dirs(std::string_view rel_dir) const {
    Fd current(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!current.ok()) return fail(errno_error());
    for (const std::string& part : components(rel_dir)) {
        if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(errno_error());
        Fd next(open_beneath(current.get(), part, O_RDONLY | O_DIRECTORY));
        if (!next.ok()) return fail(errno_error());
        current = std::move(next);
    }
    return {};
}

Result<std::optional<std::string>> BeneathRoot::read(std::string_view rel_path) const {
    return read_checked(rel_path, std::nullopt);
}

Result<std::optional<std::string>> BeneathRoot::read_if_size(std::string_view rel_path,
                                                             std::uint64_t size) const {
    return read_checked(rel_path, size);
}

Result<std::optional<std::string>> BeneathRoot::read_checked(
    std::string_view rel_path, std::optional<std::uint64_t> size) const {
    // Non-blocking so a pipe at the name cannot hold the read; it is then
    // refused as no regular file.
    Fd fd(open_beneath(fd_, rel_path, O_RDONLY | O_NONBLOCK));
    if (!fd.ok()) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(errno_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error());
    if (!S_ISREG(st.st_mode)) return fail(AppError::io_text("不是普通文件"));
    if (size && static_cast<std::uint64_t>(st.st_size) != *size)
        return std::optional<std::string>{};
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>{std::move(bytes)};
}

Result<std::optional<std::string>> BeneathRoot::read_at_most(std::string_view rel_path,
                                                             std::uint64_t limit,
                                                             bool& too_large) const {
    too_large = false;
    Fd fd(open_beneath(fd_, rel_path, O_RDONLY | O_NONBLOCK));
    if (!fd.ok()) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(errno_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error());
    if (!S_ISREG(st.st_mode)) return fail(AppError::io_text("不是普通文件"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) {
        too_large = true;
        return std::optional<std::string>{};
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return std::optional<std::string>{std::move(bytes)};
}

Result<void> BeneathRoot::move_into(const std::filesystem::path& from, std::string_view rel_path,
                                    Flush flush) const {
    auto [parent, name] = split_parent(rel_path);
    if (name.empty() || name == "." || name == "..") return fail(AppError::io_errno(EINVAL));
    Fd dir(parent.empty() ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0)
                          : open_beneath(fd_, parent, O_RDONLY | O_DIRECTORY));
    if (!dir.ok()) return fail(errno_error());
    if (flush == Flush::Now) {
        Fd file(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.ok() || ::fsync(file.get()) != 0) return fail(errno_error());
    }
    const std::string target(name);
    if (::renameat(AT_FDCWD, from.c_str(), dir.get(), target.c_str()) != 0)
        return fail(errno_error());
    if (flush == Flush::Now) ::fsync(dir.get());
    return {};
}

Result<void> BeneathRoot::replace(std::string_view rel_path, std::string_view bytes,
                                  Flush flush) const {
    static std::atomic<unsigned> counter{0};
    auto [parent, name] = split_parent(rel_path);
    if (name.empty() || name == "." || name == "..") return fail(AppError::io_errno(EINVAL));
    Fd dir(parent.empty() ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0)
                          : open_beneath(fd_, parent, O_RDONLY | O_DIRECTORY));
    if (!dir.ok()) return fail(errno_error());

    // A short name of its own, so a long target name cannot make the
    // temporary one too long.
    std::string temp;
    Fd out;
    for (int attempt = 0; attempt < 8 && !out.ok(); ++attempt) {
        temp = fmt::format(".vl-tmp-{}-{}", ::getpid(), counter.fetch_add(1));
        out = Fd(::openat(dir.get(), temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out.ok() && errno != EEXIST) break;
    }
    if (!out.ok()) return fail(errno_error());
    auto discard = [&](int err) {
        out.reset();
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return fail(AppError::io_errno(err));
    };
    if (!write_all(out.get(), bytes)) return discard(errno ? errno : EIO);
    if (flush == Flush::Now && ::fsync(out.get()) != 0) return discard(errno);
    out.reset();
    const std::string target(name);
    if (::renameat(dir.get(), temp.c_str(), dir.get(), target.c_str()) != 0) return discard(errno);
    if (flush == Flush::Now) ::fsync(dir.get());
    return {};
}

Result<void> BeneathRoot::flush_all() const {
    if (::syncfs(fd_) != 0) return fail(errno_error());
    return {};
}

Result<std::optional<BeneathRoot::EntryStatus>> BeneathRoot::status(
    std::string_view rel_path) const {
    Fd fd(open_beneath(fd_, rel_path, O_PATH | O_NOFOLLOW));
    if (!fd.ok()) {
        if (errno == ENOENT) return std::optional<EntryStatus>{};
        return fail(errno_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error());
    EntryStatus out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode))
        out.kind = EntryKind::Regular;
    else if (S_ISDIR(st.st_mode))
        out.kind = EntryKind::Directory;
    else if (S_ISLNK(st.st_mode))
        out.kind = EntryKind::Link;
    return std::optional<EntryStatus>{out};
}

Result<BeneathRoot> BeneathRoot::open_dir(std::string_view rel_dir) const {
    Fd fd(open_beneath(fd_, rel_dir, O_RDONLY | O_DIRECTORY));
    if (!fd.ok()) return fail(errno_error());
    return BeneathRoot(fd.release(), path_ / std::filesystem::path(std::string(rel_dir)));
}

Result<void> BeneathRoot::create_file(std::string_view rel_path,
                                      const std::function<Result<void>(int fd)>& write) const {
    auto [parent, name] = split_parent(rel_path);
    if (name.empty() || name == "." || name == "..") return fail(AppError::io_errno(EINVAL));
    Fd dir(parent.empty() ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0)
                          : open_beneath(fd_, parent, O_RDONLY | O_DIRECTORY));
    if (!dir.ok()) return fail(errno_error());
    const std::string file(name);
    Fd out(::openat(dir.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644));
    if (!out.ok()) return fail(errno_error());
    Result<void> written = write(out.get());
    if (written && ::close(out.release()) != 0) written = fail(errno_error());
    if (!written) {
        out.reset();
        ::unlinkat(dir.get(), file.c_str(), 0);
    }
    return written;
}

Result<bool> BeneathRoot::same_content(std::string_view rel_path,
                                       const std::filesystem::path& other) const {
    Fd ours(open_beneath(fd_, rel_path, O_RDONLY | O_NONBLOCK));
    if (!ours.ok()) return fail(errno_error());
    Fd theirs(::open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!theirs.ok()) return fail(errno_error());
    struct stat a {
    }, b{};
    if (::fstat(ours.get(), &a) != 0 || ::fstat(theirs.get(), &b) != 0) return fail(errno_error());
    if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode)) return false;
    if (a.st_size != b.st_size) return false;
    // Reads as much as a piece holds, so that both sides stay in step.
    auto fill = [](int fd, char* buffer, std::size_t want) -> std::expected<std::size_t, int> {
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = ::read(fd, buffer + got, want - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    };
    std::vector<char> x(1 << 16), y(1 << 16);
    for (;;) {
        auto n = fill(ours.get(), x.data(), x.size());
        auto m = fill(theirs.get(), y.data(), y.size());
        if (!n) return fail(AppError::io_errno(n.error()));
        if (!m) return fail(AppError::io_errno(m.error()));
        if (*n != *m || std::memcmp(x.data(), y.data(), *n) != 0) return false;
        if (*n == 0) return true;
    }
}

namespace {

// The folder that holds `rel_path` below `root_fd`, and the last name.
std::expected<std::pair<Fd, std::string>, int> parent_of(int root_fd, std::string_view rel_path) {
    auto [parent, name] = split_parent(rel_path);
    if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
    Fd dir(parent.empty() ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)
                          : open_beneath(root_fd, parent, O_RDONLY | O_DIRECTORY));
    if (!dir.ok()) return std::unexpected(errno);
    return std::pair<Fd, std::string>{std::move(dir), std::string(name)};
}

}  // namespace

Result<void> BeneathRoot::move_in(const std::filesystem::path& from,
                                  std::string_view rel_path) const {
    auto target = parent_of(fd_, rel_path);
    if (!target) return fail(AppError::io_errno(target.error()));
    if (::renameat(AT_FDCWD, from.c_str(), target->first.get(), target->second.c_str()) != 0)
        return fail(errno_error());
    return {};
}

Result<void> BeneathRoot::remove_file(std::string_view rel_path) const {
    auto target = parent_of(fd_, rel_path);
    if (!target) {
        if (target.error() == ENOENT) return {};
        return fail(AppError::io_errno(target.error()));
    }
    if (::unlinkat(target->first.get(), target->second.c_str(), 0) != 0 && errno != ENOENT)
        return fail(errno_error());
    return {};
}

Result<bool> BeneathRoot::same_file_system(const std::filesystem::path& other) const {
    struct stat ours {
    }, theirs{};
    if (::fstat(fd_, &ours) != 0 || ::stat(other.c_str(), &theirs) != 0) return fail(errno_error());
    return ours.st_dev == theirs.st_dev;
}

Result<void> BeneathRoot::move_to(std::string_view rel_path, const BeneathRoot& to,
                                  std::string_view to_rel) const {
    auto source = parent_of(fd_, rel_path);
    if (!source) return fail(AppError::io_errno(source.error()));
    auto target = parent_of(to.fd_, to_rel);
    if (!target) return fail(AppError::io_errno(target.error()));
    if (::renameat(source->first.get(), source->second.c_str(), target->first.get(),
                   target->second.c_str()) != 0)
        return fail(errno_error());
    return {};
}

}  // namespace velmora::util
