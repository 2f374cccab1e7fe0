/*
 * Holds a database file under SQLite's exclusive lock and lets its bytes be read meanwhile.
 * try_acquire opens a connection, takes the lock, leaves WAL mode and fetches the connection's
 * file handle; acquire turns its refusal into a message for the user. size and reader go through
 * that handle, so they depend on the connection, which the destructor closes, ending the lock.
 */
#include "services/db_takeover.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "services/data_dir.h"

namespace velmora::services::data_dir {

namespace fs = std::filesystem;

namespace {

// Rides out a short write of another connection; a process that keeps the
// file open is refused after this.
constexpr int kBusyTimeoutMs = 2000;

std::string busy_text(const fs::path& path) {
    return fmt::format(
        "数据库 {} 正被其他程序占用（如接入了Velmora的 AI 工具 vl-mcp），无法安全迁移。"
        "请关闭这些程序后，在「设置 → 数据目录」里重试迁移",
        display_path(path));
}

bool is_busy(int rc) {
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff gives 5, SQLITE_BUSY.
    int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Runs one statement to its end; the text of its single result, if any.
int run(sqlite3* db, const char* sql, std::string* first_text = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (first_text != nullptr && first_text->empty()) {
            const unsigned char* t = sqlite3_column_text(stmt, 0);
            // The text belongs to the statement and is gone after the next step, so it is copied
            // here.
            if (t != nullptr) *first_text = reinterpret_cast<const char*>(t);
        }
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

std::expected<std::unique_ptr<DatabaseTakeover>, TakeoverRefusal> DatabaseTakeover::try_acquire(
    const fs::path& path) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
    // NOMUTEX means the connection must not be used by two threads at once.
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto refuse =
        [&](int code) -> std::expected<std::unique_ptr<DatabaseTakeover>, TakeoverRefusal> {
        // The message is taken before the close, since it belongs to the connection.
        // sqlite3_errstr serves codes the connection did not report itself, such as the
        // SQLITE_BUSY chosen when the journal mode stays unchanged.
        TakeoverRefusal refusal{is_busy(code), db != nullptr && sqlite3_errcode(db) == code
                                                   ? sqlite3_errmsg(db)
                                                   : sqlite3_errstr(code)};
        sqlite3_close_v2(db);
        return std::unexpected(std::move(refusal));
    };
    if (rc != SQLITE_OK) return refuse(rc);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Exclusive before the first access: the file lock is taken at once and
    // kept, and a WAL database is then read without the shared-memory file
    // that other processes use, so their presence makes this fail.
    if ((rc = run(db, "PRAGMA locking_mode = EXCLUSIVE")) != SQLITE_OK) return refuse(rc);
    std::string mode;
    if ((rc = run(db, "PRAGMA journal_mode = DELETE", &mode)) != SQLITE_OK) return refuse(rc);
    if (mode != "delete") return refuse(SQLITE_BUSY);
    if ((rc = run(db, "BEGIN EXCLUSIVE")) != SQLITE_OK) return refuse(rc);
    if ((rc = run(db, "COMMIT")) != SQLITE_OK) return refuse(rc);
    sqlite3_file* file = nullptr;
    rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
    if (rc != SQLITE_OK || file == nullptr || file->pMethods == nullptr) return refuse(rc);
    return std::unique_ptr<DatabaseTakeover>(new DatabaseTakeover(db, file));
}

Result<std::unique_ptr<DatabaseTakeover>> DatabaseTakeover::acquire(const fs::path& path) {
    auto taken = try_acquire(path);
    if (taken) return std::move(*taken);
    if (taken.error().busy) return fail(AppError::custom(busy_text(path)));
    return fail(AppError::custom(
        fmt::format("无法接管数据库 {} 以便迁移: {}", display_path(path), taken.error().reason)));
}

DatabaseTakeover::~DatabaseTakeover() {
    sqlite3_close_v2(db_);
}

Result<std::uint64_t> DatabaseTakeover::size() const {
    sqlite3_int64 size = 0;
    int rc = file_->pMethods->xFileSize(file_, &size);
    if (rc != SQLITE_OK) return fail(AppError::io_errno(EIO));
    return static_cast<std::uint64_t>(size);
}

SourceReader DatabaseTakeover::reader() const {
    // The reader holds the bare handle and the length of this moment, so it may be used only while
    // the take-over lives.
    sqlite3_file* file = file_;
    std::uint64_t length = size().value_or(0);
    return [file, length](void* buffer, std::size_t want,
                          std::uint64_t offset) -> std::expected<std::size_t, int> {
        if (offset >= length) return 0;
        // xRead reports a short read as an error, so the request is cut at the end: with length
        // 10000, offset 8192 and want 4096, n is 1808.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, length - offset));
        int rc = file->pMethods->xRead(file, buffer, static_cast<int>(n),
                                       static_cast<sqlite3_int64>(offset));
        if (rc != SQLITE_OK) return std::unexpected(EIO);
        return n;
    };
}

}  // namespace velmora::services::data_dir
