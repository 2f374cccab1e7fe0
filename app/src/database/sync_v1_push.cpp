// The statements of database/sync_v1_push.h.
#include "database/sync_v1_push.h"

namespace velmora::database::sync_v1 {

// The number of updated rows is dropped, so a backend_id that matches no row still returns
// success.
Result<void> set_last_push_ts(DbHandle& db, std::int64_t backend_id) {
    auto guard = TRY(lock_conn(db));
    TRY(
        guard->execute("UPDATE sync_backends SET last_push_ts = datetime('now', 'localtime'), "
                       "updated_at = datetime('now', 'localtime') WHERE id = ?1",
                       backend_id));
    return {};
}

std::vector<Result<void>> upsert_remote_states(DbHandle& db, std::int64_t backend_id,
                                               std::span<const RemoteStateWrite> rows) {
    std::vector<Result<void>> results;
    if (rows.empty()) return results;
    // Replaces whatever the loop has already collected, so the caller still gets exactly one
    // result for each input row and can match them by index.
    auto all = [&](const AppError& e) {
        results.assign(rows.size(), std::unexpected(e));
        return results;
    };
    auto guard = lock_conn(db);
    if (!guard) return all(guard.error());
    auto& conn = guard->conn();
    if (auto begun = conn.exec_batch("BEGIN"); !begun) return all(AppError(begun.error()));
    auto stmt = conn.prepare(
        "INSERT INTO sync_remote_state (backend_id, note_id, remote_path, last_synced_hash, "
        "last_synced_ts, tombstone) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(backend_id, note_id) DO UPDATE SET remote_path = excluded.remote_path, "
        "last_synced_hash = excluded.last_synced_hash, last_synced_ts = excluded.last_synced_ts, "
        "tombstone = excluded.tombstone");
    if (!stmt) {
        (void)conn.exec_batch("ROLLBACK");
        return all(AppError(stmt.error()));
    }
    // A failed row neither ends the loop nor rolls back the others: its error stays in its own
    // slot, and the COMMIT below keeps the rows that succeeded.
    for (const auto& row : rows) {
        // Called on the spot, so that a TRY inside returns from the lambda into `done` instead of
        // leaving the function with the transaction open.
        auto done = [&]() -> Result<void> {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            TRY(stmt->reset());
            stmt->clear_bindings();
            TRY(stmt->bind_all(backend_id, row.note_id, row.remote_path, row.last_synced_hash,
                               row.last_synced_ts, row.tombstone));
            TRY(stmt->execute());
            return {};
        }();
        results.push_back(std::move(done));
    }
    // When the commit fails, the rollback keeps the shared connection from staying inside a
    // transaction, and the successes of single rows are overwritten because none of them was
    // stored.
    if (auto committed = conn.exec_batch("COMMIT"); !committed) {
        (void)conn.exec_batch("ROLLBACK");
        return all(AppError(committed.error()));
    }
    return results;
}

// The inner SELECT lists the notes to keep, so rows whose note no longer exists go as well. The
// cutoff is compared in SQL as given and must have the same text form as deleted_at.
Result<std::int64_t> prune_remote_state_rows(DbHandle& db, std::string_view cutoff) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->execute(
        "DELETE FROM sync_remote_state WHERE note_id NOT IN (SELECT id FROM notes WHERE "
        "is_deleted = 0 OR (is_deleted = 1 AND deleted_at IS NOT NULL AND deleted_at >= ?1))",
        cutoff));
}

}  // namespace velmora::database::sync_v1
