// Task attachment names, rows and the stored files behind them.
#include "services/task_attachment.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "database/tasks.h"
#include "services/asset_path.h"
#include "services/attachment.h"
#include "services/data_dir.h"
#include "util/local_time.h"
#include "util/posix.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::task_attachment {

namespace fs = std::filesystem;
namespace log = vl_core::log;
using vl_core::sql::Statement;

namespace {

// Looked up before the general table of the attachment service, so these entries win over it. Keys
// are lower case and have no dot, because the comparison is exact.
constexpr std::pair<std::string_view, std::string_view> kTaskMimeTypes[] = {
    {"png", "image/png"},     {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},     {"webp", "image/webp"}, {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"}, {"avif", "image/avif"}, {"ico", "image/x-icon"},
    {"txt", "text/plain"},    {"md", "text/plain"},   {"log", "text/plain"},
};

// One mutex per task folder, alive while someone holds or waits for it.
class FolderLocks {
  public:
    // Hands out the folder's mutex unlocked. Locking happens after mutex_ is released, so waiting
    // for one busy folder does not block access to the others.
    std::shared_ptr<std::mutex> get(const fs::path& folder) {
        std::lock_guard guard(mutex_);
        // The normalized path is the key, so "a/./b" and "a/b" share one mutex; symbolic links are
        // not resolved. A new key gets an empty weak_ptr, which then takes the same path as an
        // expired one.
        auto& slot = locks_[folder.lexically_normal().string()];
        auto lock = slot.lock();
        if (!lock) {
            lock = std::make_shared<std::mutex>();
            slot = lock;
        }
        // Without this sweep an entry would stay behind for every folder ever used. The entry just
        // handed out survives because lock still owns its mutex. Mutexes in use are kept too, so
        // the map may remain above the limit.
        if (locks_.size() > kSweepAbove) {
            for (auto it = locks_.begin(); it != locks_.end();)
                it = it->second.expired() ? locks_.erase(it) : std::next(it);
        }
        return lock;
    }

  private:
    static constexpr std::size_t kSweepAbove = 64;
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// Exclusive use of one task folder's files and rows while alive.
class FolderHold {
  public:
    explicit FolderHold(const fs::path& folder) : mutex_(locks().get(folder)), lock_(*mutex_) {}

  private:
    static FolderLocks& locks() {
        // One table for the whole process, so holds exclude threads of this process and not other
        // processes.
        static FolderLocks instance;
        return instance;
    }
    // Must be declared before lock_: members are built in this order and destroyed in reverse, so
    // the mutex exists before it is locked and is unlocked before its last reference goes.
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
};

// The last component of a "/"-separated name, "." components skipped;
// none when there is none or it is "..".
std::optional<std::string_view> last_component(std::string_view name) {
    std::optional<std::string_view> last;
    std::size_t pos = 0;
    // The <= allows one last, empty part after a trailing slash and still ends, as pos then
    // becomes size + 1. For "a/b/" the parts are "a", "b" and "", and the result is "b".
    while (pos <= name.size()) {
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(pos, end - pos);
        if (!part.empty() && part != ".") last = part;
        pos = end + 1;
    }
    // Only a final ".." is refused: "a/.." gives none, while "../a" gives "a".
    if (last && *last == "..") return std::nullopt;
    return last;
}

std::string without_controls(std::string_view text) {
    std::string out;
    // Works on decoded characters and not on bytes, since bytes from 0x80 to 0x9F also occur
    // inside ordinary multi-byte UTF-8 characters. A tab or a line break becomes "_".
    for (char32_t c : vl_core::utf8::decode(text))
        vl_core::utf8::append(out, (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ? U'_' : c);
    return out;
}

// An unknown id gives an empty optional, not an error. The connection is released on return, so
// the caller can lock it again.
Result<std::optional<TaskAttachment>> read_attachment(database::DbHandle& db, std::int64_t id) {
    auto conn = TRY(database::lock_conn(db));
    auto stmt = TRY(conn->prepare(
        fmt::format("SELECT {} FROM task_attachments WHERE id = ?1", ATTACHMENT_COLUMNS)));
    TRY(stmt.bind(1, id));
    if (!TRY(stmt.step())) return std::optional<TaskAttachment>{};
    return std::optional<TaskAttachment>{TRY(row_to_attachment(stmt))};
}

// Removes the stored file of a deleted row; every problem is logged only.
// The folders on the way must stay inside the data directory with their
// links resolved; the file itself is unlinked, never followed.
void remove_stored_file(const fs::path& data_dir, const std::string& rel_path) {
    auto joined = asset_path::safe_join_relative(rel_path, data_dir);
    if (!joined) {
        log::warn(kLogTarget, "任务附件路径非法 {}: {}", rel_path, joined.error());
        return;
    }
    auto folder = asset_path::resolve_within(joined->parent_path(), data_dir);
    if (!folder) {
        log::warn(kLogTarget, "任务附件路径非法 {}: {}", rel_path, folder.error());
        return;
    }
    fs::path target = *folder / joined->filename();
    // A file that is already gone needs no warning, as the wanted state is reached.
    if (!util::entry_exists(target)) return;
    if (::unlink(target.c_str()) != 0) {
        log::warn(kLogTarget, "删除任务附件文件失败 {}: {}", data_dir::display_path(target),
                  std::error_code(errno, std::generic_category()).message());
    }
}

}  // namespace

nlohmann::ordered_json attachment_to_json(const TaskAttachment& a) {
    nlohmann::ordered_json j;
    j["id"] = a.id;
    j["task_id"] = a.task_id;
    j["rel_path"] = a.rel_path;
    j["file_name"] = a.file_name;
    j["mime"] = a.mime;
    j["size"] = a.size;
    j["sort_order"] = a.sort_order;
    j["created_at"] = a.created_at;
    return j;
}

// Reads by position, so the order of ATTACHMENT_COLUMNS and these indexes must change together.
// The statement must already stand on a row.
vl_core::sql::Result<TaskAttachment> row_to_attachment(const Statement& row) {
    TaskAttachment a;
    a.id = TRY(row.get<std::int64_t>(0));
    a.task_id = TRY(row.get<std::int64_t>(1));
    a.rel_path = TRY(row.get<std::string>(2));
    a.file_name = TRY(row.get<std::string>(3));
    a.mime = TRY(row.get<std::string>(4));
    a.size = TRY(row.get<std::int64_t>(5));
    a.sort_order = TRY(row.get<std::int32_t>(6));
    a.created_at = TRY(row.get<std::string>(7));
    return a;
}

fs::path task_files_dir(const fs::path& data_dir) {
    return data_dir / "vl_assets" / "task_files";
}

// The folder is also the key for FolderHold. Code that saves or deletes a task's files has to
// build the path here to get the same mutex.
fs::path task_dir(const fs::path& data_dir, std::int64_t task_id) {
    return task_files_dir(data_dir) / std::to_string(task_id);
}

Result<FileNameParts> check_file_name(std::string_view file_name) {
    auto component = last_component(file_name);
    FileNameParts parts;
    // An empty name, "." and ".." end up here and are stored as "attachment" with the extension
    // "bin" set below.
    if (!component) {
        parts.stem = "attachment";
    } else {
        auto split = attachment::split_extension(*component);
        parts.stem = std::string(split.stem);
        if (split.extension)
            parts.extension = without_controls(vl_core::to_lower(*split.extension));
    }
    // Checked after lower-casing and replacing control characters, so the extension tested is the
    // very one used for the stored file; "EXE" is looked up as "exe".
    if (attachment::is_blocked_extension(parts.extension)) {
        return fail(AppError::custom(
            fmt::format("出于安全考虑，禁止保存 .{} 文件为附件", parts.extension)));
    }
    if (parts.extension.empty()) parts.extension = "bin";
    return parts;
}

std::string_view mime_for_extension(std::string_view extension) {
    // Expects the extension in the form check_file_name returns: lower case, without a dot.
    for (const auto& [ext, mime] : kTaskMimeTypes) {
        if (ext == extension) return mime;
    }
    return attachment::mime_for_extension(extension);
}

std::string pasted_file_name(std::string_view extension) {
    // Two pastes within one millisecond get the same name, so it must not be used as a unique key.
    return fmt::format("pasted-{}.{}", util::now_millis(), extension);
}

Result<void> ensure_task_exists(database::DbHandle& db, std::int64_t task_id) {
    auto task = TRY(database::tasks::get_task_with_links(db, task_id));
    if (!task) return fail(AppError::not_found(fmt::format("任务 {} 不存在", task_id)));
    return {};
}

Result<TaskAttachment> save_bytes(database::DbHandle& db, const fs::path& data_dir,
                                  std::int64_t task_id, std::string_view file_name,
                                  std::span<const std::uint8_t> bytes) {
    // Comes before any file work, so an unknown task leaves neither a folder nor a file behind.
    TRY(ensure_task_exists(db, task_id));
    auto parts = TRY(check_file_name(file_name));
    fs::path folder = task_dir(data_dir, task_id);
    // Held from before the file is written until its row is in, so a delete in the same folder
    // cannot count rows between the two steps. The folder is locked first and the database
    // connection second, here and in delete_attachment; the opposite order in one place could
    // deadlock.
    FolderHold hold(folder);
    auto stored = TRY(attachment::write_unique_file(folder, parts.stem, parts.extension, bytes));
    // The row gets file_name as the caller passed it. The cleaned parts shape the stored file and
    // the MIME type.
    return insert_row(db, data_dir, task_id, file_name, parts.extension, stored,
                      static_cast<std::int64_t>(bytes.size()));
}

Result<TaskAttachment> insert_row(database::DbHandle& db, const fs::path& data_dir,
                                  std::int64_t task_id, std::string_view file_name,
                                  std::string_view extension, const fs::path& stored_path,
                                  std::int64_t size) {
    // The row holds a path relative to the data directory, so it still fits after that directory
    // is moved. remove_stored_file joins the two again.
    auto rel_path = asset_path::relative_from_asset_marker(stored_path.string(), data_dir);
    if (!rel_path) {
        return fail(AppError::custom(fmt::format("内部错误：附件路径 {} 不在数据目录下",
                                                 data_dir::display_path(stored_path))));
    }
    std::string_view mime = mime_for_extension(extension);
    TaskAttachment attachment;
    {
        auto conn = TRY(database::lock_conn(db));
        // The new row goes to the end: a task without attachments gives -1 + 1 = 0, and orders 0,
        // 1 and 4 give 5. Working this out inside the INSERT leaves no gap in which another insert
        // could take the same place.
        TRY(conn->execute(
            "INSERT INTO task_attachments (task_id, rel_path, file_name, mime, size, sort_order) "
            "VALUES (?1, ?2, ?3, ?4, ?5, (SELECT COALESCE(MAX(sort_order), -1) + 1 "
            "FROM task_attachments WHERE task_id = ?1))",
            task_id, *rel_path, file_name, mime, size));
        // Read back because the id and created_at are filled in by the database and not by the
        // INSERT above.
        auto stmt = TRY(conn->prepare(
            fmt::format("SELECT {} FROM task_attachments WHERE id = ?1", ATTACHMENT_COLUMNS)));
        // The last row id belongs to the connection, so conn has to stay locked from the INSERT to
        // this point; another insert in between would change it.
        TRY(stmt.bind(1, conn->last_insert_rowid()));
        if (!TRY(stmt.step())) return fail(AppError::no_rows());
        attachment = TRY(row_to_attachment(stmt));
    }
    log::info(kLogTarget, "任务 {} 新增附件 {} ({} bytes)", task_id, attachment.rel_path, size);
    return attachment;
}

Result<TaskAttachment> add_from_path(database::DbHandle& db, const fs::path& data_dir,
                                     std::int64_t task_id, const std::string& source) {
    TRY(ensure_task_exists(db, task_id));
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be examined is reported as not
    // found, as is a directory. A link to a regular file is accepted.
    if (!fs::is_regular_file(source, ec))
        return fail(AppError::not_found(fmt::format("文件不存在: {}", source)));
    std::string display_name = fs::path(source).filename().string();
    // File names on Linux may hold any bytes, but this one ends up in JSON, and nlohmann::json
    // throws when it writes out invalid UTF-8. The stored copy then gets the extension "bin" as
    // well.
    if (!vl_core::utf8::is_valid(display_name)) display_name = "attachment.bin";
    auto parts = TRY(check_file_name(display_name));
    fs::path folder = task_dir(data_dir, task_id);
    FolderHold hold(folder);
    auto stored = TRY(attachment::copy_unique_file(folder, parts.stem, parts.extension, source));
    // Measures the copy and not the source, which may have changed since. If the size cannot be
    // read, the attachment is still saved, with size 0.
    auto size = fs::file_size(stored, ec);
    return insert_row(db, data_dir, task_id, display_name, parts.extension, stored,
                      ec ? 0 : static_cast<std::int64_t>(size));
}

Result<std::vector<TaskAttachment>> list_attachments(database::DbHandle& db, std::int64_t task_id) {
    auto conn = TRY(database::lock_conn(db));
    // The id settles ties, which a partial reorder can create: with ids 1, 2, 3 at 0, 1, 2,
    // reordering only [3] puts 3 at 0 beside 1, and 1 is listed first.
    auto stmt = TRY(conn->prepare(fmt::format(
        "SELECT {} FROM task_attachments WHERE task_id = ?1 ORDER BY sort_order ASC, id ASC",
        ATTACHMENT_COLUMNS)));
    TRY(stmt.bind(1, task_id));
    std::vector<TaskAttachment> out;
    while (TRY(stmt.step())) out.push_back(TRY(row_to_attachment(stmt)));
    return out;
}

Result<bool> delete_attachment(database::DbHandle& db, const fs::path& data_dir, std::int64_t id) {
    // Read before the folder is locked, because the row names the task and so the folder. The row
    // also supplies rel_path, which is gone from the table after the delete.
    auto row = TRY(read_attachment(db, id));
    if (!row) return false;
    FolderHold hold(task_dir(data_dir, row->task_id));
    {
        auto conn = TRY(database::lock_conn(db));
        // The row goes before the file, so a failure here leaves both in place. If another call
        // deleted the row since it was read, this removes nothing and the function still returns
        // true.
        TRY(conn->execute("DELETE FROM task_attachments WHERE id = ?1", id));
    }
    std::int64_t remaining = 0;
    {
        auto conn = TRY(database::lock_conn(db));
        // Several rows may name the same stored file, so it is removed only with the last of them.
        // With two rows on one path, the first delete leaves 1 and keeps the file; the second
        // leaves 0 and removes it.
        remaining = TRY(conn->query_value<std::int64_t>(
            "SELECT COUNT(*) FROM task_attachments WHERE rel_path = ?1", row->rel_path));
    }
    if (remaining == 0) remove_stored_file(data_dir, row->rel_path);
    return true;
}

Result<void> reorder_attachments(database::DbHandle& db, std::int64_t task_id,
                                 const std::vector<std::int64_t>& ids) {
    auto conn = TRY(database::lock_conn(db));
    // Groups the updates; commit is reached only when all of them have succeeded.
    auto transaction = TRY(vl_core::sql::Savepoint::begin(*conn));
    auto stmt = TRY(conn->prepare(
        "UPDATE task_attachments SET sort_order = ?1 WHERE id = ?2 AND task_id = ?3"));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        TRY(stmt.reset());
        // The position in ids becomes the order: [9, 4] gives 9 the order 0 and 4 the order 1. An
        // id of another task matches no row, a repeated id keeps its last position, and
        // attachments left out of ids keep their old order.
        TRY(stmt.bind_all(static_cast<std::int64_t>(i), ids[i], task_id));
        TRY(stmt.execute());
    }
    TRY(transaction.commit());
    return {};
}

}  // namespace velmora::services::task_attachment
