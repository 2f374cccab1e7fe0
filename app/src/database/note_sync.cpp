// The sync writes of database/note_sync.h.
#include "database/note_sync.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>
#include <unordered_set>
#include <utility>

#include "database/fts_merging.h"
#include "database/links.h"
#include "services/whiteboard.h"
#include "util/hash.h"
#include "vl_core/log.h"
#include "vl_core/plain_text.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::database::notes {

namespace {

constexpr const char* kNotesTarget = "velmora_lib::database::notes";

// The content hash of an encrypted note: of the blob's lower-case hex text.
std::string blob_content_hash(std::span<const std::uint8_t> blob) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(blob.size() * 2);
    for (std::uint8_t b : blob) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0xF]);
    }
    return util::sha256_hex(hex);
}

}  // namespace

namespace {

// What a note of this type is found by besides its title and content.
std::optional<std::string> type_search_text(std::string_view note_type, std::string_view content) {
    if (note_type != "whiteboard") return std::nullopt;
    auto scene = services::whiteboard::validate_scene(content);
    return scene ? services::whiteboard::scene_search_text(*scene) : std::string();
}

}  // namespace

Result<std::int64_t> insert_pulled_note(Connection& conn, const SyncNoteInput& input,
                                        const PulledNoteMeta& meta) {
    const std::string normalized = meta.title_normalized ? std::string(*meta.title_normalized)
                                                         : links::normalize_title(input.title);
    const std::string hash =
        meta.content_hash ? std::string(*meta.content_hash) : util::sha256_hex(input.content);
    std::optional<std::string> daily_date;
    if (input.is_daily) daily_date = input.daily_date;
    // A large text passes through a small page cache; without one it is
    // written all the same.
    std::optional<SmallPageCache> cache;
    if (input.content.size() >= kLargeTextBytes) {
        if (auto small = SmallPageCache::begin(conn)) cache.emplace(std::move(*small));
    }
    TRY(conn.execute(
        "INSERT INTO notes (title, content, folder_id, title_normalized, content_hash, "
        "stable_uuid, is_daily, daily_date, is_hidden, note_type, search_text, updated_at, "
        "created_at, folder_moved_at, word_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, "
        "COALESCE(?12, datetime('now', 'localtime')), COALESCE(?13, datetime('now', "
        "'localtime')), ?14, ?15)",
        input.title, vl_core::sql::BorrowedText{input.content}, input.folder_id, normalized, hash,
        input.stable_id, input.is_daily, daily_date, input.is_hidden, meta.note_type,
        type_search_text(meta.note_type, input.content), meta.updated_at, meta.created_at,
        meta.folder_moved_at, meta.word_count.value_or(0)));
    return conn.last_insert_rowid();
}

Result<Note> insert_note_from_sync(Connection& conn, const SyncNoteInput& input) {
    const std::int64_t id = TRY(insert_pulled_note(conn, input, {}));
    return TRY(get_note_on_conn(conn, id));
}

Result<Note> insert_note_from_sync(DbHandle& db, const SyncNoteInput& input) {
    auto guard = TRY(lock_conn(db));
    return insert_note_from_sync(guard.conn(), input);
}

Result<void> overwrite_note_from_sync(DbHandle& db, std::int64_t id, const SyncNoteFields& input,
                                      std::string_view updated_at) {
    auto guard = TRY(lock_conn(db));
    return overwrite_note_from_sync(guard.conn(), id, input, updated_at);
}

Result<void> set_note_type(Connection& conn, std::int64_t id, std::string_view note_type,
                           const std::optional<std::string>& search_text) {
    // A row that already holds both values is left alone: rewriting it would
    // only have its triggers index and count the same text once more.
    TRY(
        conn.execute("UPDATE notes SET note_type = ?1, search_text = ?2 WHERE id = ?3 AND "
                     "(note_type IS NOT ?1 OR search_text IS NOT ?2)",
                     note_type, search_text, id));
    return {};
}

Result<void> set_note_type(DbHandle& db, std::int64_t id, std::string_view note_type,
                           const std::optional<std::string>& search_text) {
    auto guard = TRY(lock_conn(db));
    return set_note_type(guard.conn(), id, note_type, search_text);
}

Result<void> apply_note_type(Connection& conn, std::int64_t id, std::string_view note_type,
                             std::string_view content) {
    return set_note_type(conn, id, note_type, type_search_text(note_type, content));
}

