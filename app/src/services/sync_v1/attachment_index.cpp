// The attachment index of attachment_scan.h: reading and hashing the files
// the notes refer to, and the rows of note_attachments.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "services/sync_v1/attachment_scan.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::sync_v1::attachment_scan {

namespace fs = std::filesystem;
using vl_core::sql::Statement;

namespace {

// One row of the extension table. The extension is stored in lower case and without its dot,
// because mime_for_path lower-cases the text it looks up and compares the two exactly.
struct MimeByExt {
    std::string_view ext;
    std::string_view mime;
};

// Searched from top to bottom by mime_for_path. An extension missing here still gets a type there,
// the generic application/octet-stream, so a new row changes the type stored for such files only
// once their notes are scanned again.
constexpr MimeByExt kMimes[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"zip", "application/zip"},
};

// Owns one open descriptor and closes it on every way out of read_file, including the early error
// returns. Copying is deleted because two owners would close the same number twice, and the second
// close could hit a descriptor opened in the meantime.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Opens a regular file for reading. O_NONBLOCK keeps a named pipe or a
// device that happens to carry an attachment's name from holding the scan;
// such a file is then refused, since only regular files are attachments.
std::expected<int, int> open_regular(const fs::path& path) {
    // The caller owns the returned descriptor. A failure comes back as the errno value, with
    // nothing left open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // The cause was saved in err before this point because close may itself overwrite errno.
    if (err != 0) {
        ::close(fd);
        return std::unexpected(err);
    }
    return fd;
}

// Whether `real` lies in the canonical folder `base`.
bool lies_in(const fs::path& real, const fs::path& base) {
    if (base.empty()) return false;
    auto [b, _] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    return b == base.end();
}

// Whether the file open at `fd` (the reference `rel_path`) lies in the data
// directory or in the asset tree the reference begins with, which may be a
// folder the user linked elsewhere. A link below the tree that leads out of
// both is not an attachment: what lies elsewhere on the machine is never
// read for a store.
bool lies_inside(int fd, const fs::path& data_dir, std::string_view rel_path) {
    std::error_code ec;
    // Asks the kernel where the open descriptor really points, so the answer concerns the file
    // that will be read even if the path is replaced after the open. Only if that link cannot be
    // read is the path itself resolved instead; if both fail, the file counts as outside.
    fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) real = fs::canonical(data_dir / fs::path(std::string(rel_path)), ec);
    if (ec) return false;
    const fs::path data_real = fs::weakly_canonical(data_dir, ec);
    if (!ec && lies_in(real, data_real)) return true;
    // The first component names the tree: "pdfs/2024/a.pdf" gives "pdfs". If that folder is a link
    // to /mnt/books, a file resolving to /mnt/books/2024/a.pdf is accepted although it is not
    // under the data directory.
    const std::string_view tree = rel_path.substr(0, rel_path.find('/'));
    const fs::path tree_real = fs::weakly_canonical(data_dir / fs::path(std::string(tree)), ec);
    return !ec && lies_in(real, tree_real);
}

// Reads the attachment `rel_path` of `data_dir` piece by piece into `sink`;
// the errno of the failing call on failure, EXDEV for a file that lies
// outside (lies_inside).
template <class Sink>
std::expected<std::uint64_t, int> read_file(const fs::path& data_dir, std::string_view rel_path,
                                            Sink&& sink) {
    auto opened = open_regular(data_dir / fs::path(std::string(rel_path)));
    if (!opened) return std::unexpected(opened.error());
    Fd fd(*opened);
    // Must come before the first read, so that no byte of an outside file reaches the sink.
    if (!lies_inside(fd.get(), data_dir, rel_path)) return std::unexpected(EXDEV);
    std::array<char, 1 << 16> buf;
    // Counts the bytes handed to the sink rather than taking the size from fstat, so size and hash
    // describe the same bytes even when the file grows or shrinks during the read. If a later read
    // fails, the sink has already seen a part, and callers must drop what they gathered.
    std::uint64_t size = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived; this is no error of the file,
            // so the same read is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        size += static_cast<std::uint64_t>(n);
    }
    return size;
}

// Content and updated_at come from one row read, so the time later stored as scanned belongs to
// exactly the text that was scanned.
struct DueNote {
    std::string content;
    std::string updated_at;
};

