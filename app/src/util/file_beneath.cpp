/*
 * Resolves untrusted relative paths below an open folder descriptor, then creates, reads, renames
 * or removes what they name. Paths given to a `BeneathRoot` are split into parent and last name,
 * or opened whole, through `open_beneath`, which asks the kernel to confine the lookup and walks
 * the components itself where openat2 is missing. Operations on a last name then work relative to
 * the parent's descriptor, so a folder swapped on the path afterwards does not redirect them.
 * Errors travel in `errno` until `errno_error` turns them into a result, so nothing that may
 * change it can come between. Temporary names written by `replace` are parsed again by
 * `remove_leftovers`, and both sides must keep the same format.
 */
#include "util/file_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <expected>
#include <fstream>
#include <utility>
#include <vector>

#include "util/file_write.h"
#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/hash.h"

namespace velmora::util {

namespace {

// Empty components are dropped, so "a//b/" gives "a" and "b", and "" gives none. A leading "/"
// vanishes the same way, so a caller that must refuse absolute paths has to check before
// splitting.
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
    // An absolute path gives EXDEV and an empty one ENOENT, the codes openat2 gives for them under
    // RESOLVE_BENEATH, so callers can treat both routes alike.
    if (rel.starts_with('/')) {
        errno = EXDEV;
        return -1;
    }
    const std::vector<std::string> parts = components(rel);
    if (parts.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The walk starts from a duplicate because `current` owns what it holds and is replaced at
    // each step; the caller's `dirfd` must stay open.
    Fd current(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!current.ok()) return -1;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Any ".." is refused here, even one that would stay below the folder: "a/../b" fails in
        // this walk, while RESOLVE_BENEATH only refuses a ".." that leaves the folder.
        if (parts[i] == "..") {
            errno = EXDEV;
            return -1;
        }
        const bool last = i + 1 == parts.size();
        // The caller's flags, O_CREAT among them, apply to the last component alone. For "a/b/c",
        // "a" and "b" are opened as folders and only "c" with `flags`.
        const int step_flags = last ? flags : O_RDONLY | O_DIRECTORY;
        Fd next(
            ::openat(current.get(), parts[i].c_str(), step_flags | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!next.ok()) {
            // A link where a folder should be fails as "not a folder":
            // say what it is, as openat2 does.
            const int err = errno;
            struct stat st {};
            const bool link =
                err == ENOTDIR &&
                ::fstatat(current.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
            // The fstatat above may have overwritten `errno`, so the code saved from the open is
            // put back unless the component proved to be a link. `stat` relies on ELOOP to report
            // a link on the way.
            errno = link ? ELOOP : err;
            return -1;
        }
        current = std::move(next);
    }
    return current.release();
}

// Relaxed order is enough for this switch, since no other data is published through it.
std::atomic<bool> walk_only{false};

// `rel` below `dirfd`, never above it and never through a symbolic link.
int open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0) {
    if (walk_only.load(std::memory_order_relaxed))
        return open_by_components(dirfd, rel, flags, mode);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode with EINVAL when the flags create nothing, unlike openat,
    // which ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // A string_view need not end in a zero byte, and the system call needs one.
    const std::string path(rel);
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Only a missing system call leads to the walk. Any other error is the kernel's answer about
    // this path, and trying again by another route could blur a refusal.
    if (errno != ENOSYS) return -1;
    return open_by_components(dirfd, rel, flags, mode);
}

// Reads `errno` at the moment of the call, so call it directly after the failed operation, before
// any cleanup.
AppError errno_error() {
    return AppError::io_errno(errno);
}

// "a/b/c" gives "a/b" and "c"; "c" gives "" and "c"; "a/" gives "a" and an empty name, which the
// writing methods refuse. The views point into `rel` and live no longer than its text.
std::pair<std::string_view, std::string_view> split_parent(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Temporary names of replace: ".vl-tmp-{machine}-{pid}-{n}".
constexpr std::string_view kTempPrefix = ".vl-tmp-";

// With tag "1a2b3c4d", process 4711 and n 3 the name is ".vl-tmp-1a2b3c4d-4711-3". `own_temp_pid`
// takes it apart again, so a change of the format belongs in both.
std::string temp_name(unsigned n) {
    return fmt::format("{}{}-{}-{}", kTempPrefix, machine_tag(), ::getpid(), n);
}

// The process a temporary name of this machine names; none for any other
// name (another machine's included).
std::optional<pid_t> own_temp_pid(std::string_view name) {
    if (!name.starts_with(kTempPrefix)) return std::nullopt;
    name.remove_prefix(kTempPrefix.size());
    const std::string& tag = machine_tag();
    // The "-" after the tag is required, so a longer tag that merely begins with ours does not
    // match.
    if (!name.starts_with(tag) || name.size() <= tag.size() || name[tag.size()] != '-')
        return std::nullopt;
    name.remove_prefix(tag.size() + 1);
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    // The number must fill everything up to the dash and fit a pid_t. Zero is refused because kill
    // would take it as our own process group rather than one process.
    if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
    for (char c : name.substr(dash + 1))
        if (c < '0' || c > '9') return std::nullopt;
    return pid;
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists but
// belongs to someone else. A process number in use again counts as running, so the old file stays
// for a later cleanup.
bool process_runs(pid_t pid) {
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

std::atomic<bool> keep_by_link{false};

// Renames `from` to `to` unless `to` is taken (by anything, a link or a
// folder too): renameat2 without replacing; on a file system without that
// flag, a hard link at the new name (which refuses a taken name as well),
// then the old name removed; on one without hard links either, the name
// checked just before a plain rename. 0, or -1 with errno, EEXIST for a
// taken name.
int rename_keeping(int from_dir, const char* from, int to_dir, const char* to) {
    if (!keep_by_link.load(std::memory_order_relaxed)) {
        if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
        // These three codes say that the flag or the call is not supported here. Anything else,
        // EEXIST included, is the real outcome and goes to the caller.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    }
    if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
        // The file has its new name; an old name that stays is only a
        // second name of it.
        ::unlinkat(from_dir, from, 0);
        return 0;
    }
    // EPERM is also what linking a folder gives, so folders reach the check below even on file
    // systems that have hard links.
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    // Only a definite "no such name" allows the rename; when the lookup fails for another reason,
    // whether the name is free is unknown.
    if (errno != ENOENT) return -1;
    return ::renameat(from_dir, from, to_dir, to);
}

int rename_as(BeneathRoot::Existing existing, int from_dir, const char* from, int to_dir,
              const char* to) {
    return existing == BeneathRoot::Existing::Keep ? rename_keeping(from_dir, from, to_dir, to)
                                                   : ::renameat(from_dir, from, to_dir, to);
}

// The name of the folder's handle, when the folder itself is the parent.
Fd open_parent(int root_fd, std::string_view parent) {
    // An empty path cannot be opened below a folder (ENOENT), so the root is duplicated instead.
    // The result is a descriptor of its own either way, and closing it leaves the root open.
    return Fd(parent.empty() ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)
                             : open_beneath(root_fd, parent, O_RDONLY | O_DIRECTORY));
}

}  // namespace

// Worked out once, on the first call, and kept for the life of the process; the initialization of
// a local static is thread-safe. The id is hashed, so names in a shared folder show eight digits
// of the hash and not the id itself.
const std::string& machine_tag() {
    static const std::string tag = [] {
        std::string id;
        for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
            std::ifstream in(file);
            if (in >> id && !id.empty()) break;
            id.clear();
        }
        if (id.empty()) {
            // The buffer is zeroed and one byte is held back, so a host name cut to fit still ends
            // in a zero byte.
            char host[256] = {};
            if (::gethostname(host, sizeof host - 1) == 0) id = host;
        }
        return vl_core::sha256_hex("velmora machine " + id).substr(0, 8);
    }();
    return tag;
}

void set_beneath_walk_only(bool on) {
    walk_only.store(on, std::memory_order_relaxed);
}

void set_keep_by_link_only(bool on) {
    keep_by_link.store(on, std::memory_order_relaxed);
}

// Compares with EEXIST, which both the no-replace rename and the hard link give for a taken name,
// and which `rename_keeping` sets itself in its last fallback.
bool is_name_taken(const AppError& error) {
    return error.io_code() && *error.io_code() == std::errc::file_exists;
}

Result<BeneathRoot> BeneathRoot::open(const std::filesystem::path& root, NewEntries new_entries) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_error());
    return BeneathRoot(fd, root, new_entries);
}

