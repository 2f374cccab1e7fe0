/*
 * Turns rows of notes into Note records, writes those records as JSON, and creates, rewrites,
 * trashes, counts and looks up notes. Reads of a whole note go through kSelectNote and
 * read_prepared, and both JSON forms draw their members from note_fields. Writers that take text
 * compute the content hash, and the title key when there is a title, before the statement runs, so
 * text and derived columns change together. Functions taking a DbHandle lock the connection
 * themselves; those taking a Connection rely on the caller's hold.
 */
#include "database/notes.h"

#include <fmt/format.h>

#include "database/links.h"
#include "util/hash.h"
#include "util/json_fields.h"
#include "util/json_text.h"
#include "vl_core/hash.h"

namespace velmora::database::notes {

namespace {

// Shared by both readers; the column order is the read order of row_to_note.
constexpr std::string_view kSelectNote =
    "SELECT id, title, content, folder_id, is_daily, daily_date, is_pinned, is_hidden, "
    "is_encrypted, word_count, created_at, updated_at, source_file_path, source_file_type, "
    "sort_order, note_type, is_scratch FROM notes WHERE id = ?1";

// The indexes follow kSelectNote, not the record: is_scratch is selected last and read at 16,
// though Note and the JSON place it right after is_encrypted. The first cell that fails to convert
// ends the read, so no partly filled note is returned.
vl_core::sql::Result<Note> row_to_note(const vl_core::sql::Statement& row) {
    Note n;
    n.id = TRY(row.get<std::int64_t>(0));
    n.title = TRY(row.get<std::string>(1));
    n.content = TRY(row.get<std::string>(2));
    n.folder_id = TRY(row.get<std::optional<std::int64_t>>(3));
    n.is_daily = TRY(row.get<bool>(4));
    n.daily_date = TRY(row.get<std::optional<std::string>>(5));
    n.is_pinned = TRY(row.get<bool>(6));
    n.is_hidden = TRY(row.get<bool>(7));
    n.is_encrypted = TRY(row.get<bool>(8));
    n.word_count = TRY(row.get<std::int64_t>(9));
    n.created_at = TRY(row.get<std::string>(10));
    n.updated_at = TRY(row.get<std::string>(11));
    n.source_file_path = TRY(row.get<std::optional<std::string>>(12));
    n.source_file_type = TRY(row.get<std::optional<std::string>>(13));
    n.sort_order = TRY(row.get<std::int64_t>(14));
    n.note_type = TRY(row.get<std::string>(15));
    n.is_scratch = TRY(row.get<bool>(16));
    return n;
}

// Binds, steps once and maps the row of a prepared read statement.
vl_core::sql::Result<Note> read_prepared(vl_core::sql::Statement& stmt, std::int64_t id) {
    TRY(stmt.bind(1, id));
    // A missing row becomes an error here; get_note_on_conn hands it on, and get_note turns it
    // into an empty optional.
    if (!TRY(stmt.step())) return std::unexpected(vl_core::sql::Error::no_rows());
    return row_to_note(stmt);
}

// The fields of the record in their order, once, for both writers: `put`
// takes a key and a value (an optional one being null when empty).
template <class Put>
void note_fields(const Note& n, Put&& put) {
    // The order of these calls is the key order of both JSON forms, which keeps them alike. A
    // field added here appears in both and also raises the count reserved in to_json.
    put("id", n.id);
    put("title", n.title);
    put("content", n.content);
    put("folder_id", n.folder_id);
    put("is_daily", n.is_daily);
    put("daily_date", n.daily_date);
    put("is_pinned", n.is_pinned);
    put("is_hidden", n.is_hidden);
    put("is_encrypted", n.is_encrypted);
    put("is_scratch", n.is_scratch);
    put("word_count", n.word_count);
    put("created_at", n.created_at);
    put("updated_at", n.updated_at);
    put("source_file_path", n.source_file_path);
    put("source_file_type", n.source_file_type);
    put("sort_order", n.sort_order);
    put("note_type", n.note_type);
}

}  // namespace

AppError note_not_found(std::int64_t id) {
    return AppError::not_found(fmt::format("笔记 {} 不存在", id));
}

nlohmann::ordered_json to_json(const Note& n) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // get_ref throws unless j already holds an object, hence the object() above. The 17 reserved
    // below equals the number of put calls in note_fields, so the container need not regrow.
    auto& fields = j.get_ref<nlohmann::ordered_json::object_t&>();
    fields.reserve(17);
    note_fields(n, util::JsonTreeFields{fields});
    return j;
}

void write_json_members(util::JsonText& out, const Note& n) {
    note_fields(n, util::JsonTextFields{out});
}

void write_json(util::JsonText& out, const Note& n) {
    out.begin_object();
    write_json_members(out, n);
    out.end_object();
}

std::size_t json_text_bytes(const Note& n) {
    auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
    const std::size_t texts = n.title.size() + n.content.size() + n.created_at.size() +
                              n.updated_at.size() + n.note_type.size() + size(n.daily_date) +
                              size(n.source_file_path) + size(n.source_file_type);
    // With 1600 bytes of text this gives 1600 + 100 + 512 = 2212. Text made mostly of escaped
    // characters can need more, so the result is an estimate and not a limit.
    return texts + texts / 16 + 512;
}

std::string to_json_text(const Note& n) {
    util::JsonText out;
    out.reserve(json_text_bytes(n));
    write_json(out, n);
    return out.take();
}

