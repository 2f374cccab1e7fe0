/*
 * Sets the hidden flag of a note and reads the flagged notes back, each call under its own hold of
 * the connection lock. The paged read shares one filter between its count and its id query, so the
 * total and the rows describe the same set. Trashed notes are left out throughout, and TRY hands a
 * database error to the caller.
 */
#include "database/hidden_notes.h"

#include <string>

namespace velmora::database::hidden_notes {

Result<void> set_note_hidden(DbHandle& db, std::int64_t id, bool hidden) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(
        guard->execute("UPDATE notes SET is_hidden = ?1, updated_at = datetime('now', 'localtime') "
                       "WHERE id = ?2 AND is_deleted = 0",
                       static_cast<std::int64_t>(hidden ? 1 : 0), id));
    // SQLite counts matched rows, not altered values, so hiding an already hidden note still
    // succeeds; zero means no live note has the id.
    if (changed == 0) return fail(database::notes::note_not_found(id));
    return {};
}

Result<notes::PageResult<notes::Note>> list_hidden_notes(DbHandle& db, const HiddenScope& scope,
                                                         notes::Paging paging) {
    std::string filter;
    bool by_folder = false;
    if (scope.uncategorized) {
        filter = " AND folder_id IS NULL";
    } else if (scope.folder_id) {
        filter = " AND folder_id = ?1";
        by_folder = true;
    }
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();

    auto count = TRY(
        conn.prepare("SELECT COUNT(*) FROM notes WHERE is_deleted = 0 AND is_hidden = 1" + filter));
    if (by_folder) TRY(count.bind(1, *scope.folder_id));
    notes::PageResult<notes::Note> result;
    if (TRY(count.step())) result.total = TRY(count.get<std::int64_t>(0));

    // Ids first along idx_notes_hidden (is_hidden, updated_at DESC), then
    // only the page's rows are read whole.
    std::string limit = by_folder ? " LIMIT ?2 OFFSET ?3" : " LIMIT ?1 OFFSET ?2";
    auto page = TRY(conn.prepare("SELECT id FROM notes WHERE is_deleted = 0 AND is_hidden = 1" +
                                 filter + " ORDER BY updated_at DESC" + limit));
    // With a folder the page size goes to ?2 and the offset to ?3; without one they go to ?1 and
    // ?2.
    int index = 0;
    if (by_folder) TRY(page.bind(++index, *scope.folder_id));
    TRY(page.bind(++index, static_cast<std::int64_t>(paging.page_size)));
    TRY(page.bind(++index, paging.offset()));
    std::vector<std::int64_t> ids;
    while (TRY(page.step())) ids.push_back(TRY(page.get<std::int64_t>(0)));
    result.items.reserve(ids.size());
    // Runs on the connection the guard still holds; one note that fails to load fails the whole
    // page.
    for (std::int64_t id : ids) result.items.push_back(TRY(notes::get_note_on_conn(conn, id)));
    result.page = paging.page;
    result.page_size = paging.page_size;
    return result;
}

Result<std::vector<std::optional<std::int64_t>>> list_hidden_folder_ids(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    // IS NULL yields 1 for a null folder, so DESC puts it first: 7, null, 3 comes out as null, 3,
    // 7.
    auto stmt = TRY(guard->prepare(
        "SELECT DISTINCT folder_id FROM notes WHERE is_deleted = 0 AND is_hidden = 1 "
        "ORDER BY folder_id IS NULL DESC, folder_id ASC"));
    std::vector<std::optional<std::int64_t>> ids;
    while (TRY(stmt.step())) ids.push_back(TRY(stmt.get<std::optional<std::int64_t>>(0)));
    return ids;
}

}  // namespace velmora::database::hidden_notes
