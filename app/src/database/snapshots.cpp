/*
 * Runs the note_snapshots queries and turns their results into ordered JSON. Each query function
 * holds the connection guard from before its first statement until it returns, so functions that
 * run several statements see one state of the table as far as users of that lock go. A failed lock
 * or statement leaves through TRY before a result is handed out. The to_json overloads touch no
 * database and work only on the structs the queries return.
 */
#include "database/snapshots.h"

#include <fmt/format.h>

namespace velmora::database::snapshots {

using Json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
Json to_json(const NoteSnapshot& s) {
    Json j;
    j["id"] = s.id;
    j["note_id"] = s.note_id;
    j["content"] = s.content;
    j["byte_size"] = s.byte_size;
    j["reason"] = s.reason;
    j["created_at"] = s.created_at;
    return j;
}

Json to_json(const NoteSnapshotMeta& s) {
    Json j;
    j["id"] = s.id;
    j["note_id"] = s.note_id;
    j["byte_size"] = s.byte_size;
    j["reason"] = s.reason;
    j["created_at"] = s.created_at;
    return j;
}

Json to_json(const std::vector<NoteSnapshotMeta>& list) {
    // An explicit array makes an empty list come out as [], where a default-constructed Json would
    // give null.
    Json out = Json::array();
    for (const auto& s : list) out.push_back(to_json(s));
    return out;
}

Json to_json(const SnapshotUsage& u) {
    Json top = Json::array();
    for (const auto& n : u.top_notes) {
        Json j;
        j["note_id"] = n.note_id;
        j["title"] = n.title;
        j["note_type"] = n.note_type;
        j["count"] = n.count;
        j["byte_size"] = n.byte_size;
        top.push_back(std::move(j));
    }
    Json j;
    j["total_count"] = u.total_count;
    j["total_bytes"] = u.total_bytes;
    j["top_notes"] = std::move(top);
    return j;
}

Result<std::optional<NoteSnapshot>> get_snapshot(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto rows = TRY((guard->query_rows<std::int64_t, std::int64_t, std::string, std::int64_t,
                                       std::string, std::string>(
        "SELECT id, note_id, content, byte_size, reason, created_at FROM note_snapshots "
        "WHERE id = ?1",
        id)));
    if (rows.empty()) return std::optional<NoteSnapshot>{};
    // The names are references into the row, so the moves below take its strings without copying
    // the content.
    auto& [sid, note_id, content, size, reason, created] = rows.front();
    return std::optional<NoteSnapshot>{NoteSnapshot{sid, note_id, std::move(content), size,
                                                    std::move(reason), std::move(created)}};
}

Result<std::vector<NoteSnapshotMeta>> list_snapshots(DbHandle& db, std::int64_t note_id,
                                                     std::optional<std::string_view> target_path) {
    auto guard = TRY(lock_conn(db));
    // IS also matches NULL with NULL: without a target path it finds the rows whose target_path is
    // NULL, where = would find none.
    auto rows =
        TRY((guard->query_rows<std::int64_t, std::int64_t, std::int64_t, std::string, std::string>(
            "SELECT id, note_id, byte_size, reason, created_at FROM note_snapshots "
            "WHERE note_id = ?1 AND target_path IS ?2 ORDER BY created_at DESC, id DESC",
            note_id, target_path)));
    std::vector<NoteSnapshotMeta> out;
    out.reserve(rows.size());
    for (auto& [id, nid, size, reason, created] : rows) {
        out.push_back({id, nid, size, std::move(reason), std::move(created)});
    }
    return out;
}

Result<SnapshotUsage> snapshot_usage(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    SnapshotUsage usage;
    // SUM over no rows is NULL, which does not read as an integer; COALESCE turns it into 0 for an
    // empty table.
    auto totals = TRY((guard->query_rows<std::int64_t, std::int64_t>(
        "SELECT COUNT(*), COALESCE(SUM(byte_size), 0) FROM note_snapshots")));
    if (!totals.empty()) std::tie(usage.total_count, usage.total_bytes) = totals.front();
    // The inner join leaves out versions whose note has no row in notes, while the totals above
    // still count them.
    auto top =
        TRY((guard->query_rows<std::int64_t, std::string, std::string, std::int64_t, std::int64_t>(
            "SELECT s.note_id, n.title, n.note_type, COUNT(*), SUM(s.byte_size) "
            "FROM note_snapshots s JOIN notes n ON n.id = s.note_id "
            "GROUP BY s.note_id ORDER BY SUM(s.byte_size) DESC LIMIT ?1",
            kTopNotes)));
    for (auto& [id, title, type, count, bytes] : top) {
        usage.top_notes.push_back({id, std::move(title), std::move(type), count, bytes});
    }
    return usage;
}

Result<std::int64_t> clear_note_snapshots(DbHandle& db, std::int64_t note_id) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->execute("DELETE FROM note_snapshots WHERE note_id = ?1", note_id));
}

Result<std::int64_t> clear_snapshots_older_than(DbHandle& db, std::int64_t days) {
    // Refused before the lock is taken. A 0 would match everything up to this moment, and -3 would
    // build "--3 days", which SQLite does not accept as a modifier.
    if (days < 1) {
        return fail(AppError::invalid_input("天数至少为 1；要清空全部请用「清空所有历史版本」"));
    }
    // 30 becomes "-30 days". The comparison below is between texts, so it follows time only while
    // created_at has the layout and local time that datetime() yields here.
    const std::string modifier = fmt::format("-{} days", days);
    auto guard = TRY(lock_conn(db));
    return TRY(guard->execute(
        "DELETE FROM note_snapshots WHERE created_at < datetime('now', 'localtime', ?1)",
        modifier));
}

Result<std::int64_t> clear_all_snapshots(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->execute("DELETE FROM note_snapshots"));
}

}  // namespace velmora::database::snapshots
