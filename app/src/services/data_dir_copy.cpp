/*
 * Copies files and folder trees for a data-directory migration and measures their size.
 * copy_dir_recursive starts a walk, copy_tree descends through it, and each file goes through
 * copy_file_with_progress to copy_from_reader, which fills a temporary file and renames it onto
 * the target once its length is right. A file already at the target is left alone if same_bytes
 * finds it equal and set aside otherwise, so a repeated run passes over what is finished. One
 * CopyCounter runs through all the calls and carries the progress. The first error ends the copy,
 * and what was copied before it stays.
 */
#include "services/data_dir_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "services/data_dir_migration.h"
#include "util/file_write.h"
#include "util/local_time.h"
#include "util/posix.h"
#include "util/private_files.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::data_dir {

namespace fs = std::filesystem;
namespace log = vl_core::log;

namespace {

// Owns one descriptor, with -1 for none. Copying is barred because two owners would close the same
// number twice, and by the second time it might belong to another file.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the close's own failure (some file systems only
    // report a failed write there).
    int close_checked() {
        // The descriptor must be open. It is forgotten even when close fails, since Linux has
        // released the number by then and the destructor must not close it again.
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

AppError io_at(int err) {
    return AppError(std::error_code(err, std::system_category()));
}

// Repeats a read that a signal interrupted. The result may be shorter than `size`, and 0 means the
// end of the file.
std::expected<std::size_t, int> read_some(int fd, void* buffer, std::size_t size) {
    while (true) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// Reads exactly `size` bytes; a file that ends early is an error.
int read_exact(int fd, char* data, std::size_t size) {
    // A read may deliver less than was asked, so the pointer and the remaining size move on until
    // nothing is left. An early end becomes EIO because read itself reports no error for it.
    while (size > 0) {
        auto n = read_some(fd, data, size);
        if (!n) return n.error();
        if (*n == 0) return EIO;
        data += *n;
        size -= *n;
    }
    return 0;
}

std::optional<std::uint64_t> file_length(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

std::string name_text(const fs::path& path) {
    return display_path(path.filename());
}

// A folder's identity. Links (and bind mounts) can reach one folder under
// many names, so a walk recognises the folders it is inside by these.
struct FolderId {
    // Inode numbers are unique only within one device, so both values are needed.
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

// The folders a walk is inside, from its root down to the current one.
using WalkPath = std::vector<FolderId>;

std::optional<FolderId> folder_id(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a link gets the identity of the folder it leads to; lstat would give
    // the link's own and loops would go unseen.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

// Puts a folder on the walk's path for as long as the walk is inside it.
class OnWalk {
  public:
    // Whether an id was pushed is remembered, so that a folder without an identity does not pop
    // its parent's entry. The guards must end in reverse order of their creation, as nested local
    // variables do.
    OnWalk(WalkPath& walk, std::optional<FolderId> id) : walk_(walk), pushed_(id.has_value()) {
        if (id) walk_.push_back(*id);
    }
    ~OnWalk() {
        if (pushed_) walk_.pop_back();
    }
    OnWalk(const OnWalk&) = delete;
    OnWalk& operator=(const OnWalk&) = delete;

  private:
    WalkPath& walk_;
    bool pushed_;
};

// True when the folder `entry` leads to is one the walk is already inside:
// a link to one of its own parents, which would be entered again and again.
// Such an entry is logged and skipped.
bool loops_back(const fs::path& entry, const std::optional<FolderId>& id, const WalkPath& walk) {
    // Only the folders above the current one are searched. A folder reached twice side by side,
    // say as "a" and through a link "b" to it, is no loop and is visited both times.
    if (!id || std::find(walk.begin(), walk.end(), *id) == walk.end()) return false;
    log::warn(kLogTarget, "[migration] 跳过指向上层目录的链接（否则会无限循环）: {}",
              display_path(entry));
    return true;
}

Result<std::uint64_t> dir_size_walk(const fs::path& folder, WalkPath& walk) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(AppError(ec));
    std::uint64_t total = 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(AppError(ec));
        const fs::path& p = it->path();
        std::error_code st_ec;
        // Follows links, so the contents of a linked folder count towards the total, just as
        // copy_tree copies them.
        if (fs::is_directory(p, st_ec)) {
            const auto id = folder_id(p);
            if (loops_back(p, id, walk)) continue;
            OnWalk inside(walk, id);
            total += TRY(dir_size_walk(p, walk));
        } else if (auto len = file_length(p)) {
            total += *len;
        } else {
            // For entries without a usable file size, such as a link that leads nowhere, the
            // entry's own size is taken. If even that fails, it adds nothing.
            struct stat st {};
            if (::lstat(p.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    // A failed increment turns the iterator into the end iterator, so a broken walk leaves the
    // loop just like a complete one. Without this check a partial total would pass as the full
    // size.
    if (ec) return fail(AppError(ec));
    return total;
}

// True when both files hold the same bytes (their lengths are known equal).
Result<bool> same_content(const fs::path& a, const fs::path& b) {
    Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    if (fa.get() < 0) return fail(io_at(errno));
    struct stat st {};
    if (::fstat(fa.get(), &st) != 0) return fail(io_at(errno));
    // The reader holds only the number, so `fa` must stay open until same_bytes returns. It can
    // ignore the offset because same_bytes reads strictly forwards.
    const int fd = fa.get();
    SourceReader reader = [fd](void* buffer, std::size_t size,
                               std::uint64_t) -> std::expected<std::size_t, int> {
        return read_some(fd, buffer, size);
    };
    return same_bytes(reader, static_cast<std::uint64_t>(st.st_size), b);
}

}  // namespace

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    // += appends to the name itself, where / would add a child: "app.db" with "-1" becomes
    // "app.db-1".
    out += std::string(suffix);
    return out;
}

fs::path unique_path(const fs::path& path) {
    if (!util::entry_exists(path)) return path;
    // With "x" and "x-1" taken the result is "x-2". The name is only looked up, not reserved, so
    // it should be used at once.
    for (std::uint64_t n = 1;; ++n) {
        fs::path candidate = path_with_suffix(path, fmt::format("-{}", n));
        if (!util::entry_exists(candidate)) return candidate;
    }
}

std::string archive_timestamp() {
    // Exact to the second only, so two calls can give the same text; copy_tree passes the
    // resulting name through unique_path for that reason.
    return util::local_time_text("%Y%m%d-%H%M%S");
}

Result<std::uint64_t> dir_size(const fs::path& folder) {
    WalkPath walk;
    // The top folder goes on the walk as well, otherwise a link back to it would be followed one
    // round before being noticed.
    OnWalk inside(walk, folder_id(folder));
    return dir_size_walk(folder, walk);
}

Result<bool> same_bytes(const SourceReader& reader, std::uint64_t size, const fs::path& file) {
    std::error_code ec;
    const auto length = fs::file_size(file, ec);
    if (ec) return fail(AppError(ec));
    // Different lengths settle the matter without opening the file.
    if (length != size) return false;
    Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(io_at(errno));
    std::vector<char> ours(kCopyBuffer), theirs(kCopyBuffer);
    // For size 0 the loop does not run and two empty files count as equal. The reader is asked for
    // no more than what remains of `size`.
    for (std::uint64_t offset = 0; offset < size;) {
        auto n = reader(
            ours.data(),
            static_cast<std::size_t>(std::min<std::uint64_t>(ours.size(), size - offset)), offset);
        if (!n) return fail(io_at(n.error()));
        if (*n == 0) return false;  // the source ended before its stated size
        // Reads as many bytes as the source just delivered, which keeps both sides in step even
        // after a short read. A failure here is an error, not a difference.
        if (int err = read_exact(in.get(), theirs.data(), *n); err != 0) return fail(io_at(err));
        if (std::memcmp(ours.data(), theirs.data(), *n) != 0) return false;
        offset += *n;
    }
    return true;
}

Result<void> copy_from_reader(const SourceReader& reader, std::uint64_t expected_size,
                              const fs::path& target, CopyCounter& counter,
                              std::string_view label) {
    std::error_code ec;
    if (target.has_parent_path()) {
        util::create_private_dirs(target.parent_path(), ec);
        if (ec) return fail(AppError(ec));
    }
    // Lies beside the target so that the rename below stays within one file system, where it
    // replaces the target in a single step.
    const fs::path temp = path_with_suffix(target, kMigratingSuffix);
    // Drops the temporary file and leaves the target as it was. The argument is built before the
    // body runs, so errno is read before the removal can change it.
    auto failed = [&](AppError error) -> Result<void> {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(std::move(error));
    };

    // A left-over file of an interrupted run is started again from empty.
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  util::kPrivateFileMode));
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, so truncating
    // cannot hit a file elsewhere.
    if (out.get() < 0) return failed(io_at(errno));

    std::vector<char> buffer(kCopyBuffer);
    std::uint64_t offset = 0;
    // Starts from the shared counter, so the distance to the next event is measured anew for each
    // file; one shorter than kProgressStep sends no event from here.
    std::uint64_t last_event = counter.done;
    while (true) {
        // The offset is passed for readers that address their source by position; those reading a
        // descriptor in order can ignore it.
        auto n = reader(buffer.data(), buffer.size(), offset);
        if (!n) return failed(io_at(n.error()));
        if (*n == 0) break;
        if (!util::write_all(out.get(), std::string_view(buffer.data(), *n)))
            return failed(io_at(errno));
        offset += *n;
        counter.done += *n;
        if (counter.done - last_event >= kProgressStep) {
            emit_migrate_progress(
                counter.events, {"copy_file", std::string(label), 0, 0, counter.done, counter.total,
                                 fmt::format("复制中 {}", label)});
            last_event = counter.done;
        }
    }
    ::fsync(out.get());  // a sync error shows in the size check or not at all
    // Closed before the size check and the rename, so a write error that shows up only now still
    // leaves the target untouched.
    if (int err = out.close_checked(); err != 0) return failed(io_at(err));

    auto actual = file_length(temp);
    if (!actual) return failed(io_at(errno != 0 ? errno : EIO));
    // expected_size was taken before the copying began, so a source that grew or shrank meanwhile
    // is caught: 100 bytes expected and 96 written is an error.
    if (*actual != expected_size) {
        return failed(AppError::custom(fmt::format(
            "复制 {} 后大小不一致（应为 {} 字节，实际 {} 字节）", label, expected_size, *actual)));
    }
    // The only step that changes the target: until here a reader sees the old file or none,
    // afterwards the complete new one.
    if (::rename(temp.c_str(), target.c_str()) != 0) return failed(io_at(errno));
    // A rename changes the folder, not the file, so the fsync of the file's contents does not
    // cover it.
    util::sync_folder(target.parent_path());
    return {};
}

Result<void> copy_file_with_progress(const fs::path& source, const fs::path& target,
                                     CopyCounter& counter, std::string_view label) {
    if (same_dir(source, target)) {
        log::warn(kLogTarget, "[migration] 跳过自我复制（源与目标是同一文件）: {}",
                  display_path(source));
        // The bytes count as done although nothing is copied, so that the progress can still reach
        // its total.
        if (auto len = file_length(source)) counter.done += *len;
        return {};
    }
    struct stat st {};
    // Follows links: for a link, the size and the contents are those of the file it leads to, and
    // the target becomes an ordinary file.
    if (::stat(source.c_str(), &st) != 0) return fail(io_at(errno));
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(io_at(errno));
    const int fd = in.get();
    SourceReader reader = [fd](void* buffer, std::size_t size,
                               std::uint64_t) -> std::expected<std::size_t, int> {
        return read_some(fd, buffer, size);
    };
    return copy_from_reader(reader, static_cast<std::uint64_t>(st.st_size), target, counter, label);
}

namespace {

// copy_dir_recursive below the top; `walk` holds the source folders and the
// target folders the copy is inside, so that a link back into either is not
// followed.
Result<void> copy_tree(const fs::path& source, const fs::path& target, CopyCounter& counter,
                       std::string_view label, WalkPath& walk) {
    if (same_dir(source, target)) {
        log::warn(kLogTarget, "[migration] 跳过自我复制（源与目标是同一目录）: {}",
                  display_path(source));
        return {};
    }
    std::error_code ec;
    util::create_private_dirs(target, ec);
    if (ec) return fail(AppError(ec));
    util::sync_folder(target.parent_path());
    // The target has to exist by now, or it would have no identity to put on the walk. This covers
    // a target inside the source: when /a is copied to /a/b, the listing of /a meets b, finds it
    // on the walk and skips it.
    OnWalk inside_target(walk, folder_id(target));
    fs::directory_iterator it(source, ec);
    if (ec) return fail(AppError(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(AppError(ec));
        const fs::path child = it->path();
        const fs::path child_target = target / child.filename();
        const std::string child_label = fmt::format("{}/{}", label, name_text(child));
        std::error_code st_ec;
        // Follows links, so a linked folder arrives at the target as a real folder with its
        // contents.
        if (fs::is_directory(child, st_ec)) {
            const auto id = folder_id(child);
            if (loops_back(child, id, walk)) continue;
            OnWalk inside(walk, id);
            TRY(copy_tree(child, child_target, counter, child_label, walk));
            continue;
        }
        if (!util::entry_exists(child_target)) {
            TRY(copy_file_with_progress(child, child_target, counter, child_label));
            continue;
        }
        std::error_code len_ec;
        auto source_len = fs::file_size(child, len_ec);
        if (len_ec) return fail(AppError(len_ec));
        auto target_len = fs::file_size(child_target, len_ec);
        if (len_ec) return fail(AppError(len_ec));
        // The lengths are compared first, so the contents are read only when they agree. An equal
        // file stays in place and its bytes still count as done.
        if (source_len == target_len && TRY(same_content(child, child_target))) {
            counter.done += source_len;
            continue;
        }
        fs::path archive = unique_path(
            path_with_suffix(child_target, std::string(kBeforeMigrateInfix) + archive_timestamp()));
        // The old file is moved out of the way before the copy starts. If the copy then fails, its
        // contents remain under the archive name and the target name is free.
        if (::rename(child_target.c_str(), archive.c_str()) != 0) return fail(io_at(errno));
        log::warn(kLogTarget, "[migration] 目标已有同名文件，已留档: {}", display_path(archive));
        TRY(copy_file_with_progress(child, child_target, counter, child_label));
    }
    // As in dir_size_walk, a failed increment ends the loop, and without this check an incomplete
    // copy would be reported as a success.
    if (ec) return fail(AppError(ec));
    return {};
}

}  // namespace

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target,
                                CopyCounter& counter, std::string_view label) {
    WalkPath walk;
    // Puts the source on the walk; copy_tree adds the target itself. The label grows on the way
    // down: "pdfs" becomes "pdfs/a/b.pdf" for a file two levels below.
    OnWalk inside(walk, folder_id(source));
    return copy_tree(source, target, counter, label, walk);
}

}  // namespace velmora::services::data_dir
