/*
 * Keeps earlier texts of notes and embedded files as rows of note_snapshots, and decides when a
 * new one is worth writing. The automatic paths look up the newest row of a (note, target path)
 * pair, compare its age or hash with the text at hand, then insert and prune. Functions taking a
 * DbHandle lock the connection for each step, while those taking a Connection run under the
 * caller's hold and transaction. Hash and byte size are computed from the plain text, and later
 * duplicate checks rely on that hash. Failures on the automatic paths are logged and do not reach
 * the caller.
 */
#include "services/snapshot.h"

#include "database/notes.h"
#include "util/hash.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::snapshot {

namespace log = vl_core::log;
using database::DbHandle;

// SQLite computes the age: julianday counts in days, so the difference times 86400 is seconds, and
// 0.25 days becomes 21600. Both sides must be local time, or the age would be off by the zone's
// offset.
Result<std::optional<LatestSnapshot>> latest_snapshot_info(
    database::Connection& conn, std::int64_t note_id, std::optional<std::string_view> target_path) {
    // "IS" so that an absent target path matches the NULL of the note's own text.
    auto rows = TRY((conn.query_rows<std::string, double>(
        "SELECT content_hash, "
        "(julianday('now', 'localtime') - julianday(created_at)) * 86400.0 "
        "FROM note_snapshots WHERE note_id = ?1 AND target_path IS ?2 "
        "ORDER BY created_at DESC, id DESC LIMIT 1",
        note_id, target_path)));
    // No row is a normal answer, an empty optional inside a successful Result; an error means the
    // query itself failed.
    if (rows.empty()) return std::optional<LatestSnapshot>{};
    auto& [hash, age] = rows.front();
    return std::optional<LatestSnapshot>{LatestSnapshot{std::move(hash), age}};
}

Result<std::optional<LatestSnapshot>> latest_snapshot_info(
    DbHandle& db, std::int64_t note_id, std::optional<std::string_view> target_path) {
    // The guard lives to the end of the function, so the lock covers the whole query.
    auto guard = TRY(database::lock_conn(db));
    return latest_snapshot_info(guard.conn(), note_id, target_path);
}

std::optional<std::string> current_snapshot_content(database::Connection& conn,
                                                    std::int64_t note_id) {
    auto note = database::notes::get_note_on_conn(conn, note_id);
    if (!note) {
        // A missing note is expected and passes silently; other read errors are logged. The caller
        // gets none either way.
        if (!note.error().is_no_rows()) {
            log::warn(kLogTarget, "[snapshot] 读取笔记 {} 失败，跳过快照: {}", note_id,
                      note.error().message);
        }
        return std::nullopt;
    }
    if (note->is_encrypted) return std::nullopt;
    if (vl_core::trim_white_space(note->content).empty()) return std::nullopt;
    return std::move(note->content);
}

// Adds only the lock to the overload above. A failed lock is treated as an unreadable note: a
// warning and no text.
std::optional<std::string> current_snapshot_content(DbHandle& db, std::int64_t note_id) {
    auto guard = database::lock_conn(db);
    if (!guard) {
        log::warn(kLogTarget, "[snapshot] 读取笔记 {} 失败，跳过快照: {}", note_id,
                  guard.error().display());
        return std::nullopt;
    }
    return current_snapshot_content(guard->conn(), note_id);
}

