#include "util/user_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/app_home.h"
#include "util/file_write.h"
#include "util/posix.h"
#include "util/private_files.h"

namespace velmora::util {

namespace fs = std::filesystem;

namespace {

// ---- the record ------------------------------------------------------------
//
// One file per write in the records folder: a fixed header, the absolute
// path it is about, then (for a write over an existing file) the file's old
// bytes. "<dev>-<inode>.undo" for a write over the file with that identity,
// so that there is never more than one for a file and the next write of the
// file finds what an earlier one left; "new-<8 hex>" for the temporary name
// of a new file. The writer holds an exclusive flock on its record for as
// long as it runs, which is how a sweep tells a live write from a dead one.

constexpr char kMagic[8] = {'V', 'L', 'W', 'R', 'I', 'T', 'E', '1'};
constexpr std::uint32_t kVoid = 0;       // nothing to do: the target is as it should be
constexpr std::uint32_t kCommitted = 1;  // whole: the target may be changed now
constexpr std::uint32_t kUndo = 1;
constexpr std::uint32_t kNewFile = 2;
constexpr std::uint32_t kMaxPathBytes = 64 * 1024;

struct Header {
    char magic[8];
    std::uint32_t state;
    std::uint32_t kind;
    std::uint64_t dev;
    std::uint64_t ino;
    std::uint64_t old_size;
    timespec atime, mtime, ctime, btime;  // the old file's
    std::uint32_t has_btime;
    std::uint32_t path_bytes;
};
constexpr off_t kStateOffset = offsetof(Header, state);

// Who the file is and when it was last changed, as statx reports it.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t size = 0;
    timespec atime{}, mtime{}, ctime{};
    std::optional<timespec> btime;  // where the file system keeps it
};

timespec to_timespec(const statx_timestamp& t) {
    return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

std::optional<Identity> identify(int fd) {
    struct statx x {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &x) != 0)
        return std::nullopt;
    Identity id;
    id.dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    id.ino = static_cast<ino_t>(x.stx_ino);
    id.size = x.stx_size;
    id.atime = to_timespec(x.stx_atime);
    id.mtime = to_timespec(x.stx_mtime);
    id.ctime = to_timespec(x.stx_ctime);
    if (x.stx_mask & STATX_BTIME) id.btime = to_timespec(x.stx_btime);
    return id;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes the bytes of `value` at `offset`. 0 or the errno.
template <typename T>
int put(int fd, const T& value, off_t offset) {
    return pwrite_all(fd, std::string_view(reinterpret_cast<const char*>(&value), sizeof value),
                      offset);
}

int pread_all(int fd, void* data, std::size_t size, off_t offset) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // shorter than its header says
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

int fsync_folder(int dir) {
    return ::fsync(dir) == 0 ? 0 : errno;
}

// The records folder, made (0700) when `make` and missing; -1 with errno
// set when it cannot be opened.
int open_records_dir(bool make) {
    const fs::path dir = user_write_records_dir();
    if (make) {
        std::error_code ec;
        create_private_dirs(dir, ec);
        if (ec) {
            errno = ec.value();
            return -1;
        }
    }
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens (and with O_CREAT in `flags` makes) the record `name` and takes its
// lock, waiting for a writer of another process that holds it. A record a
// sweep removed between the open and the lock is made again.
int open_locked_record(int dir, const std::string& name, int flags) {
    for (;;) {
        int fd = ::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
        if (fd < 0) return -1;
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        ::close(fd);
    }
}

std::string undo_name(dev_t dev, ino_t ino) {
    return fmt::format("{:x}-{:x}.undo", static_cast<std::uint64_t>(dev),
                       static_cast<std::uint64_t>(ino));
}

struct Record {
    Header header{};
    std::string path;
    off_t data_offset = 0;
};

// The record open at `fd`, when it is whole.
std::optional<Record> read_record(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    Record r;
    if (static_cast<std::uint64_t>(st.st_size) < sizeof(Header) ||
        pread_all(fd, &r.header, sizeof(Header), 0) != 0 ||
        std::memcmp(r.header.magic, kMagic, sizeof kMagic) != 0 ||
        r.header.path_bytes > kMaxPathBytes)
        return std::nullopt;
    r.path.resize(r.header.path_bytes);
    if (pread_all(fd, r.path.data(), r.path.size(), sizeof(Header)) != 0) return std::nullopt;
    r.data_offset = static_cast<off_t>(sizeof(Header) + r.path.size());
    if (r.header.kind == kUndo &&
        static_cast<std::uint64_t>(st.st_size) != r.data_offset + r.header.old_size)
        return std::nullopt;
    return r;
}

int set_state(int record, std::uint32_t state) {
    if (int err = put(record, state, kStateOffset)) return err;
    return ::fdatasync(record) == 0 ? 0 : errno;
}

Header header_for(std::uint32_t kind, const std::string& path) {
    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.state = kVoid;
    h.kind = kind;
    h.path_bytes = static_cast<std::uint32_t>(path.size());
    return h;
}

// Writes the header and the path, then `old_size` bytes of `target` (when
// given), flushes them and marks the record whole. 0 or the errno.
int fill_record(int record, int dir, Header h, const std::string& path, int target) {
    if (path.size() > kMaxPathBytes) return ENAMETOOLONG;
    if (::ftruncate(record, 0) != 0) return errno;
    if (int err = put(record, h, 0)) return err;
    if (int err = pwrite_all(record, path, sizeof h)) return err;
    if (target >= 0) {
        auto copied =
            copy_bytes(target, 0, record, static_cast<off_t>(sizeof h + path.size()), h.old_size);
        if (!copied) return copied.error();
        // The file shrank meanwhile: what was there is what goes back.
        if (*copied != h.old_size) {
            h.old_size = *copied;
            if (int err = put(record, h, 0)) return err;
        }
    }
    if (::fdatasync(record) != 0) return errno;
    if (int err = set_state(record, kCommitted)) return err;
    return fsync_folder(dir);
}

// Puts the record's old bytes and times back into the file open at
// `target`. 0 or the errno.
int restore(int target, int record, const Record& r) {
    auto copied = copy_bytes(record, r.data_offset, target, 0, r.header.old_size);
    if (!copied) return copied.error();
    if (*copied != r.header.old_size) return EIO;
    if (::ftruncate(target, static_cast<off_t>(r.header.old_size)) != 0) return errno;
    // Back to the times it had, so that nothing (a write-back's check for an
    // outside change, say) takes the file as changed. Only the owner may set
    // them; another user's file keeps the time of the undo.
    const timespec times[2] = {r.header.atime, r.header.mtime};
    (void)::futimens(target, times);
    return ::fsync(target) == 0 ? 0 : errno;
}

enum class Outcome { Remove, Mended, Keep };

// What the undo record open at `record` asks for, now that its writer is
// gone; done as far as it can be.
Outcome finish_undo(int record) {
    auto r = read_record(record);
    // A record cut short, or voided: its file was not touched, or is done.
    if (!r || r->header.kind != kUndo || r->header.state != kCommitted) return Outcome::Remove;
    const Header& h = r->header;
    struct stat st {};
    if (::stat(r->path.c_str(), &st) != 0) {
        // Deleted, or on a disk that is not there now: the record waits
        // for the disk, but not for a file that its folder no longer holds.
        struct stat parent {};
        const fs::path folder = fs::path(r->path).parent_path();
        if (::stat(folder.c_str(), &parent) == 0 && parent.st_dev == h.dev) return Outcome::Remove;
        return Outcome::Keep;
    }
    if (st.st_dev != h.dev || st.st_ino != h.ino) return Outcome::Remove;  // replaced since
    Fd target(::open(r->path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!target.ok()) return Outcome::Keep;
    auto id = identify(target.get());
    if (!id || id->dev != h.dev || id->ino != h.ino) return Outcome::Remove;
    // Deleted and its inode number given to a new file at the same name.
    if (h.has_btime && id->btime && !same_time(h.btime, *id->btime)) return Outcome::Remove;
    // Nothing reached the file yet.
    if (same_time(h.ctime, id->ctime)) return Outcome::Remove;
    return restore(target.get(), record, *r) == 0 ? Outcome::Mended : Outcome::Keep;
}

// The temporary file of a new file's write.
Outcome finish_new(int record) {
    auto r = read_record(record);
    if (!r || r->header.kind != kNewFile || r->header.state != kCommitted) return Outcome::Remove;
    struct stat st {};
    if (::lstat(r->path.c_str(), &st) != 0) return Outcome::Remove;  // renamed into place
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Outcome::Remove;
    return ::unlink(r->path.c_str()) == 0 ? Outcome::Mended : Outcome::Keep;
}

// ---- the writes ------------------------------------------------------------

// The new content: bytes, or a regular file read from its start.
struct Content {
    std::string_view bytes;
    int source = -1;
    std::uint64_t size = 0;
    // The path of `source` when it is the program's own file, which a new
    // owner-only file may take as it is.
    const fs::path* movable = nullptr;
};

mode_t new_file_mode(UserFileMode mode) {
    switch (mode) {
        case UserFileMode::Everyone:
            return 0666;
        case UserFileMode::Shared:
            return 0644;
        case UserFileMode::OwnerOnly:
            break;
    }
    return kPrivateFileMode;
}

// Writes the content at the start of `fd`; the bytes written, or the errno.
std::expected<std::uint64_t, int> put_content(int fd, const fs::path& path, const Content& c) {
    if (c.source >= 0) return copy_bytes(c.source, 0, fd, 0, c.size);
    if (int err = pwrite_all_hooked(fd, path, c.bytes, 0)) return std::unexpected(err);
    return c.bytes.size();
}

// Takes the room the content needs before a byte of the file changes, so
// that a full disk refuses the write then. Past the end of the file the
// room is reserved without making the file longer. A file system that
// cannot reserve is written without.
int reserve(int fd, std::uint64_t size) {
    if (size == 0) return 0;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// Writes the content over the file open at `fd`, then flushes it. 0 or
// the errno.
int overwrite(int fd, const fs::path& path, const Content& c) {
    if (int err = reserve(fd, c.size)) return err;
    auto written = put_content(fd, path, c);
    if (!written) return written.error();
    if (::ftruncate(fd, static_cast<off_t>(*written)) != 0) return errno;
    return ::fsync(fd) == 0 ? 0 : errno;
}

std::string absolute_text(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).string();
}

// Over the existing regular file open at `fd` (for reading too when
// `readable`), guarded by an undo record.
int write_over(int fd, bool readable, const fs::path& path, const Content& c) {
    auto before = identify(fd);
    if (!before) return errno;
    Fd dir(open_records_dir(true));
    if (!dir.ok()) return errno;
    // The record's lock is also what keeps two writes of one file, which
    // would mix their bytes, one after the other: in this process too, as
    // each opens the record anew.
    const std::string name = undo_name(before->dev, before->ino);
    Fd record(open_locked_record(dir.get(), name, O_CREAT));
    if (!record.ok()) return errno;
    auto drop = [&](int err) {
        ::unlinkat(dir.get(), name.c_str(), 0);
        return err;
    };
    // What an earlier write of this file left: undone first, so that this
    // write starts from the old bytes and its own failure leaves them.
    struct stat rst {};
    if (::fstat(record.get(), &rst) == 0 && rst.st_size > 0) {
        if (finish_undo(record.get()) == Outcome::Keep) return EIO;
        before = identify(fd);
        if (!before) return drop(errno);
    }
    // Without read access there are no old bytes to keep.
    if (!readable) return drop(overwrite(fd, path, c));

    const std::string recorded_path = absolute_text(path);
    Header h = header_for(kUndo, recorded_path);
    h.dev = before->dev;
    h.ino = before->ino;
    h.old_size = before->size;
    h.atime = before->atime;
    h.mtime = before->mtime;
    h.ctime = before->ctime;
    if (before->btime) {
        h.has_btime = 1;
        h.btime = *before->btime;
    }
    if (int err = fill_record(record.get(), dir.get(), h, recorded_path, fd)) return drop(err);

    // From here on the file may change; the record has what it was.
    if (int err = overwrite(fd, path, c)) {
        auto r = read_record(record.get());
        // Put back at once; when even that fails, the record stays for the
        // next write or start.
        if (r && restore(fd, record.get(), *r) == 0) drop(0);
        return err;
    }
    // Done: the record is voided before it goes, so that no later sweep can
    // find it whole and undo this write.
    if (int err = set_state(record.get(), kVoid)) {
        // Whole again, whatever reached the record, so that a sweep puts
        // the old bytes back if this cannot.
        (void)put(record.get(), kCommitted, kStateOffset);
        if (auto r = read_record(record.get()); r && restore(fd, record.get(), *r) == 0) drop(0);
        return err;
    }
    return drop(0);
}

// Why a new file was not made in place: it exists by now.
constexpr int kExistsNow = -1;
// Why a file of the program's own was not moved into place: it must be
// copied (another file system, or one that cannot rename without replacing).
constexpr int kCopyInstead = -2;

// A new owner-only file that is the program's file `c.movable` itself: it
// gets its mode, reaches the disk and is renamed into place, never over a
// file that appeared meanwhile. Nothing needs recording: until the rename
// the file lies in the program's own folder, which its owner clears. 0, the
// errno, kExistsNow or kCopyInstead.
int move_into_place(const fs::path& path, const Content& c) {
    if (::fchmod(c.source, kPrivateFileMode) != 0 || ::fsync(c.source) != 0) return errno;
    if (::renameat2(AT_FDCWD, c.movable->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return kExistsNow;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS) return kCopyInstead;
        return errno;
    }
    sync_folder(path.parent_path());
    return 0;
}

// A new file: written under a temporary name beside it and renamed into
// place, the temporary name recorded first. 0, the errno, or kExistsNow.
int create_new(const fs::path& path, const Content& c, UserFileMode mode) {
    if (c.movable != nullptr && mode == UserFileMode::OwnerOnly) {
        const int moved = move_into_place(path, c);
        if (moved != kCopyInstead) return moved;
    }
    Fd dir(open_records_dir(true));
    if (!dir.ok()) return errno;
    // "<name>.<8 hex>.tmp" beside the file, recorded as "new-<8 hex>".
    fs::path temp;
    std::string name;
    Fd record;
    for (int tries = 0; tries < 16 && !record.ok(); ++tries) {
        temp = unique_temp_sibling(path);
        name = "new-" + temp.stem().extension().string().substr(1);
        record = Fd(open_locked_record(dir.get(), name, O_CREAT | O_EXCL));
        if (!record.ok() && errno != EEXIST) return errno;
    }
    if (!record.ok()) return EEXIST;
    auto drop = [&](int err) {
        ::unlinkat(dir.get(), name.c_str(), 0);
        return err;
    };
    const std::string recorded_path = absolute_text(temp);
    if (int err = fill_record(record.get(), dir.get(), header_for(kNewFile, recorded_path),
                              recorded_path, -1))
        return drop(err);

    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  new_file_mode(mode)));
    if (!out.ok()) return drop(errno);
    auto abandon = [&](int err) {
        out.close();
        ::unlink(temp.c_str());
        return drop(err);
    };
    if (mode == UserFileMode::OwnerOnly && ::fchmod(out.get(), kPrivateFileMode) != 0)
        return abandon(errno);
    auto written = put_content(out.get(), path, c);
    if (!written) return abandon(written.error());
    if (::fsync(out.get()) != 0) return abandon(errno);
    if (out.close() != 0) return abandon(errno);
    // Never over a file that appeared meanwhile: that one is written over
    // in place instead.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return abandon(kExistsNow);
        if (errno != EINVAL && errno != ENOSYS) return abandon(errno);
        if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
    }
    sync_folder(path.parent_path());
    return drop(0);
}

// The file that the chain of symbolic links at `path` ends at, each relative
// link taken from its own folder: where a new file is made for a link that
// leads nowhere yet. ELOOP for a chain of more than 40 links.
std::expected<fs::path, int> final_target(fs::path path) {
    for (int links = 0; links <= 40; ++links) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(ec.value());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::unexpected(ELOOP);
}

// A device or a pipe: opened and written as it is.
int write_as_is(const fs::path& path, const Content& c) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (!fd.ok()) return errno;
    auto written = put_content(fd.get(), path, c);
    if (!written) return written.error();
    if (fd.close() != 0 && errno != EINTR) return errno;
    return 0;
}

