/*
 * Runs the statements that move notes into and out of the trash, list it, delete from it for good
 * and pick the rows due for purging. Each changing statement tests is_deleted in its WHERE clause,
 * so its row count shows whether a note was in the expected state, and a mismatch gives none or a
 * lower count instead of an error. Functions that lock for themselves cannot be nested under a
 * held guard, which is why restore_notes_batch loops over restore_note without a lock of its own.
 */
#include "database/trash.h"

#include <fmt/format.h>

#include <tuple>

#include "database/in_list.h"
#include "util/json_null.h"
#include "util/json_text.h"

namespace velmora::database::trash {

nlohmann::ordered_json to_json(const TrashItem& item) {
    nlohmann::ordered_json j = notes::to_json(item.note);
    j["deleted_at"] = util::or_null(item.deleted_at);
    return j;
}

// The note writer adds only members, so the braces are written here and deleted_at can follow
// inside the same object. Key order must stay in step with to_json.
void write_json(util::JsonText& out, const TrashItem& item) {
    out.begin_object();
    notes::write_json_members(out, item.note);
    out.member("deleted_at", item.deleted_at);
    out.end_object();
}

std::size_t json_text_bytes(const TrashItem& item) {
    return notes::json_text_bytes(item.note) + 32;
}

nlohmann::ordered_json to_json(const RestoreBatchResult& result) {
    nlohmann::ordered_json j;
    j["restored"] = result.restored;
    j["toRoot"] = result.to_root;
    return j;
}

Result<std::int64_t> trash_notes_batch(DbHandle& db, std::span<const std::int64_t> ids) {
    if (ids.empty()) return 0;
    auto guard = TRY(lock_conn(db));
    // The is_deleted = 0 test also protects the deleted_at of notes already in the trash: without
    // it, trashing them again would restart their time there.
    auto stmt = TRY(guard->prepare(
        fmt::format("UPDATE notes SET is_deleted = 1, deleted_at = datetime('now', 'localtime') "
                    "WHERE id IN ({}) AND is_deleted = 0",
                    in_list_markers(ids.size()))));
    // SQLite numbers parameters from 1, so ids[0] goes to parameter 1.
    for (std::size_t i = 0; i < ids.size(); ++i) TRY(stmt.bind(static_cast<int>(i + 1), ids[i]));
    return TRY(stmt.execute());
}

Result<std::int64_t> trash_all_notes(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    return TRY(
        guard->execute("UPDATE notes SET is_deleted = 1, deleted_at = datetime('now', 'localtime') "
                       "WHERE is_deleted = 0"));
}

Result<notes::PageResult<TrashItem>> list_trash(DbHandle& db, notes::Paging paging) {
    auto guard = TRY(lock_conn(db));
    Connection& conn = guard.conn();
    notes::PageResult<TrashItem> page;
    page.page = paging.page;
    page.page_size = paging.page_size;
    page.total =
        TRY(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE is_deleted = 1"));
    // The page's ids in list order first, then each row through the one note
    // reader, so a trash item reads exactly like a note elsewhere.
    auto rows = TRY((conn.query_rows<std::int64_t, std::optional<std::string>>(
        "SELECT id, deleted_at FROM notes WHERE is_deleted = 1 "
        "ORDER BY deleted_at DESC LIMIT ?1 OFFSET ?2",
        static_cast<std::int64_t>(paging.page_size), paging.offset())));
    page.items.reserve(rows.size());
    for (auto& [id, deleted_at] : rows) {
        // Takes the connection rather than the handle because the lock is already held. One note
        // that cannot be read fails the whole page.
        auto note = TRY(notes::get_note_on_conn(conn, id));
        page.items.push_back({std::move(note), std::move(deleted_at)});
    }
    return page;
}

Result<std::optional<bool>> restore_note(DbHandle& db, std::int64_t id) {
    bool has_folder = false;
    {
        // The inner block ends this guard before the second lock_conn below, which would otherwise
        // ask for a lock this function still holds.
        auto guard = TRY(lock_conn(db));
        auto folder = guard->query_optional<std::optional<std::int64_t>>(
            "SELECT folder_id FROM notes WHERE id = ?1", id);
        // Three things must hold: the query succeeded, a row was found, and its folder_id is not
        // NULL.
        has_folder = folder && *folder && **folder;
    }
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute(
        "UPDATE notes SET is_deleted = 0, deleted_at = NULL WHERE id = ?1 AND is_deleted = 1", id));
    // An unknown id and a live note both change no row, and the folder answer read above is
    // dropped.
    if (changed == 0) return std::optional<bool>{};
    return std::optional<bool>{has_folder};
}

Result<RestoreBatchResult> restore_notes_batch(DbHandle& db, std::span<const std::int64_t> ids) {
    RestoreBatchResult result;
    // An id listed twice counts once, since the note is live by its second turn. For ids 5, 5, 9
    // with 5 trashed outside a folder and 9 live, restored and to_root are both 1.
    for (std::int64_t id : ids) {
        auto restored = TRY(restore_note(db, id));
        if (!restored) continue;
        ++result.restored;
        if (!*restored) ++result.to_root;
    }
    return result;
}

Result<std::optional<DeletedNote>> delete_trashed_note(DbHandle& db, std::int64_t id) {
    DeletedNote deleted{id, std::nullopt};
    {
        auto guard = TRY(lock_conn(db));
        // The path must be read first, as it is gone once the row is deleted. This read ignores
        // is_deleted; the DELETE below decides, and the path is discarded when it removes nothing.
        auto path = guard->query_optional<std::optional<std::string>>(
            "SELECT source_file_path FROM notes WHERE id = ?1", id);
        if (path && *path) deleted.source_file_path = **path;
    }
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute("DELETE FROM notes WHERE id = ?1 AND is_deleted = 1", id));
    if (changed == 0) return std::optional<DeletedNote>{};
    return std::optional<DeletedNote>{std::move(deleted)};
}

Result<EmptiedTrash> empty_trash(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    EmptiedTrash out;
    auto rows = TRY((guard->query_rows<std::int64_t, std::optional<std::string>>(
        "SELECT id, source_file_path FROM notes WHERE is_deleted = 1")));
    out.notes.reserve(rows.size());
    for (auto& [id, path] : rows) out.notes.push_back({id, std::move(path)});
    out.rows_deleted = TRY(guard->execute("DELETE FROM notes WHERE is_deleted = 1"));
    return out;
}

Result<std::vector<std::int64_t>> select_due_notes(DbHandle& db, std::uint32_t days,
                                                   std::string_view since, std::string_view now) {
    auto guard = TRY(lock_conn(db));
    // COALESCE is needed because the two-argument MAX gives NULL if either side is NULL, and such
    // a row would not become due. MAX compares text, which follows time order only because both
    // use the same fixed format. For a note deleted on the 1st, since on the 5th at the same hour
    // and 7 days, counting starts on the 5th and the note is due from the 12th; the <= includes
    // that exact second.
    auto rows = TRY((guard->query_rows<std::int64_t>(
        "SELECT id FROM notes WHERE is_deleted = 1 AND "
        "datetime(MAX(COALESCE(deleted_at, ?2), ?2), '+' || ?1 || ' days') <= datetime(?3)",
        static_cast<std::int64_t>(days), since, now)));
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& [id] : rows) ids.push_back(id);
    return ids;
}

}  // namespace velmora::database::trash
