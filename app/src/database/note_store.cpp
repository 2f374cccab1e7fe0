/*
 * Changes notes in place, mostly with one UPDATE under the connection lock. For a single note the
 * number of changed rows is the existence check: 0 means no usable row and leads to an error, with
 * no SELECT beforehand. move_notes_batch instead passes over ids that match nothing. A change that
 * also sets updated_at moves the note up in the lists ordered by update time.
 */
#include "database/note_store.h"

#include <fmt/format.h>

#include <string>

#include "database/in_list.h"
#include "database/links.h"
#include "database/sort_order.h"
#include "util/hash.h"

namespace velmora::database::notes {

Result<void> move_note_to_folder(DbHandle& db, std::int64_t id,
                                 std::optional<std::int64_t> folder_id) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(
        guard->execute("UPDATE notes SET folder_id = ?1, updated_at = datetime('now', 'localtime') "
                       "WHERE id = ?2 AND is_deleted = 0",
                       folder_id, id));
    // SQLite counts matched rows even when the value stays the same, so a move to the current
    // folder is no error.
    if (changed == 0) return fail(note_not_found(id));
    return {};
}

Result<void> set_note_scratch(DbHandle& db, std::int64_t id, bool scratch) {
    auto guard = TRY(lock_conn(db));
    // updated_at is left alone, so the note keeps its place by update time.
    auto changed = TRY(guard->execute(
        "UPDATE notes SET is_scratch = ?1 WHERE id = ?2 AND is_deleted = 0", scratch, id));
    if (changed == 0) return fail(note_not_found(id));
    return {};
}

Result<bool> toggle_pin(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(
        guard->execute("UPDATE notes SET is_pinned = CASE WHEN is_pinned = 0 THEN 1 ELSE 0 END, "
                       "updated_at = datetime('now', 'localtime') WHERE id = ?1 AND is_deleted = 0",
                       id));
    if (changed == 0) return fail(note_not_found(id));
    // Read back under the same lock, so the answer is the state this call wrote.
    return TRY(guard->query_value<bool>("SELECT is_pinned FROM notes WHERE id = ?1", id));
}

Result<Note> update_note_fields_guarded(DbHandle& db, std::int64_t id, const NoteInput& input,
                                        std::string_view encrypted_placeholder) {
    const std::string normalized = links::normalize_title(input.title);
    const std::string hash = util::sha256_hex(input.content);
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    // Test and write are one statement. An encrypted row accepts only the placeholder as content,
    // so its title or folder can still change while locked. The normalized title and the hash are
    // written together with the text they derive from.
    auto changed = TRY(conn.execute(
        "UPDATE notes SET title = ?1, content = ?2, folder_id = ?3, title_normalized = ?4, "
        "content_hash = ?5, updated_at = datetime('now', 'localtime') "
        "WHERE id = ?6 AND (is_encrypted = 0 OR ?2 = ?7)",
        input.title, input.content, input.folder_id, normalized, hash, id, encrypted_placeholder));
    if (changed == 0) {
        // Nothing changed: either no such row, or plain text aimed at an
        // encrypted one. The second would be stored in clear beside the
        // sealed text and lost when the note is decrypted.
        auto encrypted =
            TRY(conn.query_optional<bool>("SELECT is_encrypted FROM notes WHERE id = ?1", id));
        // No row at all gives an empty optional, which falls through to not found.
        if (encrypted.value_or(false)) {
            return fail(AppError::invalid_input("笔记已加密，请先解锁后再编辑"));
        }
        return fail(note_not_found(id));
    }
    return TRY(get_note_on_conn(conn, id));
}

Result<void> reorder_notes(DbHandle& db, std::span<const std::int64_t> ordered_ids) {
    if (ordered_ids.empty()) return {};
    return write_sort_order(db, "reorder_notes",
                            "UPDATE notes SET sort_order = ?1 WHERE id = ?2 AND is_deleted = 0",
                            ordered_ids, kSortOrderStep);
}

Result<std::int64_t> move_notes_batch(DbHandle& db, std::span<const std::int64_t> ids,
                                      std::optional<std::int64_t> folder_id) {
    if (ids.empty()) return 0;
    const std::string marks = in_list_markers(ids.size());
    auto guard = TRY(lock_conn(db));
    auto stmt =
        TRY(guard->prepare(fmt::format("UPDATE notes SET folder_id = ? WHERE id IN ({})", marks)));
    TRY(stmt.bind(1, folder_id));
    // The folder is parameter 1, so three ids take 2, 3 and 4.
    for (std::size_t i = 0; i < ids.size(); ++i) TRY(stmt.bind(static_cast<int>(i) + 2, ids[i]));
    // An id listed twice counts once and an unknown one not at all, so the result can be below
    // ids.size().
    return TRY(stmt.execute());
}

}  // namespace velmora::database::notes
