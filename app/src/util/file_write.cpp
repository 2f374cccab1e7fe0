#include "util/file_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/hash.h"

namespace velmora::util {

namespace fs = std::filesystem;

namespace {

AppError io_error(const fs::path& path, int err) {
    return AppError::io_text(fmt::format("{}: {}", path.string(), std::strerror(err)));
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    auto bytes = read_file_at_most(path, std::numeric_limits<std::uint64_t>::max());
    if (!bytes) return fail(bytes.error());
    return std::move(**bytes);
}

Result<std::optional<std::string>> read_file_at_most(const fs::path& path, std::uint64_t limit) {
    // Not blocking on open: the name may have been swapped for a pipe since
    // the caller looked at it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(io_error(path, errno));
    auto done = [fd](auto result) {
        ::close(fd);
        return result;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return done(fail(io_error(path, errno)));
    if (!S_ISREG(st.st_mode))
        return done(fail(io_error(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return done(Result<std::optional<std::string>>(std::optional<std::string>()));
    // Read straight into the string, one byte more than the size: a file
    // that grew since fstat shows it, and the string grows (up to just past
    // the limit) only then.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > limit)
                return done(Result<std::optional<std::string>>(std::optional<std::string>()));
            std::uint64_t grown = std::max<std::uint64_t>(used * 2, 64 * 1024);
            if (limit < grown) grown = limit + 1;
            bytes.resize(static_cast<std::size_t>(grown));
        }
        ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done(fail(io_error(path, errno)));
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) return done(Result<std::optional<std::string>>(std::optional<std::string>()));
    bytes.resize(used);
    return done(Result<std::optional<std::string>>(std::move(bytes)));
}

namespace {

std::mutex fault_mutex;
WriteFaultHook fault_hook;  // guarded by fault_mutex

// Writes all bytes; false with errno set on failure, the fault hook's
// included.
// What the fault hook answers for `file`: 0, or the errno to fail with.
int fault_for(const fs::path& file) {
    std::lock_guard lock(fault_mutex);
    return fault_hook ? fault_hook(file) : 0;
}

bool write_bytes(int fd, const fs::path& file, std::string_view bytes) {
    const auto half = bytes.size() / 2;
    if (!util::write_all(fd, bytes.substr(0, half))) return false;
    if (int err = fault_for(file)) {
        errno = err;
        return false;
    }
    return util::write_all(fd, bytes.substr(half));
}

// How a replacement failed: the errno, and whether it was the temporary
// file that could not be made (nothing was written then).
struct ReplaceFailure {
    int err = 0;
    bool making_temp = false;
};

// Writes, syncs and renames `tmp` over `path`; `flags` say how `tmp` is
// created, `create_mode` the permissions it is created with (under the
// umask), `mode` (when given) the permissions it gets regardless.
std::optional<ReplaceFailure> replace_through(const fs::path& path, const fs::path& tmp, int flags,
                                              std::string_view bytes, std::optional<mode_t> mode,
                                              bool flush, mode_t create_mode = 0644) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, create_mode);
    if (fd < 0) return ReplaceFailure{errno, true};
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return ReplaceFailure{err};
    };
    if (mode && ::fchmod(fd, *mode) != 0) return abandon(errno);
    if (!write_bytes(fd, path, bytes)) return abandon(errno);
    if (flush && ::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return ReplaceFailure{err};
    }
    // rename replaces an existing `path` atomically; removing it first would
    // leave a moment with no file at all.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return ReplaceFailure{err};
    }
    if (flush) sync_folder(path.parent_path());
    return std::nullopt;
}

// `who` says the mode a new file is made with when `mode` is not given.
Result<void> replace_via(const fs::path& path, const fs::path& tmp, int flags,
                         std::string_view bytes, std::optional<mode_t> mode = std::nullopt,
                         bool flush = true, NewFile who = NewFile::Private) {
    const mode_t created = who == NewFile::Private ? kPrivateFileMode : 0644;
    // A temporary file an interrupted write left (a fixed name, opened
    // without O_EXCL) keeps the mode it was made with.
    if (!mode && who == NewFile::Private && !(flags & O_EXCL)) mode = kPrivateFileMode;
    if (auto failed = replace_through(path, tmp, flags, bytes, mode, flush, created))
        return fail(io_error(failed->making_temp ? tmp : path, failed->err));
    return {};
}

}  // namespace

