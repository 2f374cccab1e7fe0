#include "services/source_writeback.h"

#include "database/notes.h"

namespace velmora::services::source_writeback {

Result<void> set_note_source_file(database::Connection& conn, std::int64_t note_id,
                                  std::optional<std::string_view> path,
                                  std::optional<std::string_view> kind) {
    auto changed = TRY(
        conn.execute("UPDATE notes SET source_file_path = ?1, source_file_type = ?2 WHERE id = ?3",
                     path, kind, note_id));
    if (changed == 0) return std::unexpected(database::notes::note_not_found(note_id));
    return {};
}

Result<void> set_note_source_file(database::DbHandle& db, std::int64_t note_id,
                                  std::optional<std::string_view> path,
                                  std::optional<std::string_view> kind) {
    auto conn = TRY(database::lock_conn(db));
    return set_note_source_file(conn.conn(), note_id, path, kind);
}

Result<void> clear_url_mapping(database::Connection& conn, std::int64_t note_id) {
    TRY(conn.execute("DELETE FROM note_url_mapping WHERE note_id = ?1", note_id));
    return {};
}

Result<void> clear_url_mapping(database::DbHandle& db, std::int64_t note_id) {
    auto conn = TRY(database::lock_conn(db));
    return clear_url_mapping(conn.conn(), note_id);
}

Result<void> add_url_mapping(database::Connection& conn, std::int64_t note_id,
                             std::string_view internal_url, std::string_view original_url) {
    TRY(
        conn.execute("INSERT OR IGNORE INTO note_url_mapping (note_id, internal_url, original_url) "
                     "VALUES (?1, ?2, ?3)",
                     note_id, internal_url, original_url));
    return {};
}

Result<void> add_url_mapping(database::DbHandle& db, std::int64_t note_id,
                             std::string_view internal_url, std::string_view original_url) {
    auto conn = TRY(database::lock_conn(db));
    return add_url_mapping(conn.conn(), note_id, internal_url, original_url);
}

Result<std::optional<std::int64_t>> get_last_writeback_mtime(database::DbHandle& db,
                                                             std::int64_t note_id) {
    auto conn = TRY(database::lock_conn(db));
    auto stmt = TRY(conn->prepare("SELECT last_writeback_mtime FROM notes WHERE id = ?1"));
    // Past the prepare, whatever goes wrong reads as "not known".
    if (!stmt.bind_all(note_id)) return std::optional<std::int64_t>();
    auto row = stmt.step();
    if (!row || !*row) return std::optional<std::int64_t>();
    auto value = stmt.get<std::optional<std::int64_t>>(0);
    if (!value) return std::optional<std::int64_t>();
    return *value;
}

Result<void> set_last_writeback_mtime(database::Connection& conn, std::int64_t note_id,
                                      std::int64_t seconds) {
    TRY(conn.execute("UPDATE notes SET last_writeback_mtime = ?1 WHERE id = ?2", seconds, note_id));
    return {};
}

Result<void> set_last_writeback_mtime(database::DbHandle& db, std::int64_t note_id,
                                      std::int64_t seconds) {
    auto conn = TRY(database::lock_conn(db));
    return set_last_writeback_mtime(conn.conn(), note_id, seconds);
}

}  // namespace velmora::services::source_writeback