// The moved-from object is left with -1, which its destructor skips; otherwise the descriptor
// would be closed twice.
BeneathRoot::BeneathRoot(BeneathRoot&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      new_entries_(other.new_entries_) {}

// The mode is what the kernel is asked for; the process's umask still takes bits away, so 0666
// under umask 022 becomes 0644.
mode_t BeneathRoot::file_mode() const {
    return new_entries_ == NewEntries::Private ? kPrivateFileMode : 0666;
}

mode_t BeneathRoot::folder_mode() const {
    return new_entries_ == NewEntries::Private ? kPrivateFolderMode : 0777;
}

BeneathRoot::~BeneathRoot() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> BeneathRoot::create_dirs(std::string_view rel_dir) const {
    Fd current(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!current.ok()) return fail(errno_error());
    for (const std::string& part : components(rel_dir)) {
        // EEXIST is no proof of a folder: a file or a link may have the name. The open that
        // follows decides, and it also refuses "..", for which mkdirat reports EEXIST too. Folders
        // made before a failure stay.
        if (::mkdirat(current.get(), part.c_str(), folder_mode()) != 0 && errno != EEXIST)
            return fail(errno_error());
        Fd next(open_beneath(current.get(), part, O_RDONLY | O_DIRECTORY));
        if (!next.ok()) return fail(errno_error());
        current = std::move(next);
    }
    return {};
}

Result<std::optional<std::string>> BeneathRoot::read(std::string_view rel_path) const {
    return read_checked(rel_path, std::nullopt, std::nullopt);
}

Result<std::optional<std::string>> BeneathRoot::read_if_size(std::string_view rel_path,
                                                             std::uint64_t size) const {
    return read_checked(rel_path, size, std::nullopt);
}

Result<std::optional<std::string>> BeneathRoot::read_at_most(std::string_view rel_path,
                                                             std::uint64_t max_bytes) const {
    return read_checked(rel_path, std::nullopt, max_bytes);
}

Result<std::optional<std::string>> BeneathRoot::read_checked(
    std::string_view rel_path, std::optional<std::uint64_t> size,
    std::optional<std::uint64_t> max_bytes) const {
    // Non-blocking so a pipe at the name cannot hold the read; it is then
    // refused as no regular file.
    Fd fd(open_beneath(fd_, rel_path, O_RDONLY | O_NONBLOCK));
    if (!fd.ok()) {
        // A missing folder on the way gives ENOENT as well and so also counts as no file. A plain
        // file where a folder should be gives ENOTDIR and is an error.
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(errno_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_error());
    if (!S_ISREG(st.st_mode))
        return fail(AppError::io_text(
            fmt::format("不是普通文件: {}", (path_ / std::string(rel_path)).string())));
    // The two bounds answer differently. For a file of 12 bytes, `size` 10 gives none, as an
    // ordinary outcome, while `max_bytes` 10 fails with EFBIG. Both are checked on the open
    // descriptor, so they concern the very file that is read.
    if (size && static_cast<std::uint64_t>(st.st_size) != *size)
        return std::optional<std::string>{};
    if (max_bytes && static_cast<std::uint64_t>(st.st_size) > *max_bytes)
        return fail(AppError::io_errno(EFBIG));
    // What is read stops at the size the file had when it was opened, so a
    // file that grows meanwhile costs nothing past it; a small file is one
    // read into its own buffer.
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error());
        }
        // The file became shorter after fstat; the resize below cuts off the zero bytes that were
        // never filled.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return std::optional<std::string>{std::move(bytes)};
}