vl_core::sql::Result<Note> get_note_on_conn(Connection& conn, std::int64_t id) {
    auto stmt = TRY(conn.prepare(kSelectNote));
    return read_prepared(stmt, id);
}

Result<std::optional<Note>> get_note(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(kSelectNote));
    auto note = read_prepared(stmt, id);
    // read_prepared is called without TRY, so a failed bind, step or conversion ends here just
    // like a missing row. Lock and prepare failures have already returned above.
    if (!note) return std::optional<Note>{};
    return std::optional<Note>{std::move(*note)};
}

Result<Note> create_note(DbHandle& db, const NoteInput& input) {
    auto guard = TRY(lock_conn(db));
    return create_note_on_conn(guard.conn(), input);
}

Result<Note> create_note_on_conn(Connection& conn, const NoteInput& input) {
    auto inserter = TRY(NoteInserter::prepare(conn));
    const std::int64_t id = TRY(inserter.insert(input));
    // The row is read back because the insert names neither created_at nor word_count, among
    // others; their values exist only in the stored row.
    return TRY(get_note_on_conn(conn, id));
}

// In a folder without live notes MAX is NULL, so the fallback gives -1000 + 1000 = 0; with a
// largest value of 3000 the new note gets 4000. The subquery runs again at each execution, so
// notes inserted one after another into the same folder get 0, 1000, 2000 and so on.
Result<NoteInserter> NoteInserter::prepare(Connection& conn) {
    // "folder_id IS ?3" matches NULL with NULL, so notes without a folder form
    // one group, and lets the (folder_id, sort_order) index answer the MAX.
    auto stmt = TRY(conn.prepare(
        "INSERT INTO notes (title, content, folder_id, title_normalized, content_hash, "
        "stable_uuid, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "COALESCE((SELECT MAX(sort_order) FROM notes WHERE folder_id IS ?3 AND is_deleted = 0), "
        "-1000) + 1000)"));
    return NoteInserter(conn, std::move(stmt));
}

Result<std::int64_t> NoteInserter::insert(const NoteInput& input) {
    const std::string normalized = links::normalize_title(input.title);
    const std::string hash = util::sha256_hex(input.content);
    const std::string uuid = vl_core::new_uuid_v4();
    // The statement is reused between calls, and SQLite refuses to bind to one that has been
    // stepped and not reset, so the reset must come before bind_all.
    TRY(stmt_.reset());
    TRY(stmt_.bind_all(input.title, input.content, input.folder_id, normalized, hash, uuid));
    TRY(stmt_.execute());
    return conn_->last_insert_rowid();
}

Result<void> update_note_content(DbHandle& db, std::int64_t id, std::string_view content) {
    // Hashing happens before the lock is taken, so a long text does not lengthen the hold on the
    // connection.
    const std::string hash = util::sha256_hex(content);
    auto guard = TRY(lock_conn(db));
    auto changed =
        TRY(guard->execute("UPDATE notes SET content = ?1, content_hash = ?2, "
                           "updated_at = datetime('now','localtime') WHERE id = ?3",
                           content, hash, id));
    // The WHERE tests the id alone, so a note in the trash is still updated and zero means that no
    // row has the id.
    if (changed == 0) return fail(note_not_found(id));
    return {};
}

Result<Note> update_note_fields(DbHandle& db, std::int64_t id, const NoteInput& input) {
    auto guard = TRY(lock_conn(db));
    return update_note_fields_on_conn(guard.conn(), id, input);
}

// All three input fields are written, so an empty folder_id takes the note out of its folder
// rather than leaving it there. The statement does not set sort_order: a note moved to another
// folder is not placed last there, as a new note would be.
Result<Note> update_note_fields_on_conn(Connection& conn, std::int64_t id, const NoteInput& input) {
    const std::string normalized = links::normalize_title(input.title);
    const std::string hash = util::sha256_hex(input.content);
    auto changed = TRY(conn.execute(
        "UPDATE notes SET title = ?1, content = ?2, folder_id = ?3, title_normalized = ?4, "
        "content_hash = ?5, updated_at = datetime('now', 'localtime') WHERE id = ?6",
        input.title, input.content, input.folder_id, normalized, hash, id));
    if (changed == 0) return fail(note_not_found(id));
    return TRY(get_note_on_conn(conn, id));
}

Result<bool> soft_delete_note(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    // The is_deleted = 0 test makes a second call match nothing, so deleted_at keeps the time of
    // the first one.
    auto changed = TRY(
        guard->execute("UPDATE notes SET is_deleted = 1, deleted_at = datetime('now','localtime') "
                       "WHERE id = ?1 AND is_deleted = 0",
                       id));
    return changed > 0;
}

Result<std::int64_t> count_live_notes(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    // COUNT yields one row even for an empty table, so there is a value to read: 0.
    return TRY(guard->query_value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE is_deleted = 0"));
}

Result<std::int64_t> count_notes(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->query_value<std::int64_t>("SELECT COUNT(*) FROM notes"));
}

Result<std::optional<std::int64_t>> find_note_id_by_uuid(Connection& conn, std::string_view uuid) {
    return TRY(
        conn.query_optional<std::int64_t>("SELECT id FROM notes WHERE stable_uuid = ?1", uuid));
}

Result<std::optional<std::int64_t>> find_note_id_by_uuid(DbHandle& db, std::string_view uuid) {
    auto guard = TRY(lock_conn(db));
    // guard.conn() is a Connection, so this picks the overload above and does not call itself.
    return find_note_id_by_uuid(guard.conn(), uuid);
}

}  // namespace velmora::database::notes
