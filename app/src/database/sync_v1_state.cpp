// The sync state queries of database/sync_v1.h.
#include "database/sync_v1.h"

namespace velmora::database::sync_v1 {

using vl_core::sql::Statement;

// Answers one row per distinct sha256_hex, not one per attachment. The other columns are not
// aggregated, so SQLite takes them from some row of the group: when notes 4 and 9 hold the same
// file, note_id may be either of them.
Result<std::vector<AttachmentRow>> list_attachment_rows(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    std::vector<AttachmentRow> rows;
    TRY(
        guard->for_each_row("SELECT note_id, local_rel_path, sha256_hex, size, mime\n"
                            "FROM note_attachments\n"
                            "GROUP BY sha256_hex\n"
                            "ORDER BY sha256_hex",
                            [&](Statement& row) -> vl_core::sql::Result<void> {
                                AttachmentRow r;
                                r.note_id = TRY(row.get<std::int64_t>(0));
                                r.local_rel_path = TRY(row.get<std::string>(1));
                                r.sha256_hex = TRY(row.get<std::string>(2));
                                r.size = TRY(row.get<std::int64_t>(3));
                                r.mime = TRY(row.get<std::optional<std::string>>(4));
                                rows.push_back(std::move(r));
                                return {};
                            }));
    return rows;
}

// Counts by the same key that list_attachment_rows groups by: five attachments over three hashes
// count as 3.
Result<std::uint64_t> count_attachment_rows(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    auto rows = TRY(
        guard->query_rows<std::int64_t>("SELECT COUNT(DISTINCT sha256_hex) FROM note_attachments"));
    // An aggregate without GROUP BY gives one row even for an empty table; the check only keeps
    // front() off an empty vector.
    return rows.empty() ? 0 : static_cast<std::uint64_t>(std::get<0>(rows.front()));
}

Result<std::unordered_map<std::int64_t, RemoteStateRow>> load_remote_state(
    DbHandle& db, std::int64_t backend_id) {
    std::vector<RemoteStateRow> rows;
    {
        // The inner block ends the guard's life before the map is built, so the connection is held
        // only while the rows are read.
        auto guard = TRY(lock_conn(db));
        TRY(guard->for_each_row(
            "SELECT backend_id, note_id, remote_path, last_synced_hash, last_synced_ts, tombstone\n"
            "FROM sync_remote_state WHERE backend_id = ?1",
            [&](Statement& row) -> vl_core::sql::Result<void> {
                RemoteStateRow r;
                r.backend_id = TRY(row.get<std::int64_t>(0));
                r.note_id = TRY(row.get<std::int64_t>(1));
                r.remote_path = TRY(row.get<std::string>(2));
                r.last_synced_hash = TRY(row.get<std::string>(3));
                r.last_synced_ts = TRY(row.get<std::string>(4));
                r.tombstone = TRY(row.get<bool>(5));
                rows.push_back(std::move(r));
                return {};
            },
            backend_id));
    }
    std::unordered_map<std::int64_t, RemoteStateRow> by_note;
    by_note.reserve(rows.size());
    // Keyed by note_id alone, which is enough because the query is limited to one backend and
    // upsert_remote_states treats (backend_id, note_id) as the conflict key. If a note did appear
    // twice, the row read last would win.
    for (auto& r : rows) by_note.insert_or_assign(r.note_id, std::move(r));
    return by_note;
}

// `since` is inclusive: a tombstone stamped exactly then is returned. It is compared in SQL as
// given, so it needs the same text form as the stored deleted_at. The query sets no order, so
// callers must not rely on one.
Result<std::vector<TombstonePair>> list_tombstones(DbHandle& db, std::string_view kind,
                                                   std::string_view since) {
    auto guard = TRY(lock_conn(db));
    std::vector<TombstonePair> pairs;
    TRY(guard->for_each_row(
        "SELECT stable_uuid, deleted_at FROM sync_tombstones\n"
        "WHERE kind = ?1 AND deleted_at >= ?2",
        [&](Statement& row) -> vl_core::sql::Result<void> {
            pairs.push_back({TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))});
            return {};
        },
        kind, since));
    return pairs;
}

}  // namespace velmora::database::sync_v1