Result<void> BeneathRoot::move_into(const std::filesystem::path& from, std::string_view rel_path,
                                    Flush flush, Existing existing) const {
    auto [parent, name] = split_parent(rel_path);
    // None of these can be the target of a rename: they are no name at all, the folder itself or
    // its parent.
    if (name.empty() || name == "." || name == "..") return fail(AppError::io_errno(EINVAL));
    Fd dir = open_parent(fd_, parent);
    if (!dir.ok()) return fail(errno_error());
    const std::string target(name);
    if (flush == Flush::NowIfReplacing) {
        struct stat st {};
        const bool replacing = ::fstatat(dir.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        // From here on `flush` is Now or Later. A link or a folder at the name counts as replacing
        // too, since the lookup does not follow it.
        flush = replacing ? Flush::Now : Flush::Later;
    }
    // The contents must be on disk before the name points to them; in the other order a crash
    // could leave the new name on an incomplete file.
    if (flush == Flush::Now) {
        Fd file(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.ok() || ::fsync(file.get()) != 0) return fail(errno_error());
    }
    if (rename_as(existing, AT_FDCWD, from.c_str(), dir.get(), target.c_str()) != 0)
        return fail(errno_error());
    // Flushing the folder makes the rename itself last. Its result is not reported, because the
    // move has already happened and an error would suggest the old state.
    if (flush == Flush::Now) ::fsync(dir.get());
    return {};
}

Result<void> BeneathRoot::replace(std::string_view rel_path, std::string_view bytes,
                                  Flush flush) const {
    // Shared by all threads and all roots of the process, so two concurrent calls never pick the
    // same temporary name.
    static std::atomic<unsigned> counter{0};
    auto [parent, name] = split_parent(rel_path);
    if (name.empty() || name == "." || name == "..") return fail(AppError::io_errno(EINVAL));
    Fd dir = open_parent(fd_, parent);
    if (!dir.ok()) return fail(errno_error());
    const std::string target(name);
    if (flush == Flush::NowIfReplacing) {
        struct stat st {};
        const bool replacing = ::fstatat(dir.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        flush = replacing ? Flush::Now : Flush::Later;
    }

    // A short name of its own, so a long target name cannot make the
    // temporary one too long.
    std::string temp;
    Fd out;
    // O_EXCL refuses a name left by an earlier process that had the same number; the next count is
    // then tried, up to eight times. Other errors would not change with the name and end the loop.
    for (int attempt = 0; attempt < 8 && !out.ok(); ++attempt) {
        temp = temp_name(counter.fetch_add(1));
        out = Fd(::openat(dir.get(), temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode()));
        if (!out.ok() && errno != EEXIST) break;
    }
    if (!out.ok()) return fail(errno_error());
    // The error code comes in by value, so closing and unlinking cannot overwrite the one that
    // gets reported.
    auto discard = [&](int err) {
        out.reset();
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return fail(AppError::io_errno(err));
    };
    // A failed write that leaves `errno` at zero is reported as EIO, so the error never carries
    // the code for success.
    if (!write_all_hooked(out.get(), path_ / rel_path, bytes)) return discard(errno ? errno : EIO);
    if (flush == Flush::Now && ::fsync(out.get()) != 0) return discard(errno);
    out.reset();
    // Both names are in the same folder and hence on one file system, which lets the rename swap
    // them in one step. A folder at the target makes it fail, and the temporary file is removed.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), target.c_str()) != 0) return discard(errno);
    if (flush == Flush::Now) ::fsync(dir.get());
    return {};
}

// syncfs covers the whole file system that holds the root, including what other programs wrote
// there, so one call after many Flush::Later writes is cheaper than one for each.
Result<void> BeneathRoot::flush_all() const {
    if (::syncfs(fd_) != 0) return fail(errno_error());
    return {};
}

Result<BeneathRoot> BeneathRoot::open_dir(std::string_view rel_dir) const {
    Fd fd(open_beneath(fd_, rel_dir, O_RDONLY | O_DIRECTORY));
    if (!fd.ok()) return fail(errno_error());
    // The new root takes over the descriptor and keeps the same modes for new entries. The joined
    // path is for messages and `path()`; lookups go through the descriptor.
    return BeneathRoot(fd.release(), path_ / std::filesystem::path(std::string(rel_dir)),
                       new_entries_);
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
                    file_mode()));
    if (!out.ok()) return fail(errno_error());
    Result<void> written = write(out.get());
    // Some file systems report a failed write only on close, so its result counts. The descriptor
    // is released first and cannot be closed a second time by `out`; `write` must leave it open.
    if (written && ::close(out.release()) != 0) written = fail(errno_error());
    if (!written) {
        out.reset();
        ::unlinkat(dir.get(), file.c_str(), 0);
    }
    return written;
}