fs::path unique_temp_sibling(const fs::path& path) {
    fs::path tmp = path;
    tmp += fmt::format(".{}.tmp", vl_core::new_uuid_v4().substr(0, 8));
    return tmp;
}

Result<void> replace_file(const fs::path& path, std::string_view bytes, NewFile who) {
    return replace_via(path, unique_temp_sibling(path), O_EXCL, bytes, std::nullopt, true, who);
}

Result<void> replace_file_unflushed(const fs::path& path, std::string_view bytes) {
    return replace_via(path, unique_temp_sibling(path), O_EXCL, bytes, std::nullopt, false);
}

Result<void> flush_filesystem(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(io_error(path, errno));
    const int rc = ::syncfs(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return fail(io_error(path, err));
    return {};
}

std::expected<std::uint64_t, int> copy_bytes(int in, off_t in_offset, int out, off_t out_offset,
                                             std::uint64_t limit) {
    std::uint64_t copied = 0;
    bool kernel = true;
    while (kernel && copied < limit) {
        loff_t from = in_offset + static_cast<off_t>(copied);
        loff_t to = out_offset + static_cast<off_t>(copied);
        const auto chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, 64u << 20));
        const ssize_t n = ::copy_file_range(in, &from, out, &to, chunk, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return copied;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
            errno != EPERM)
            return std::unexpected(errno);
        kernel = false;
    }
    if (kernel) return copied;
    std::vector<char> buffer(std::size_t{1} << 20);
    while (copied < limit) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, buffer.size()));
        const ssize_t n = ::pread(in, buffer.data(), want, in_offset + static_cast<off_t>(copied));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        if (int err =
                util::pwrite_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                                 out_offset + static_cast<off_t>(copied)))
            return std::unexpected(err);
        copied += static_cast<std::uint64_t>(n);
    }
    return copied;
}

int copy_descriptor(int in, int out) {
    auto copied = copy_bytes(in, 0, out, 0, std::numeric_limits<std::uint64_t>::max());
    return copied ? 0 : copied.error();
}

bool copy_file_shared(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    auto failed = [&ec](int err) {
        ec = std::error_code(err, std::generic_category());
        return false;
    };
    // Not blocking on open: the name may stand for a pipe by now.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return failed(errno);
    struct stat st {};
    int not_copied = 0;
    if (::fstat(in, &st) != 0) {
        not_copied = errno;
    } else if (!S_ISREG(st.st_mode)) {
        not_copied = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (struct stat there{}; ::stat(to.c_str(), &there) == 0 && there.st_dev == st.st_dev &&
                                    there.st_ino == st.st_ino) {
        // A copy onto the file itself would empty it before a byte is read.
        not_copied = EEXIST;
    }
    if (not_copied != 0) {
        ::close(in);
        return failed(not_copied);
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return failed(err);
    }
    int err = copy_descriptor(in, out);
    ::close(in);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err != 0) return failed(err);
    return true;
}

bool write_all_hooked(int fd, const fs::path& file, std::string_view bytes) {
    return write_bytes(fd, file, bytes);
}

int pwrite_all_hooked(int fd, const fs::path& file, std::string_view bytes, off_t offset) {
    const auto half = bytes.size() / 2;
    if (int err = util::pwrite_all(fd, bytes.substr(0, half), offset)) return err;
    if (int err = fault_for(file)) return err;
    return util::pwrite_all(fd, bytes.substr(half), offset + static_cast<off_t>(half));
}

void set_write_fault_hook(WriteFaultHook hook) {
    std::lock_guard lock(fault_mutex);
    fault_hook = std::move(hook);
}

Result<void> replace_file_through(const fs::path& path, const fs::path& temp,
                                  std::string_view bytes) {
    return replace_via(path, temp, O_TRUNC, bytes);
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(AppError::io_errno(errno));
    if (!write_bytes(fd, path, bytes)) {
        int err = errno;
        ::close(fd);
        return fail(AppError::io_errno(err));
    }
    if (::close(fd) != 0) return fail(AppError::io_errno(errno));
    return {};
}

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace velmora::util