namespace {

template <class R>
std::string error_text(const R& r) {
    const AppError& e = r.error();
    // SQLite's own message for a failed statement; the display text otherwise.
    return e.sqlite() ? e.sqlite()->message : e.display();
}

Result<std::int64_t> insert_row(database::Connection& conn, std::int64_t note_id,
                                std::string_view text, std::string_view reason,
                                std::optional<std::string_view> target_path) {
    // The hash and the size below describe exactly the bytes stored. is_sealed_version depends on
    // this: a plain row's byte_size must equal its content's length.
    const std::string hash = util::sha256_hex(text);
    return TRY(conn.execute(
        "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size, reason, "
        "target_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        note_id, text, hash, static_cast<std::int64_t>(text.size()), reason, target_path));
}

// Keeps the newest kKeepPerTarget rows of the pair and deletes the rest: with 31 rows, the oldest
// goes. The order matches latest_snapshot_info, with id settling equal times, so the row that
// lookup calls newest is among those kept. "IS" confines both selects to one series even when the
// path is NULL.
Result<std::int64_t> prune(database::Connection& conn, std::int64_t note_id,
                           std::optional<std::string_view> target_path) {
    return TRY(conn.execute(
        "DELETE FROM note_snapshots WHERE note_id = ?1 AND target_path IS ?2 AND id NOT IN ("
        "SELECT id FROM note_snapshots WHERE note_id = ?1 AND target_path IS ?2 "
        "ORDER BY created_at DESC, id DESC LIMIT ?3)",
        note_id, target_path, kKeepPerTarget));
}

// Runs one step under its own lock and releases it on return. A failed lock comes back as the
// step's error, so the report functions handle both alike.
template <class Step>
Result<std::int64_t> locked(DbHandle& db, Step&& step) {
    auto guard = TRY(database::lock_conn(db));
    return step(guard.conn());
}

bool report_insert(std::int64_t note_id, const Result<std::int64_t>& inserted) {
    if (inserted) return true;
    log::warn(kLogTarget, "[snapshot] 笔记 {} 写快照失败: {}", note_id, error_text(inserted));
    return false;
}

void report_prune(std::int64_t note_id, const Result<std::int64_t>& pruned) {
    if (!pruned)
        log::warn(kLogTarget, "[snapshot] 笔记 {} 裁剪旧快照失败: {}", note_id, error_text(pruned));
}

// The age is tested first, so the text is hashed only when the newest snapshot is at least 600
// seconds old. With no snapshot yet, neither reason to skip applies.
bool is_recent_or_same(const std::optional<LatestSnapshot>& latest, std::string_view text) {
    if (!latest) return false;
    return latest->age_seconds < kMinIntervalSeconds ||
           latest->content_hash == util::sha256_hex(text);
}

}  // namespace

bool insert_snapshot(database::Connection& conn, std::int64_t note_id, std::string_view text,
                     std::string_view reason, std::optional<std::string_view> target_path) {
    if (!report_insert(note_id, insert_row(conn, note_id, text, reason, target_path))) return false;
    // The insert already succeeded, so a failed prune leaves the result true; the extra rows go
    // with the next prune that succeeds.
    report_prune(note_id, prune(conn, note_id, target_path));
    return true;
}

Result<void> write_snapshot(DbHandle& db, std::int64_t note_id, std::string_view text,
                            std::string_view reason, std::optional<std::string_view> target_path) {
    // Insert and prune are separate lock holds, so other commands may run
    // between them; the prune keeps the newest rows as they are at that moment.
    auto inserted = locked(db, [&](database::Connection& conn) {
        return insert_row(conn, note_id, text, reason, target_path);
    });
    // Returning before the prune means that older versions are not removed when no new one was
    // added.
    if (!report_insert(note_id, inserted)) return fail(inserted.error());
    report_prune(note_id, locked(db, [&](database::Connection& conn) {
                     return prune(conn, note_id, target_path);
                 }));
    return {};
}

bool insert_snapshot(DbHandle& db, std::int64_t note_id, std::string_view text,
                     std::string_view reason, std::optional<std::string_view> target_path) {
    return write_snapshot(db, note_id, text, reason, target_path).has_value();
}

// The lookup, the read and the write each take the lock separately, so this must not be called by
// code already holding it through a guard, if that lock does not nest.
void auto_snapshot(DbHandle& db, std::int64_t note_id) {
    auto latest = latest_snapshot_info(db, note_id, std::nullopt);
    if (!latest) {
        log::warn(kLogTarget, "[snapshot] 查最近快照失败，跳过: {}", latest.error().display());
        return;
    }
    // Checked before the note is read: a recent snapshot makes the read needless.
    if (*latest && (*latest)->age_seconds < kMinIntervalSeconds) return;

    auto text = current_snapshot_content(db, note_id);
    if (!text) return;
    if (text->size() > kMaxAutoBytes) {
        log::debug(kLogTarget, "[snapshot] 笔记 {} 内容 {} 字节超过上限，跳过快照", note_id,
                   text->size());
        return;
    }
    // The interval was already ruled out above with this same lookup, so here only the hash
    // decides.
    if (is_recent_or_same(*latest, *text)) return;
    insert_snapshot(db, note_id, *text, "auto", std::nullopt);
}

namespace {

// The hash of a note's text as the row holds it, read where SQLite keeps it;
// none when the note takes no snapshot (no such plain note, a blank text).
// A text that is no valid UTF-8 cannot be read as a note's text: the
// error of that read.
struct RowText {
    // Stays false for a missing, encrypted or blank note; hash and bytes are then unset and must
    // not be used.
    bool takes_snapshot = false;
    std::string hash;
    std::int64_t bytes = 0;
};

Result<RowText> row_text_hash(database::Connection& conn, std::int64_t note_id) {
    auto stmt = TRY(conn.prepare("SELECT content, is_encrypted FROM notes WHERE id = ?1"));
    TRY(stmt.bind(1, note_id));
    RowText out;
    if (!TRY(stmt.step())) return out;
    // Tested before the content column is fetched, so an encrypted note's content is not touched.
    if (stmt.column_int64(1) != 0) return out;
    // A view into SQLite's own memory, valid only while the statement stays on this row, so the
    // hash is taken before returning.
    const std::string_view text = stmt.column_bytes(0);
    if (!vl_core::sql::is_valid_utf8(text))
        return std::unexpected(stmt.get<std::string>(0).error());
    if (vl_core::trim_white_space(text).empty()) return out;
    out.takes_snapshot = true;
    out.hash = util::sha256_hex(text);
    out.bytes = static_cast<std::int64_t>(text.size());
    return out;
}

}  // namespace

void snapshot_before_replace(database::Connection& conn, std::int64_t note_id) {
    // The text is hashed where SQLite holds it and copied by SQLite itself,
    // so that a note of many megabytes is not held twice more on the way.
    auto row = row_text_hash(conn, note_id);
    if (!row) {
        log::warn(kLogTarget, "[snapshot] 读取笔记 {} 失败，跳过快照: {}", note_id,
                  row.error().message());
        return;
    }
    if (!row->takes_snapshot) return;
    auto latest = latest_snapshot_info(conn, note_id, std::nullopt);
    if (!latest) {
        log::warn(kLogTarget, "[snapshot] 查最近快照失败，跳过: {}", latest.error().display());
        return;
    }
    // Only the hash counts here. A snapshot ten seconds old does not prevent another if the text
    // has changed since.
    if (*latest && (*latest)->content_hash == row->hash) return;
    // A large text: the pages its hash was read through go, and its copy
    // passes through a small page cache.
    std::optional<database::SmallPageCache> cache;
    // The cache object is declared outside this block so that the small cache lasts through the
    // insert and the prune. If it cannot be set up, the copy goes on without it.
    if (row->bytes >= static_cast<std::int64_t>(database::kLargeTextBytes)) {
        conn.release_cache();
        if (auto small = database::SmallPageCache::begin(conn)) cache.emplace(std::move(*small));
    }
    // The lambda, called at once, gives TRY a Result to return into; the enclosing function
    // returns void. The hash and size come from row_text_hash, so the note's row must not change
    // between that read and this copy.
    auto inserted = [&]() -> Result<std::int64_t> {
        return TRY(conn.execute(
            "INSERT INTO note_snapshots (note_id, content, content_hash, byte_size, reason, "
            "target_path) SELECT id, content, ?2, ?3, 'auto', NULL FROM notes WHERE id = ?1",
            note_id, row->hash, row->bytes));
    }();
    if (!report_insert(note_id, inserted)) return;
    report_prune(note_id, prune(conn, note_id, std::nullopt));
}

void auto_snapshot_embedded(DbHandle& db, std::int64_t note_id, std::string_view target_path,
                            std::string_view current_text) {
    // Size and blankness need no database, so they are settled before a lock is taken.
    if (current_text.size() > kMaxAutoBytes) return;
    if (vl_core::trim_white_space(current_text).empty()) return;

    // The path selects the file's own series, so a snapshot of the note's text a minute ago does
    // not delay this one.
    auto latest = latest_snapshot_info(db, note_id, target_path);
    if (!latest) {
        log::warn(kLogTarget, "[snapshot] 查内嵌白板最近快照失败，跳过: {}",
                  latest.error().display());
        return;
    }
    if (is_recent_or_same(*latest, current_text)) return;
    insert_snapshot(db, note_id, current_text, "auto", target_path);
}

}  // namespace velmora::services::snapshot