// The note's content and updated_at, or nothing when it is gone, in the
// trash or its row cannot be read.
std::optional<DueNote> read_due_note(database::DbHandle& db, std::int64_t id,
                                     Result<void>& lock_failure) {
    auto guard = database::lock_conn(db);
    if (!guard) {
        // Reported apart from the empty result because the caller treats them differently: a
        // failed lock ends the whole scan, a missing note is merely passed over.
        lock_failure = std::unexpected(guard.error());
        return std::nullopt;
    }
    auto rows = (*guard)->query_rows<std::string, std::string>(
        "SELECT content, updated_at FROM notes WHERE id = ?1 AND is_deleted = 0", id);
    if (!rows || rows->empty()) return std::nullopt;
    auto& [content, updated_at] = rows->front();
    return DueNote{std::move(content), std::move(updated_at)};
}

// Writes all rows of one note in a single transaction under one lock. A path the note already has
// is updated in place through the conflict clause, so repeated scans do not add duplicates. Rows
// for references that have left the text are not touched.
Result<void> write_rows(database::DbHandle& db, std::int64_t note_id,
                        const std::vector<ScannedAttachment>& found) {
    auto guard = TRY(database::lock_conn(db));
    auto tx = TRY(vl_core::sql::Savepoint::begin_write(guard.conn(), "attachment_scan"));
    auto stmt = TRY(guard->prepare(
        "INSERT INTO note_attachments (note_id, local_rel_path, sha256_hex, size, mime)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "ON CONFLICT(note_id, local_rel_path) DO UPDATE SET\n"
        "sha256_hex = excluded.sha256_hex, size = excluded.size, mime = excluded.mime"));
    for (const ScannedAttachment& a : found) {
        // The one prepared statement serves every row and has to be reset before new values can be
        // bound to it.
        TRY(stmt.reset());
        TRY(stmt.bind_all(note_id, a.local_rel_path, a.sha256_hex,
                          static_cast<std::int64_t>(a.size), a.mime));
        TRY(stmt.execute());
    }
    TRY(tx.commit());
    return {};
}

// Stores the updated_at that was read with the content, not the current one. If the note is edited
// during the scan, the two columns differ afterwards and the next incremental scan picks the note
// up again.
Result<void> mark_scanned(database::DbHandle& db, std::int64_t note_id,
                          const std::string& updated_at) {
    auto guard = TRY(database::lock_conn(db));
    TRY(guard->execute("UPDATE notes SET attachment_scan_at = ?1 WHERE id = ?2", updated_at,
                       note_id));
    return {};
}

// Returns ids only and gives up the lock on return, so no query stays open while files are read.
// The NULL test is needed on its own because in SQL a comparison with NULL is not true. The times
// are compared for inequality, so an updated_at that moved backwards also makes a note due.
Result<std::vector<std::int64_t>> select_due(database::DbHandle& db, bool force_full) {
    auto guard = TRY(database::lock_conn(db));
    const char* sql = force_full
                          ? "SELECT id FROM notes WHERE is_deleted = 0"
                          : "SELECT id FROM notes WHERE is_deleted = 0\n"
                            "AND (attachment_scan_at IS NULL OR attachment_scan_at <> updated_at)";
    std::vector<std::int64_t> ids;
    TRY(guard->for_each_row(sql, [&](Statement& row) -> vl_core::sql::Result<void> {
        ids.push_back(TRY(row.get<std::int64_t>(0)));
        return {};
    }));
    return ids;
}

}  // namespace

std::optional<std::string> mime_for_path(std::string_view rel_path) {
    std::size_t slash = rel_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    // Works on the last component only, so a dot in a folder name does not count.
    // "pdfs/v1.2/README" and "pdfs/.png" give none, "pdfs/Scan.PDF" gives application/pdf, and
    // "pdfs/a.tar.gz" is looked up as "gz" and gets the generic type.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext = vl_core::ascii_lower(name.substr(dot + 1));
    for (const MimeByExt& m : kMimes)
        if (m.ext == ext) return std::string(m.mime);
    return std::string("application/octet-stream");
}