namespace {

// The folder that holds `rel_path` below `root_fd`, and the last name.
std::expected<std::pair<Fd, std::string>, int> parent_of(int root_fd, std::string_view rel_path) {
    auto [parent, name] = split_parent(rel_path);
    if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
    Fd dir = open_parent(root_fd, parent);
    if (!dir.ok()) return std::unexpected(errno);
    return std::pair<Fd, std::string>{std::move(dir), std::string(name)};
}

}  // namespace

// `other` is looked up as an ordinary path, links followed. Equal device numbers are the
// precondition for `move_into` and `move_to`, since a rename across file systems fails with EXDEV.
Result<bool> BeneathRoot::same_file_system(const std::filesystem::path& other) const {
    struct stat ours {
    }, theirs{};
    if (::fstat(fd_, &ours) != 0 || ::stat(other.c_str(), &theirs) != 0) return fail(errno_error());
    return ours.st_dev == theirs.st_dev;
}

// Each side is resolved below its own root before anything is renamed, so a bad target leaves the
// source untouched. Nothing is flushed here; `flush_all` does that where the move must survive a
// crash.
Result<void> BeneathRoot::move_to(std::string_view rel_path, const BeneathRoot& to,
                                  std::string_view to_rel, Existing existing) const {
    auto source = parent_of(fd_, rel_path);
    if (!source) return fail(AppError::io_errno(source.error()));
    auto target = parent_of(to.fd_, to_rel);
    if (!target) return fail(AppError::io_errno(target.error()));
    if (rename_as(existing, source->first.get(), source->second.c_str(), target->first.get(),
                  target->second.c_str()) != 0)
        return fail(errno_error());
    return {};
}