Result<void> apply_note_type(DbHandle& db, std::int64_t id, std::string_view note_type,
                             std::string_view content) {
    // The scene is parsed before the lock is taken.
    return set_note_type(db, id, note_type, type_search_text(note_type, content));
}

Result<void> set_note_timestamps(Connection& conn, std::int64_t id, std::string_view updated_at,
                                 const std::optional<std::string>& created_at) {
    TRY(conn.execute(
        "UPDATE notes SET updated_at = ?1, created_at = COALESCE(?2, created_at) WHERE id = ?3",
        updated_at, created_at, id));
    return {};
}

Result<void> set_note_timestamps(DbHandle& db, std::int64_t id, std::string_view updated_at,
                                 const std::optional<std::string>& created_at) {
    auto guard = TRY(lock_conn(db));
    return set_note_timestamps(guard.conn(), id, updated_at, created_at);
}

Result<void> align_daily_flag(Connection& conn, std::int64_t id, bool remote_daily,
                              const std::optional<std::string>& remote_date) {
    auto local_daily =
        TRY(conn.query_optional<bool>("SELECT is_daily FROM notes WHERE id = ?1", id));
    if (!local_daily) return {};
    if (!remote_daily && *local_daily) {
        TRY(conn.execute("UPDATE notes SET is_daily = 0, daily_date = NULL WHERE id = ?1", id));
        vl_core::log::info(kNotesTarget,
                           "[sync] note#{} 远端已不是每日笔记 → 本地清除 is_daily 标记", id);
        return {};
    }
    if (!remote_daily || *local_daily || !remote_date || remote_date->empty()) return {};
    auto holder = TRY(conn.query_optional<std::int64_t>(
        "SELECT id FROM notes WHERE is_daily = 1 AND daily_date = ?1 AND is_deleted = 0 "
        "AND id != ?2 ORDER BY id LIMIT 1",
        *remote_date, id));
    if (holder) {
        vl_core::log::warn(kNotesTarget,
                           "[sync] note#{} 远端标记为 {} 的日记，但本地 note#{} 已占着这天 → 保持 "
                           "note#{} 为普通笔记，请手动合并",
                           id, *remote_date, *holder, id);
        return {};
    }
    TRY(conn.execute("UPDATE notes SET is_daily = 1, daily_date = ?1 WHERE id = ?2", *remote_date,
                     id));
    vl_core::log::info(kNotesTarget, "[sync] note#{} 从远端 manifest 恢复为 {} 的每日笔记", id,
                       *remote_date);
    return {};
}

Result<void> align_daily_flag(DbHandle& db, std::int64_t id, bool remote_daily,
                              const std::optional<std::string>& remote_date) {
    auto guard = TRY(lock_conn(db));
    return align_daily_flag(guard.conn(), id, remote_daily, remote_date);
}

Result<void> mark_hidden(Connection& conn, std::int64_t id) {
    TRY(conn.execute("UPDATE notes SET is_hidden = 1 WHERE id = ?1 AND is_hidden = 0", id));
    return {};
}

Result<void> mark_hidden(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    return mark_hidden(guard.conn(), id);
}

Result<void> set_folder_moved_at(Connection& conn, std::int64_t id,
                                 const std::optional<std::string>& moved_at) {
    // A row that holds the time already is left alone: an UPDATE rewrites
    // the whole row, a large text included.
    TRY(conn.execute(
        "UPDATE notes SET folder_moved_at = ?2 WHERE id = ?1 AND folder_moved_at IS NOT ?2", id,
        moved_at));
    return {};
}

Result<void> set_folder_moved_at(DbHandle& db, std::int64_t id,
                                 const std::optional<std::string>& moved_at) {
    auto guard = TRY(lock_conn(db));
    return set_folder_moved_at(guard.conn(), id, moved_at);
}

