// The remote-state and pull-time statements of database/sync_v1_pull.h.
#include "database/sync_v1_pull.h"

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

}  // namespace velmora::database::sync_v1
