#include "database/mod.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "database/schema.h"
#include "state/app_state.h"
#include "util/local_time.h"
#include "vl_core/log.h"

namespace velmora::database {

namespace fs = std::filesystem;
namespace log = vl_core::log;

Result<SmallPageCache> SmallPageCache::begin(Connection& conn) {
    const auto size = TRY(conn.query_value<std::int64_t>("PRAGMA cache_size"));
    TRY(conn.exec_batch("PRAGMA cache_size = -2048"));
    return SmallPageCache(conn, size);
}

SmallPageCache::~SmallPageCache() {
    if (!size_) return;
    if (auto back = conn_.exec_batch(fmt::format("PRAGMA cache_size = {}", *size_)); !back)
        log::warn(kLogTarget, "[db] 恢复页缓存大小失败: {}", back.error().message);
}

bool is_memory_path(std::string_view path) {
    return path.empty() || path == ":memory:" || path.starts_with("file::memory:");
}

static std::optional<std::string> remembered_path(const std::string& path) {
    if (is_memory_path(path)) return std::nullopt;
    return path;
}

Result<Connection> open_configured(const std::string& path) {
    auto conn = TRY(Connection::open(path, vl_core::sql::kOpenReadWriteCreate));
    // journal_mode answers with a row; the others are plain statements.
    TRY(conn.query_value<std::string>("PRAGMA journal_mode = WAL"));
    TRY(conn.exec_batch("PRAGMA foreign_keys = ON"));
    TRY(conn.exec_batch("PRAGMA synchronous = NORMAL"));
    TRY(conn.exec_batch("PRAGMA cache_size = -64000"));
    TRY(conn.query_optional<std::int64_t>("PRAGMA mmap_size = 33554432"));
    TRY(conn.exec_batch("PRAGMA temp_store = MEMORY"));
    TRY(conn.set_busy_timeout(5000));
    // Not a library default we rely on: no trigger of ours expects to re-fire itself.
    TRY(conn.exec_batch("PRAGMA recursive_triggers = OFF"));
    // Freed pages and cells are overwritten with zeros, so that text removed
    // from a row (a note sealed under the vault key) is gone from the file.
    TRY(conn.query_value<std::int64_t>("PRAGMA secure_delete = ON"));
    return conn;
}

Result<bool> truncate_wal(Connection& conn) {
    auto rows = TRY((conn.query_rows<std::int64_t, std::int64_t, std::int64_t>(
        "PRAGMA wal_checkpoint(TRUNCATE)")));
    // The first column is 1 when a reader or writer kept the checkpoint from
    // finishing within the busy timeout.
    return !rows.empty() && std::get<0>(rows.front()) == 0;
}

ConnGuard::ConnGuard(vl_core::Locked<Connection>::Guard guard)
    : guard_(std::move(guard)), usual_wal_bytes_(wal_bytes(*guard_)) {}

ConnGuard::~ConnGuard() {
    if (!holds_) return;
    // A destructor lets nothing out; the space stays taken at worst.
    try {
        give_back_space(*guard_, usual_wal_bytes_);
    } catch (...) {
    }
}

static bool is_utf8(const std::string& s) {
    return vl_core::sql::is_valid_utf8(s);
}

Result<std::vector<fs::path>> list_upgrade_backups(const fs::path& dir,
                                                   const std::string& db_file_name) {
    const std::string prefix = db_file_name + ".before-upgrade-";
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(AppError::io(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(AppError::io(ec));
        std::string name = it->path().filename().string();
        if (!is_utf8(name) || !name.starts_with(prefix) || name.ends_with(".tmp")) continue;
        found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Copies the database aside before its schema is upgraded and keeps the two
// newest such copies.
static Result<void> pre_upgrade_backup(Connection& conn, const std::string& path,
                                       std::int32_t version) {
    fs::path p(path);
    std::string file_name = p.filename().string();
    if (file_name.empty() || !is_utf8(file_name)) return {};
    fs::path dir = p.parent_path();
    if (!is_utf8(dir.string())) return {};
    if (dir.empty()) dir = ".";

    fs::path backup = dir / fmt::format("{}.before-upgrade-{}-v{}", file_name,
                                        util::local_time_text("%Y%m%d-%H%M%S"), version);
    TRY(vacuum_into(conn, backup));
    log::info(kLogTarget, "[db] 升级前已备份: {}", backup.string());

    auto backups = TRY(list_upgrade_backups(dir, file_name));
    if (backups.size() >= 3) {
        for (std::size_t i = 0; i + 2 < backups.size(); ++i) {
            std::error_code ec;
            fs::remove(backups[i], ec);
            if (ec) {
                log::warn(kLogTarget, "[db] 清理旧的升级前备份 {} 失败: {}", backups[i].string(),
                          AppError::io(ec).display());
            }
        }
    }
    return {};
}

// A file written by a newer program is refused before anything can touch it:
// switching its journal mode to WAL would already rewrite its header.
static Result<void> refuse_newer_schema(const std::string& path) {
    if (is_memory_path(path)) return {};
    auto probe =
        Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!probe) return {};  // a new or unreadable file: the regular open reports it
    auto version = schema::read_user_version(*probe);
    if (version && *version > schema::kCurrentVersion) {
        return fail(AppError::schema_too_new(*version, schema::kCurrentVersion));
    }
    return {};
}

Result<std::unique_ptr<DbHandle>> DbHandle::open(const std::string& path) {
    TRY(refuse_newer_schema(path));
    auto conn = TRY(open_configured(path));
    if (!is_memory_path(path)) {
        std::int32_t version = TRY(schema::read_user_version(conn));
        if (version >= 1 && version < schema::kCurrentVersion) {
            TRY(pre_upgrade_backup(conn, path, version));
        }
    }
    TRY(schema::migrate(conn));
    return std::make_unique<DbHandle>(std::move(conn), remembered_path(path));
}

Result<ConnGuard> DbHandle::lock() {
    auto guard = conn_.lock();
    if (!guard) return fail(AppError::poisoned_lock());
    return ConnGuard(std::move(*guard));
}

Result<ConnGuard> lock_conn(DbHandle& db) {
    return db.lock();
}

Result<std::optional<std::string>> DbHandle::path() {
    auto guard = path_.lock();
    if (!guard) return fail(AppError::poisoned_lock());
    return **guard;
}

void DbHandle::release_connection(state::AppState& state) {
    DbHandle& db = *state.db;
    if (auto conn = db.conn_.lock()) {
        auto mem = Connection::open(":memory:", vl_core::sql::kOpenReadWriteCreate);
        if (mem) {
            **conn = std::move(*mem);  // closes the file connection
            if (auto p = db.path_.lock()) **p = std::nullopt;
            log::info(kLogTarget, "[db] 临时释放真实 db 连接（已切到 :memory:）");
        }
    }
    if (state.mcp_internal_conn && *state.mcp_internal_conn) {
        if (auto r = vl_core::release_connection(*state.mcp_internal_conn); !r) {
            log::warn("velmora_lib::state", "[mcp-internal] 释放数据库连接失败: {}",
                      r.error().message);
        }
    }
}

Result<void> DbHandle::reopen(const std::string& path) {
    auto conn = conn_.lock();
    if (!conn) return fail(AppError::poisoned_lock());

    TRY(refuse_newer_schema(path));
    auto fresh = TRY(open_configured(path));
    std::int32_t before = TRY(schema::read_user_version(fresh));
    TRY(schema::migrate(fresh));
    std::int32_t after = TRY(schema::read_user_version(fresh));
    if (before != after) {
        log::info(kLogTarget, "[db] 热重载时把导入的数据库从 schema v{} 迁移到 v{}", before, after);
    }
    **conn = std::move(fresh);
    if (auto p = path_.lock()) **p = remembered_path(path);
    log::info(kLogTarget, "[db] 已热重载数据库连接: {}", path);
    return {};
}

}  // namespace velmora::database