Result<std::int64_t> write_encrypted_note_from_sync(Connection& conn, std::string_view stable_id,
                                                    std::string_view title,
                                                    std::optional<std::int64_t> folder_id,
                                                    std::span<const std::uint8_t> blob) {
    const std::string normalized = links::normalize_title(title);
    const std::string hash = blob_content_hash(blob);
    const vl_core::sql::Blob bytes{blob};
    auto existing = TRY(conn.query_optional<std::int64_t>(
        "SELECT id FROM notes WHERE stable_uuid = ?1", stable_id));
    if (!existing) {
        TRY(conn.execute(
            "INSERT INTO notes (title, content, folder_id, title_normalized, content_hash, "
            "stable_uuid, is_encrypted, encrypted_blob) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7)",
            title, kEncryptedPlaceholder, folder_id, normalized, hash, stable_id, bytes));
        return conn.last_insert_rowid();
    }
    TRY(conn.execute(
        "UPDATE notes SET title = ?1, title_normalized = ?2, content = ?3, content_hash = ?4, "
        "folder_id = ?5, is_encrypted = 1, encrypted_blob = ?6, is_deleted = 0, deleted_at = NULL, "
        "updated_at = datetime('now', 'localtime') WHERE id = ?7",
        title, normalized, kEncryptedPlaceholder, hash, folder_id, bytes, *existing));
    return *existing;
}

Result<std::int64_t> write_encrypted_note_from_sync(DbHandle& db, std::string_view stable_id,
                                                    std::string_view title,
                                                    std::optional<std::int64_t> folder_id,
                                                    std::span<const std::uint8_t> blob) {
    auto guard = TRY(lock_conn(db));
    return write_encrypted_note_from_sync(guard.conn(), stable_id, title, folder_id, blob);
}

namespace {

// The insert triggers as this program creates them, white space collapsed,
// and what each one writes, as one statement for the rows after ?1.
struct InsertTrigger {
    std::string_view name;
    std::string_view sql;
};
constexpr InsertTrigger kFullTextTrigger{
    "notes_fts_insert",
    "CREATE TRIGGER notes_fts_insert AFTER INSERT ON notes BEGIN INSERT INTO notes_fts(rowid, "
    "title, fts_body) VALUES (new.id, new.title, COALESCE(new.search_text, new.content)); END"};
constexpr InsertTrigger kWordCountTrigger{
    "notes_word_count_insert",
    "CREATE TRIGGER notes_word_count_insert AFTER INSERT ON notes BEGIN UPDATE notes SET "
    "word_count = vl_word_count( CASE WHEN new.note_type = 'whiteboard' THEN "
    "COALESCE(new.search_text, '') ELSE new.content END, new.is_encrypted) WHERE id = new.id; "
    "END"};
constexpr const char* kWordCountRowSql =
    "UPDATE notes SET word_count = vl_word_count(CASE WHEN note_type = 'whiteboard' THEN "
    "COALESCE(search_text, '') ELSE content END, is_encrypted) WHERE id = ?1";
// The side index's log of changed notes (vl_core::cjk_index): a new note is
// logged with no old text. The statement of its insert opens a journal of
// its own (a trigger writes a second table, and the row may still be
// refused), which copies every page the insert touches first; with the
// trigger out for the batch, the insert of a new note needs none.
constexpr InsertTrigger kCjkLogTrigger{
    "notes_cjk_log_insert",
    "CREATE TRIGGER notes_cjk_log_insert AFTER INSERT ON notes BEGIN INSERT OR IGNORE INTO "
    "notes_cjk_log (note_id) VALUES (new.id); END"};
constexpr const char* kCjkLogRowsSql =
    "INSERT OR IGNORE INTO notes_cjk_log (note_id) SELECT id FROM notes WHERE id > ?1 ORDER BY id";

std::string collapse_spaces(std::string_view sql) {
    return vl_core::utf8::encode(vl_core::collapse_white_space(vl_core::utf8::decode(sql)));
}

// Drops the trigger when it is the one expected; its statement as stored,
// to put it back with.
std::optional<std::string> take_out(Connection& conn, const InsertTrigger& trigger) {
    auto sql = conn.query_optional<std::string>(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1 AND tbl_name = "
        "'notes'",
        trigger.name);
    if (!sql || !*sql || collapse_spaces(**sql) != trigger.sql) return std::nullopt;
    if (auto dropped = conn.exec_batch(fmt::format("DROP TRIGGER {}", trigger.name)); !dropped) {
        vl_core::log::warn(kNotesTarget, "[sync] 暂停触发器 {} 失败，按原样逐条写入: {}",
                           trigger.name, dropped.error().message);
        return std::nullopt;
    }
    return std::move(**sql);
}

// The update triggers of a row whose text changes, as this program creates
// them, white space collapsed. Each holds the old and the new text in
// registers of its own (and the word count rewrites the whole row once
// more), so a text of many megabytes costs several copies at once through
// them: such a text is written with them taken out for its statement and
// their work done beside it, one text at a time.
constexpr InsertTrigger kFullTextUpdateTrigger{
    "notes_fts_update",
    "CREATE TRIGGER notes_fts_update AFTER UPDATE OF title, content, search_text ON notes BEGIN "
    "INSERT INTO notes_fts(notes_fts, rowid, title, fts_body) VALUES ('delete', old.id, "
    "old.title, COALESCE(old.search_text, old.content)); INSERT INTO notes_fts(rowid, title, "
    "fts_body) VALUES (new.id, new.title, COALESCE(new.search_text, new.content)); END"};
constexpr InsertTrigger kWordCountUpdateTrigger{
    "notes_word_count_update",
    "CREATE TRIGGER notes_word_count_update AFTER UPDATE OF content, is_encrypted, search_text, "
    "note_type ON notes BEGIN UPDATE notes SET word_count = vl_word_count( CASE WHEN "
    "new.note_type = 'whiteboard' THEN COALESCE(new.search_text, '') ELSE new.content END, "
    "new.is_encrypted) WHERE id = new.id; END"};
constexpr InsertTrigger kCjkLogUpdateTrigger{
    "notes_cjk_log_update",
    "CREATE TRIGGER notes_cjk_log_update AFTER UPDATE OF id, title, content, search_text ON notes "
    "BEGIN INSERT OR IGNORE INTO notes_cjk_log (note_id, old_title, old_body) VALUES (old.id, "
    "old.title, COALESCE(old.search_text, old.content)); INSERT OR IGNORE INTO notes_cjk_log "
    "(note_id) VALUES (new.id); END"};

// ?8 is the word count of the new text as vl_word_count gives it for a
// plain note, or NULL to leave the count to the row's trigger. The count of
// an encrypted note or a whiteboard follows from the row itself, which this
// statement changes in no flag, type or search text.
constexpr const char* kOverwriteSql =
    "UPDATE notes SET title = ?1, content = ?2, folder_id = ?3, title_normalized = ?4, "
    "content_hash = ?5, updated_at = ?6, word_count = CASE WHEN ?8 IS NULL THEN word_count "
    "WHEN is_encrypted THEN 0 WHEN note_type = 'whiteboard' THEN "
    "vl_word_count(COALESCE(search_text, ''), 0) ELSE ?8 END WHERE id = ?7";

// Triggers taken out of the schema for a while; put back at the latest
// when the object goes, so that no failure on the way leaves the table
// without them, whatever the caller then does with its transaction.
class TakenTriggers {
  public:
    explicit TakenTriggers(Connection& conn) : conn_(conn) {}
    TakenTriggers(const TakenTriggers&) = delete;
    TakenTriggers& operator=(const TakenTriggers&) = delete;
    ~TakenTriggers() {
        if (auto back = put_back(); !back)
            vl_core::log::warn(kNotesTarget, "[sync] 恢复触发器失败: {}", back.error().display());
    }