Result<BeneathRoot::Entry> BeneathRoot::stat(std::string_view rel_path) const {
    auto [parent, name] = split_parent(rel_path);
    // The empty path names the root itself, which was opened as a folder.
    if (name.empty()) return Entry{Entry::Type::Folder, 0};
    Fd dir = open_parent(fd_, parent);
    if (!dir.ok()) {
        // The parent could not be opened. ELOOP means that a link stands on the way; ENOENT and
        // ENOTDIR mean that nothing can exist at the path.
        if (errno == ELOOP) return Entry{Entry::Type::Link, 0};
        if (errno == ENOENT || errno == ENOTDIR) return Entry{};
        return fail(errno_error());
    }
    const std::string last(name);
    struct stat st {};
    if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Entry{};
        return fail(errno_error());
    }
    if (S_ISLNK(st.st_mode)) return Entry{Entry::Type::Link, 0};
    if (S_ISDIR(st.st_mode)) return Entry{Entry::Type::Folder, 0};
    if (!S_ISREG(st.st_mode)) return Entry{Entry::Type::Other, 0};
    return Entry{Entry::Type::File, static_cast<std::uint64_t>(st.st_size)};
}

Result<void> BeneathRoot::remove_file(std::string_view rel_path) const {
    auto [parent, name] = split_parent(rel_path);
    if (name.empty() || name == "." || name == "..") return fail(AppError::io_errno(EISDIR));
    Fd dir = open_parent(fd_, parent);
    if (!dir.ok()) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return fail(errno_error());
    }
    const std::string last(name);
    struct stat st {};
    if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Result<void>{} : fail(errno_error());
    if (S_ISLNK(st.st_mode)) return fail(AppError::io_errno(ELOOP));
    if (S_ISDIR(st.st_mode)) return fail(AppError::io_errno(EISDIR));
    // The name may vanish between the lookup and the removal; that is the state the caller wanted,
    // so ENOENT counts as success.
    if (::unlinkat(dir.get(), last.c_str(), 0) != 0 && errno != ENOENT) return fail(errno_error());
    return {};
}

Result<std::size_t> BeneathRoot::remove_leftovers(
    std::string_view rel_dir, const std::function<bool(std::string_view)>& older_form) const {
    constexpr std::time_t kOlderFormAge = 60 * 60;
    Fd dir(rel_dir.empty() ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0)
                           : open_beneath(fd_, rel_dir, O_RDONLY | O_DIRECTORY));
    if (!dir.ok()) {
        if (errno == ENOENT || errno == ENOTDIR) return std::size_t{0};
        return fail(errno_error());
    }
    // The listing reads through a handle of its own; removals go through
    // `dir`, which stays valid while the stream walks.
    DIR* stream = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!stream) return fail(errno_error());
    const std::time_t now = std::time(nullptr);
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        bool leftover = false;
        if (auto pid = own_temp_pid(name)) {
            // For a name of this machine the process alone decides, whatever the file's age: a
            // slow write that still runs is left alone, and a dead one is cleaned up at once.
            leftover = !process_runs(*pid);
        } else if (older_form && older_form(name)) {
            struct stat st {};
            // Seconds since the last change of the contents: 3599 keeps the file, 3600 lets it go.
            // A file whose data cannot be looked up is kept.
            leftover = ::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       now - st.st_mtime >= kOlderFormAge;
        }
        if (!leftover) continue;
        struct stat st {};
        // Only plain files: a folder or a link of that name is no leftover.
        if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // Only successful removals are counted; one that fails is passed over, and the rest of the
        // folder is still cleaned.
        if (::unlinkat(dir.get(), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(stream);
    return removed;
}

}  // namespace velmora::util