std::optional<ScannedAttachment> read_scanned_attachment(std::string_view rel_path,
                                                         const fs::path& data_dir) {
    const fs::path path = data_dir / fs::path(std::string(rel_path));
    // Hashed in pieces, so a large attachment is never held whole in memory
    // just to be named.
    vl_core::Sha256 sha;
    auto size = read_file(data_dir, rel_path, [&](std::string_view piece) { sha.update(piece); });
    // EXDEV is the value read_file uses for a file outside the permitted folders; it is split off
    // here to give that case its own log text.
    if (!size && size.error() == EXDEV) {
        vl_core::log::warn(kLogTarget, "[attachment-scan] {} 是指向数据目录之外的链接，跳过",
                           path.string());
        return std::nullopt;
    }
    if (!size) {
        vl_core::log::warn(kLogTarget, "[attachment-scan] 读取失败 {} ({}), 跳过", path.string(),
                           AppError::io_errno(size.error()).display());
        return std::nullopt;
    }
    return ScannedAttachment{std::string(rel_path), sha.hex(), *size, mime_for_path(rel_path)};
}

// Unlike read_scanned_attachment, keeps the whole file in memory. The hash is computed from that
// buffer instead of a second read, so it fits the returned bytes even if the file changes on disk
// meanwhile.
Result<AttachmentFile> read_attachment_file(const fs::path& data_dir, std::string_view rel_path) {
    if (!is_asset_rel_path(rel_path))
        return std::unexpected(
            AppError::invalid_input(fmt::format("附件路径不在资源目录内: {}", rel_path)));
    AttachmentFile file;
    auto size =
        read_file(data_dir, rel_path, [&](std::string_view piece) { file.bytes.append(piece); });
    if (!size) return std::unexpected(AppError::io_errno(size.error()));
    file.sha256_hex = vl_core::sha256_hex(file.bytes);
    return file;
}

Result<std::uint64_t> scan_attachments(database::DbHandle& db, const fs::path& data_dir,
                                       bool force_full) {
    const std::vector<std::int64_t> ids = TRY(select_due(db, force_full));
    if (ids.empty()) return 0;
    vl_core::log::debug(kLogTarget, "[attachment-scan] {} 条笔记待扫描（force_full={}）",
                        ids.size(), force_full ? "true" : "false");
    std::uint64_t total = 0;
    // Each note goes through a short locked read, unlocked hashing, a locked write and a locked
    // mark. The mark comes last, so a note whose rows could not be written stays due.
    for (std::int64_t id : ids) {
        Result<void> lock_failure;
        std::optional<DueNote> note = read_due_note(db, id, lock_failure);
        if (!lock_failure) return std::unexpected(lock_failure.error());
        // The note was deleted or moved to the trash after the ids were selected.
        if (!note) continue;

        std::vector<ScannedAttachment> found;
        for (const std::string& ref : extract_attachment_refs(note->content)) {
            if (auto a = read_scanned_attachment(ref, data_dir)) found.push_back(std::move(*a));
        }
        // A note without readable references skips the write but is still marked below, otherwise
        // every incremental scan would visit it again.
        if (!found.empty()) {
            if (auto written = write_rows(db, id, found); !written) {
                vl_core::log::warn(kLogTarget, "[attachment-scan] 笔记 {} 扫描失败: {}", id,
                                   written.error().display());
                continue;
            }
            total += found.size();
        }
        // Failing to mark is only logged: the rows are already stored and counted, and the note
        // simply stays due for another scan.
        if (auto marked = mark_scanned(db, id, note->updated_at); !marked)
            vl_core::log::warn(kLogTarget, "[attachment-scan] 标记 note#{} 扫描时间失败: {}", id,
                               marked.error().display());
    }
    return total;
}

// Clearing the time makes the note match the NULL condition of select_due. The count is of notes,
// not attachment rows, since the update runs on the notes table.
Result<std::uint64_t> mark_path_for_rescan(database::DbHandle& db, std::string_view rel_path) {
    auto guard = TRY(database::lock_conn(db));
    auto changed = TRY(guard->execute(
        "UPDATE notes SET attachment_scan_at = NULL\n"
        "WHERE id IN (SELECT note_id FROM note_attachments WHERE local_rel_path = ?1)",
        rel_path));
    return static_cast<std::uint64_t>(changed);
}

}  // namespace velmora::services::sync_v1::attachment_scan
