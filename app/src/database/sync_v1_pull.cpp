// The remote-state and pull-time statements of database/sync_v1_pull.h.
#include "database/sync_v1_pull.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "vl_core/log.h"

namespace velmora::database::sync_v1 {

Result<void> upsert_remote_state(Connection& conn, std::int64_t backend_id, std::int64_t note_id,
                                 std::string_view remote_path, std::string_view last_synced_hash,
                                 std::string_view last_synced_ts, bool tombstone) {
    TRY(conn.execute(
        "INSERT INTO sync_remote_state (backend_id, note_id, remote_path, last_synced_hash, "
        "last_synced_ts, tombstone) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(backend_id, note_id) DO UPDATE SET remote_path = excluded.remote_path, "
        "last_synced_hash = excluded.last_synced_hash, last_synced_ts = excluded.last_synced_ts, "
        "tombstone = excluded.tombstone",
        backend_id, note_id, remote_path, last_synced_hash, last_synced_ts, tombstone));
    return {};
}

Result<void> upsert_remote_state(DbHandle& db, std::int64_t backend_id, std::int64_t note_id,
                                 std::string_view remote_path, std::string_view last_synced_hash,
                                 std::string_view last_synced_ts, bool tombstone) {
    auto guard = TRY(lock_conn(db));
    return upsert_remote_state(guard.conn(), backend_id, note_id, remote_path, last_synced_hash,
                               last_synced_ts, tombstone);
}

Result<std::int64_t> clear_remote_state(DbHandle& db, std::int64_t backend_id) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->execute("DELETE FROM sync_remote_state WHERE backend_id = ?1", backend_id));
}

Result<void> set_last_pull_ts(DbHandle& db, std::int64_t backend_id) {
    auto guard = TRY(lock_conn(db));
    TRY(
        guard->execute("UPDATE sync_backends SET last_pull_ts = datetime('now', 'localtime'), "
                       "updated_at = datetime('now', 'localtime') WHERE id = ?1",
                       backend_id));
    return {};
}

namespace {

// The connections whose checkpoints are deferred: how many holders each has
// and the setting to put back when the last one ends.
struct Deferral {
    int holders = 0;
    std::int64_t usual_pages = 0;
};
std::mutex deferrals_mutex;
std::unordered_map<void*, Deferral> deferrals;

constexpr const char* kCheckpointLogTarget = "velmora_lib::database::sync_v1";

// The size of the connection's write-ahead log file, 0 when there is none.
std::uintmax_t wal_bytes(Connection& conn) {
    const char* file = sqlite3_db_filename(conn.raw(), "main");
    if (file == nullptr || *file == '\0') return 0;
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::string(file) + "-wal", ec);
    return ec ? 0 : size;
}

}  // namespace

DeferredCheckpoints::DeferredCheckpoints(DbHandle& db) : db_(db) {
    auto guard = lock_conn(db_);
    if (!guard) return;
    Connection& conn = guard->conn();
    std::lock_guard lock(deferrals_mutex);
    auto [it, first] = deferrals.try_emplace(conn.raw());
    if (first) {
        auto usual = conn.query_value<std::int64_t>("PRAGMA wal_autocheckpoint");
        auto raised = usual ? conn.exec_batch(fmt::format("PRAGMA wal_autocheckpoint = {}",
                                                          kPullCheckpointPages))
                            : vl_core::sql::Result<void>(std::unexpected(usual.error()));
        if (!raised) {
            vl_core::log::warn(kCheckpointLogTarget, "[sync_v1] 调整 WAL 检查点间隔失败: {}",
                               raised.error().message);
            deferrals.erase(it);
            return;
        }
        it->second.usual_pages = *usual;
    }
    ++it->second.holders;
    conn_ = conn.raw();
}

DeferredCheckpoints::~DeferredCheckpoints() {
    if (conn_ == nullptr) return;
    auto guard = lock_conn(db_);
    std::lock_guard lock(deferrals_mutex);
    auto it = deferrals.find(conn_);
    if (it == deferrals.end() || --it->second.holders > 0) return;
    const std::int64_t usual_pages = it->second.usual_pages;
    deferrals.erase(it);
    // A connection put in place of this one meanwhile has its usual setting.
    if (!guard || guard->conn().raw() != conn_) return;
    Connection& conn = guard->conn();
    if (auto r = conn.exec_batch(fmt::format("PRAGMA wal_autocheckpoint = {}", usual_pages)); !r) {
        vl_core::log::warn(kCheckpointLogTarget, "[sync_v1] 恢复 WAL 检查点间隔失败: {}",
                           r.error().message);
    }
    // Only a log that grew past its usual size is worth the wait for the disk.
    constexpr std::uintmax_t kPageBytes = 4096;
    if (wal_bytes(conn) <= static_cast<std::uintmax_t>(usual_pages) * kPageBytes) return;
    if (auto done = truncate_wal(conn); !done) {
        vl_core::log::warn(kCheckpointLogTarget, "[sync_v1] 拉取后 WAL 检查点失败: {}",
                           done.error().display());
    }
}

}  // namespace velmora::database::sync_v1