int write_user_file(const fs::path& path, const Content& c, UserFileMode mode) {
    finish_user_file_writes();
    // Twice at most: a file that appears or goes between the look and the
    // write is taken as it is then.
    for (int attempt = 0;; ++attempt) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            auto target = final_target(path);
            if (!target) return target.error();
            const int err = create_new(*target, c, mode);
            if (err == kExistsNow && attempt == 0) continue;
            return err == kExistsNow ? EEXIST : err;
        }
        if (!S_ISREG(st.st_mode)) return write_as_is(path, c);
        // The permissions of the file decide, as for any open for writing.
        bool readable = true;
        Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd.ok() && errno == EACCES) {
            readable = false;
            fd = Fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        }
        if (!fd.ok()) {
            if (errno == ENOENT && attempt == 0) continue;
            return errno;
        }
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) return errno;
        if (!S_ISREG(opened.st_mode)) {
            fd.close();
            return write_as_is(path, c);
        }
        // Closed to the others before the library reaches it.
        if (mode == UserFileMode::OwnerOnly && (opened.st_mode & 077) != 0 &&
            ::fchmod(fd.get(), opened.st_mode & 0700) != 0)
            return errno;
        return write_over(fd.get(), readable, path, c);
    }
}

// copy_user_file and move_user_file: `movable` when `from` may be taken.
bool write_from_file(const fs::path& from, const fs::path& to, std::error_code& ec,
                     UserFileMode mode, bool movable) {
    ec.clear();
    auto failed = [&ec](int err) {
        ec = std::error_code(err, std::generic_category());
        return false;
    };
    // Not blocking on open: the name may stand for a pipe by now.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.ok()) return failed(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    struct stat there {};
    if (::stat(to.c_str(), &there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino)
        return failed(EEXIST);
    Content c;
    c.source = in.get();
    c.size = static_cast<std::uint64_t>(st.st_size);
    if (movable) c.movable = &from;
    if (int err = write_user_file(to, c, mode)) return failed(err);
    // Copied rather than moved: the program's file goes now.
    struct stat left {};
    if (movable && ::lstat(from.c_str(), &left) == 0 && left.st_dev == st.st_dev &&
        left.st_ino == st.st_ino)
        ::unlink(from.c_str());
    return true;
}

}  // namespace

