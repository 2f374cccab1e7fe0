// The statements of database/sync_v1_push.h.
#include "database/sync_v1_push.h"

namespace velmora::database::sync_v1 {

Result<void> set_last_push_ts(DbHandle& db, std::int64_t backend_id) {
    auto guard = TRY(lock_conn(db));
    TRY(
        guard->execute("UPDATE sync_backends SET last_push_ts = datetime('now', 'localtime'), "
                       "updated_at = datetime('now', 'localtime') WHERE id = ?1",
                       backend_id));
    return {};
}

Result<std::int64_t> prune_remote_state_rows(DbHandle& db, std::string_view cutoff) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->execute(
        "DELETE FROM sync_remote_state WHERE note_id NOT IN (SELECT id FROM notes WHERE "
        "is_deleted = 0 OR (is_deleted = 1 AND deleted_at IS NOT NULL AND deleted_at >= ?1))",
        cutoff));
}

}  // namespace velmora::database::sync_v1
