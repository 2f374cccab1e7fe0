/*
 * Picks backup files out of a directory listing, and checks that a file opens as a database with a
 * readable notes table. The two functions are independent: the listing judges names and file types
 * and opens nothing, so a path it returns may still fail validate_app_database.
 */
#include "services/sync.h"

#include <fmt/format.h>

#include <system_error>

namespace velmora::services::sync {

std::vector<std::filesystem::path> list_db_backup_files(std::filesystem::directory_iterator listing,
                                                        std::string_view prefix) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    std::error_code ec;
    for (; listing != fs::directory_iterator(); listing.increment(ec)) {
        if (ec) break;  // the listing cannot go on past a failed read
        const fs::directory_entry& entry = *listing;
        std::error_code type_ec;
        // type_ec is kept apart from ec: a failure here skips one entry, a failure in ec ends the
        // loop.
        if (!fs::is_regular_file(entry.symlink_status(type_ec)) || type_ec) continue;
        const std::string name = entry.path().filename().string();
        if (!vl_core::sql::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
        if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
        found.push_back(entry.path());
    }
    return found;
}

Result<std::int32_t> validate_app_database(const std::filesystem::path& path) {
    using vl_core::sql::Connection;
    auto conn = Connection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) return fail(AppError::custom(fmt::format("打开失败: {}", conn.error().message)));

    // SQLite does not read the file's content on opening, so a file that is no database fails at
    // this first query.
    auto tables = conn->query_value<std::int64_t>(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'notes'");
    if (!tables) {
        return fail(AppError::custom(fmt::format("读取表结构失败: {}", tables.error().message)));
    }
    if (*tables == 0) return fail(AppError::custom("不是本应用的数据库（缺 notes 表）"));

    // The count itself is dropped, so an empty notes table passes; counting makes SQLite walk the
    // table or one of its indexes.
    if (auto notes = conn->query_value<std::int64_t>("SELECT count(*) FROM notes"); !notes) {
        return fail(AppError::custom(
            fmt::format("读取笔记数据失败（文件可能已损坏）: {}", notes.error().message)));
    }

    auto version = conn->query_value<std::int32_t>("PRAGMA user_version");
    if (!version) {
        return fail(
            AppError::custom(fmt::format("读取数据库版本失败: {}", version.error().message)));
    }
    return *version;
}

}  // namespace velmora::services::sync
