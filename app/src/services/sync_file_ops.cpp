/*
 * Carries out single disk and SQLite steps and hands each failure back as an error code or Result,
 * leaving order and recovery to the caller. The operations keep no state between calls, so one
 * shared instance serves as the default.
 */
#include "services/sync_file_ops.h"

#include <fmt/format.h>

#include "services/isolated_read.h"
#include "services/sync.h"
#include "util/local_time.h"
#include "util/private_files.h"
#include "vl_core/sqlite.h"

namespace velmora::services::sync {

namespace fs = std::filesystem;

std::error_code FileOps::create_directories(const fs::path& path) {
    std::error_code ec;
    util::create_private_dirs(path, ec);
    return ec;
}

std::error_code FileOps::rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
}

std::error_code FileOps::remove(const fs::path& path) {
    std::error_code ec;
    // A path that does not exist is no error here: ec stays clear.
    fs::remove(path, ec);
    return ec;
}

std::error_code FileOps::remove_all(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
}

std::error_code FileOps::copy_file(const fs::path& from, const fs::path& to) {
    // The copy refuses an existing target; a backup name in use is replaced.
    std::error_code ec;
    // The result is ignored because a target still in place makes the copy fail. The old file
    // stays gone even if the copy then fails.
    fs::remove(to, ec);
    if (!copy_file_isolated(from, to)) return std::make_error_code(std::errc::io_error);
    return {};
}

Result<void> FileOps::vacuum_copy(const fs::path& db, const fs::path& target) {
    auto conn =
        vl_core::sql::Connection::open(db.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) return fail(AppError(conn.error()));
    // Waits up to 10 seconds for a lock held by another connection before giving up as busy.
    sqlite3_busy_timeout(conn->raw(), 10'000);
    return database::vacuum_into(*conn, target);
}

Result<void> FileOps::copy_database(sqlite3* source, sqlite3* target) {
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    if (backup == nullptr)
        return fail(AppError(vl_core::sql::Error::from_db(target, sqlite3_errcode(target))));
    int rc = sqlite3_backup_step(backup, -1);
    // Finishing comes before either check so the backup handle is released on every path. Both
    // codes matter: after a busy or locked step, finish itself still returns SQLITE_OK.
    int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return fail(AppError(vl_core::sql::Error::from_db(target, rc)));
    if (finished != SQLITE_OK)
        return fail(AppError(vl_core::sql::Error::from_db(target, finished)));
    return {};
}

FileOps& system_file_ops() {
    static FileOps ops;
    return ops;
}

std::string backup_stamp(const ImportEnv& env) {
    if (env.backup_stamp) return env.backup_stamp();
    return util::local_time_text("%Y%m%d-%H%M%S");
}

}  // namespace velmora::services::sync