    // Takes the trigger out when it is the expected one; whether it did.
    bool take(const InsertTrigger& trigger) {
        auto sql = take_out(conn_, trigger);
        if (!sql) return false;
        taken_.emplace_back(std::string(trigger.name), std::move(*sql));
        return true;
    }

    // Each one back unless it is there already (a statement whose failure
    // rolled the transaction back brought it back with the rest).
    Result<void> put_back() {
        while (!taken_.empty()) {
            auto [name, sql] = std::move(taken_.back());
            taken_.pop_back();
            auto there = TRY(conn_.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?1", name));
            if (there == 0) TRY(conn_.exec_batch(sql));
        }
        return {};
    }

  private:
    Connection& conn_;
    std::vector<std::pair<std::string, std::string>> taken_;
};

// The overwrite of a large text. Inside the caller's transaction it opens
// no savepoint of its own: one would copy every page the old text held into
// its journal, which the program keeps in memory. The number of rows
// changed.
Result<std::int64_t> overwrite_large_text(Connection& conn, std::int64_t id,
                                          const SyncNoteFields& input,
                                          const std::string& normalized, const std::string& hash,
                                          std::string_view updated_at) {
    std::optional<vl_core::sql::Savepoint> own;
    if (sqlite3_get_autocommit(conn.raw()) != 0)
        own.emplace(TRY(vl_core::sql::Savepoint::begin_write(conn, "overwrite_large")));
    const auto cache = TRY(SmallPageCache::begin(conn));
    TakenTriggers taken(conn);
    const bool full_text = taken.take(kFullTextUpdateTrigger);
    const bool word_count = taken.take(kWordCountUpdateTrigger);
    const bool cjk_log = taken.take(kCjkLogUpdateTrigger);
    // What the index and the side index's log take is the search text when
    // the row has one (this statement leaves it as it is), else the text:
    // named as such, so that no COALESCE holds a copy of a large text.
    const bool indexes_text =
        TRY(conn.query_optional<bool>("SELECT search_text IS NULL FROM notes WHERE id = ?1", id))
            .value_or(true);
    const std::string_view indexed = indexes_text ? "content" : "search_text";
    // What the triggers read of the old row: taken out from the index and
    // logged for the side index before the row changes.
    if (full_text) {
        // Handed to the index where SQLite read them, as C strings: an
        // INSERT ... SELECT would copy the old text once more on its way.
        auto old =
            TRY(conn.prepare(fmt::format("SELECT title, {} FROM notes WHERE id = ?1", indexed)));
        TRY(old.bind_all(id));
        if (TRY(old.step()))
            TRY(
                conn.execute("INSERT INTO notes_fts(notes_fts, rowid, title, fts_body) "
                             "VALUES ('delete', ?1, ?2, ?3)",
                             id, vl_core::sql::BorrowedText{old.column_bytes(0), true},
                             vl_core::sql::BorrowedText{old.column_bytes(1), true}));
    }
    if (cjk_log)
        TRY(conn.execute(fmt::format("INSERT OR IGNORE INTO notes_cjk_log (note_id, old_title, "
                                     "old_body) SELECT id, title, {} FROM notes WHERE id = ?1",
                                     indexed),
                         id));
    // The word count goes in with the row: set by a statement of its own,
    // it would write the whole row once more. It is counted from the text
    // where the caller holds it.
    std::optional<std::int64_t> count;
    if (word_count) count = vl_core::plain_text::count_words(input.content);
    const auto changed =
        TRY(conn.execute(kOverwriteSql, input.title, vl_core::sql::BorrowedText{input.content},
                         input.folder_id, normalized, hash, updated_at, id, count));
    if (changed > 0) {
        // The new text from where the caller holds it, not read back.
        if (full_text && indexes_text) {
            TRY(conn.execute("INSERT INTO notes_fts(rowid, title, fts_body) VALUES (?1, ?2, ?3)",
                             id, input.title, vl_core::sql::BorrowedText{input.content}));
        } else if (full_text) {
            TRY(
                conn.execute("INSERT INTO notes_fts(rowid, title, fts_body) SELECT id, title, "
                             "search_text FROM notes WHERE id = ?1",
                             id));
        }
        if (cjk_log)
            TRY(conn.execute("INSERT OR IGNORE INTO notes_cjk_log (note_id) VALUES (?1)", id));
    }
    TRY(taken.put_back());
    if (own) TRY(own->commit());
    return changed;
}

}  // namespace

Result<void> overwrite_note_from_sync(Connection& conn, std::int64_t id,
                                      const SyncNoteFields& input, std::string_view updated_at) {
    const std::string normalized = links::normalize_title(input.title);
    const std::string hash = util::sha256_hex(input.content);
    const auto changed =
        input.content.size() >= kLargeTextBytes
            ? TRY(overwrite_large_text(conn, id, input, normalized, hash, updated_at))
            : TRY(conn.execute(kOverwriteSql, input.title,
                               vl_core::sql::BorrowedText{input.content}, input.folder_id,
                               normalized, hash, updated_at, id, std::optional<std::int64_t>{}));
    if (changed == 0) return fail(note_not_found(id));
    return {};
}

namespace {

// The full-text entries of the rows after `after`, in id order, as the
// insert trigger writes them. Each text goes to the index where SQLite read
// it, as a C string, and the body column is picked here: an INSERT ...
// SELECT, and a COALESCE, would each copy a text once more on its way to the
// index, a note of many megabytes its size again. The cache pages such a
// note was read through go before the index takes it.
Result<void> index_rows_after(Connection& conn, std::int64_t after) {
    auto rows = TRY(conn.prepare(
        "SELECT id, title, search_text, content FROM notes WHERE id > ?1 ORDER BY id"));
    TRY(rows.bind_all(after));
    auto insert =
        TRY(conn.prepare("INSERT INTO notes_fts(rowid, title, fts_body) VALUES (?1, ?2, ?3)"));
    while (TRY(rows.step())) {
        const std::string_view body = rows.column_bytes(rows.column_type(2) == SQLITE_NULL ? 3 : 2);
        if (body.size() >= kLargeTextBytes) conn.release_cache();
        TRY(insert.reset());
        TRY(insert.bind_all(rows.column_int64(0),
                            vl_core::sql::BorrowedText{rows.column_bytes(1), true},
                            vl_core::sql::BorrowedText{body, true}));
        TRY(insert.step());
    }
    return {};
}

}  // namespace

std::int64_t pulled_word_count(std::string_view note_type, std::string_view content) {
    if (note_type != "whiteboard") return vl_core::plain_text::count_words(content);
    const auto search_text = type_search_text(note_type, content);
    return vl_core::plain_text::count_words(search_text ? *search_text : std::string());
}

DeferredNoteIndexing DeferredNoteIndexing::begin(Connection& conn) {
    DeferredNoteIndexing deferred(conn);
    auto max_id = conn.query_value<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM notes");
    if (!max_id) return deferred;
    deferred.max_id_before_ = *max_id;
    deferred.full_text_trigger_ = take_out(conn, kFullTextTrigger);
    deferred.word_count_trigger_ = take_out(conn, kWordCountTrigger);
    deferred.cjk_log_trigger_ = take_out(conn, kCjkLogTrigger);
    return deferred;
}

void DeferredNoteIndexing::counted(std::int64_t id) {
    if (word_count_trigger_) counted_.insert(id);
}

Result<void> DeferredNoteIndexing::finish() {
    if (cjk_log_trigger_) {
        TRY(conn_->execute(kCjkLogRowsSql, max_id_before_));
        TRY(conn_->exec_batch(*cjk_log_trigger_));
        cjk_log_trigger_.reset();
    }
    if (word_count_trigger_) {
        std::vector<std::int64_t> uncounted;
        TRY(conn_->for_each_row(
            "SELECT id FROM notes WHERE id > ?1",
            [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                const auto id = TRY(row.get<std::int64_t>(0));
                if (!counted_.contains(id)) uncounted.push_back(id);
                return {};
            },
            max_id_before_));
        for (std::int64_t id : uncounted) TRY(conn_->execute(kWordCountRowSql, id));
        TRY(conn_->exec_batch(*word_count_trigger_));
        word_count_trigger_.reset();
    }
    if (full_text_trigger_) {
        FtsMergingPaused paused =
            TRY(FtsMergingPaused::begin(*conn_, FtsMergingPaused::Table::Notes));
        TRY(index_rows_after(*conn_, max_id_before_));
        TRY(paused.end());
        TRY(conn_->exec_batch(*full_text_trigger_));
        full_text_trigger_.reset();
    }
    return {};
}

}  // namespace velmora::database::notes