fs::path user_write_records_dir() {
    return app_home_dir() / "user-writes";
}

Result<void> replace_user_file(const fs::path& path, std::string_view bytes, UserFileMode mode) {
    Content c;
    c.bytes = bytes;
    c.size = bytes.size();
    if (int err = write_user_file(path, c, mode)) return fail(AppError::io_errno(err));
    return {};
}

bool copy_user_file(const fs::path& from, const fs::path& to, std::error_code& ec,
                    UserFileMode mode) {
    return write_from_file(from, to, ec, mode, false);
}

bool move_user_file(const fs::path& from, const fs::path& to, std::error_code& ec,
                    UserFileMode mode) {
    return write_from_file(from, to, ec, mode, true);
}

AppError user_file_error(const fs::path& path, const AppError& failure) {
    return AppError::io_text(fmt::format("{}: {}", path.string(), failure.message()));
}

std::uint64_t finish_user_file_writes() {
    Fd dir(open_records_dir(false));
    if (!dir.ok()) return 0;
    std::vector<std::string> names;
    {
        int copy = ::dup(dir.get());
        DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (listing == nullptr) {
            if (copy >= 0) ::close(copy);
            return 0;
        }
        while (dirent* entry = ::readdir(listing)) {
            std::string_view n(entry->d_name);
            if (n.ends_with(".undo") || n.starts_with("new-")) names.emplace_back(n);
        }
        ::closedir(listing);
    }
    std::uint64_t mended = 0;
    for (const std::string& name : names) {
        Fd record(::openat(dir.get(), name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!record.ok()) continue;
        if (::flock(record.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer runs
        struct stat st {};
        if (::fstat(record.get(), &st) != 0 || st.st_nlink == 0) continue;
        const Outcome outcome =
            name.ends_with(".undo") ? finish_undo(record.get()) : finish_new(record.get());
        if (outcome == Outcome::Keep) continue;
        ::unlinkat(dir.get(), name.c_str(), 0);
        if (outcome == Outcome::Mended) ++mended;
    }
    return mended;
}

}  // namespace velmora::util