namespace velmora::database::tags {

Result<void> set_note_tags(Connection& conn, std::int64_t note_id,
                           std::span<const std::string> names, WriteUnit unit) {
    std::vector<std::string_view> clean;
    std::unordered_set<std::string_view> seen;
    for (const auto& name : names) {
        std::string_view t = vl_core::trim_white_space(name);
        if (t.empty() || !seen.insert(t).second) continue;
        clean.push_back(t);
    }
    std::optional<vl_core::sql::Savepoint> tx;
    if (unit == WriteUnit::Own)
        tx.emplace(TRY(vl_core::sql::Savepoint::begin(conn, "set_note_tags")));
    TRY(conn.execute("DELETE FROM note_tags WHERE note_id = ?1", note_id));
    for (std::string_view name : clean) {
        auto tag =
            TRY(conn.query_optional<std::int64_t>("SELECT id FROM tags WHERE name = ?1", name));
        if (!tag) {
            TRY(conn.execute("INSERT INTO tags (name, color) VALUES (?1, NULL)", name));
            tag = conn.last_insert_rowid();
        }
        TRY(conn.execute("INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES (?1, ?2)",
                         note_id, *tag));
    }
    if (tx) TRY(tx->commit());
    return {};
}

Result<void> set_note_tags(DbHandle& db, std::int64_t note_id, std::span<const std::string> names) {
    auto guard = TRY(lock_conn(db));
    return set_note_tags(guard.conn(), note_id, names);
}

}  // namespace velmora::database::tags
