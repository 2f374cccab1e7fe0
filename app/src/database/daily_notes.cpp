/*
 * Finds, claims or creates the note of a day and answers the queries around it: the days of a
 * month, the neighbouring days and the full list. daily_note_id turns a day into an id and
 * read_or_none loads that note on the same locked connection; a failed read in either looks like
 * an absent note. Days are compared and sorted as text, which matches calendar order as long as
 * they are written "YYYY-MM-DD".
 */
#include "database/daily_notes.h"

#include <fmt/format.h>

#include "database/links.h"
#include "util/hash.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"

namespace velmora::database::notes {

vl_core::sql::Result<std::vector<NoteDateRow>> map_note_date_rows(vl_core::sql::Statement& query) {
    std::vector<NoteDateRow> rows;
    while (TRY(query.step())) {
        auto id = TRY(query.get<std::int64_t>(0));
        auto first = TRY(query.get<std::string>(1));
        auto second = TRY(query.get<std::string>(2));
        rows.emplace_back(id, std::move(first), std::move(second));
    }
    return rows;
}

namespace {

// The id of the live daily note of a day; a failure while running or
// reading counts as no note.
vl_core::sql::Result<std::optional<std::int64_t>> daily_note_id(Connection& conn,
                                                                std::string_view day) {
    // There is no ORDER BY, so of two live notes for one day the row SQLite delivers first is
    // taken.
    auto stmt = TRY(conn.prepare(
        "SELECT id FROM notes WHERE is_daily = 1 AND daily_date = ?1 AND is_deleted = 0"));
    if (!stmt.bind(1, day)) return std::optional<std::int64_t>{};
    auto has_row = stmt.step();
    if (!has_row || !*has_row) return std::optional<std::int64_t>{};
    auto id = stmt.get<std::int64_t>(0);
    if (!id) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{*id};
}

// The note by id on the held connection, a failed read counting as none.
std::optional<Note> read_or_none(Connection& conn, std::int64_t id) {
    auto note = get_note_on_conn(conn, id);
    if (!note) return std::nullopt;
    return std::move(*note);
}

}  // namespace

std::string daily_title(std::string_view day) {
    return fmt::format("{} 的日记", day);
}

nlohmann::ordered_json to_json(const DailyEntry& e) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["title"] = e.title;
    j["daily_date"] = e.daily_date;
    j["updated_at"] = e.updated_at;
    j["word_count"] = e.word_count;
    return j;
}

Result<std::optional<Note>> get_daily_note_by_date(DbHandle& db, std::string_view day) {
    auto guard = TRY(lock_conn(db));
    auto id = TRY(daily_note_id(guard.conn(), day));
    if (!id) return std::optional<Note>{};
    return read_or_none(guard.conn(), *id);
}

Result<Note> get_or_create_daily(DbHandle& db, std::string_view day) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    if (auto id = TRY(daily_note_id(conn, day))) {
        // The early return needs both the id and a readable note; otherwise control goes on to the
        // claim below.
        if (auto note = read_or_none(conn, *id)) return std::move(*note);
    }

    const std::string title = daily_title(day);
    // The title must match exactly, and the lowest id makes the choice repeatable when several
    // notes bear it.
    auto claimed = TRY(conn.query_optional<std::int64_t>(
        "SELECT id FROM notes WHERE title = ?1 AND is_daily = 0 AND is_deleted = 0 "
        "ORDER BY id ASC LIMIT 1",
        title));
    if (claimed) {
        // The statement does not set updated_at, title or content, so claiming is not recorded as
        // an edit.
        TRY(conn.execute("UPDATE notes SET is_daily = 1, daily_date = ?1 WHERE id = ?2", day,
                         *claimed));
        vl_core::log::info(kNotesLogTarget,
                           "[daily] 认领同步拉来的伪日记 note#{} 为 {} 的日记（不新建，避免重复）",
                           *claimed, day);
        // Read again after the update, so that the returned note carries the daily mark and the
        // day. Unlike read_or_none, a failure here is passed on.
        return TRY(get_note_on_conn(conn, *claimed));
    }

    // content_hash is the hash of the same empty content, and title_normalized comes from the same
    // title; whoever changes one value of a pair must change the other.
    TRY(conn.execute(
        "INSERT INTO notes (title, content, is_daily, daily_date, title_normalized, "
        "content_hash, stable_uuid) VALUES (?1, '', 1, ?2, ?3, ?4, ?5)",
        title, day, links::normalize_title(title), util::sha256_hex(""), vl_core::new_uuid_v4()));
    return TRY(get_note_on_conn(conn, conn.last_insert_rowid()));
}

Result<std::vector<std::string>> list_daily_dates(DbHandle& db, std::int32_t year,
                                                  std::int32_t month) {
    // Both ranges are checked before the lock is taken, so bad input never touches the database.
    if (month < 1 || month > 12)
        return std::unexpected(AppError::invalid_input("月份必须在 1-12 之间"));
    if (year < 1970 || year > 9999) return std::unexpected(AppError::invalid_input("年份无效"));
    // Year 2031 and month 5 give "2031-05-%". The month is padded to match the stored form; the
    // year needs no padding, since the check above leaves only four-digit years.
    const std::string pattern = fmt::format("{}-{:02}-%", year, month);
    auto guard = TRY(lock_conn(db));
    auto rows = TRY(guard->query_rows<std::string>(
        "SELECT daily_date FROM notes WHERE is_daily = 1 AND is_deleted = 0 "
        "AND daily_date LIKE ?1 ORDER BY daily_date DESC",
        pattern));
    std::vector<std::string> out;
    out.reserve(rows.size());
    // Each row is a tuple with one element, unpacked here so its text can be moved.
    for (auto& [date] : rows) out.push_back(std::move(date));
    return out;
}

Result<std::array<std::optional<std::string>, 2>> get_daily_neighbors(DbHandle& db,
                                                                      std::string_view day) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    std::array<std::optional<std::string>, 2> out;
    // Slot 0 is the earlier day and slot 1 the later. The strict comparisons leave out the day
    // itself, which need not have a note.
    out[0] = TRY(conn.query_optional<std::string>(
        "SELECT daily_date FROM notes WHERE is_daily = 1 AND is_deleted = 0 "
        "AND daily_date < ?1 ORDER BY daily_date DESC LIMIT 1",
        day));
    out[1] = TRY(conn.query_optional<std::string>(
        "SELECT daily_date FROM notes WHERE is_daily = 1 AND is_deleted = 0 "
        "AND daily_date > ?1 ORDER BY daily_date ASC LIMIT 1",
        day));
    return out;
}

Result<std::vector<DailyEntry>> list_all_dailies(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    // The day is read into a plain string, so the IS NOT NULL condition keeps a daily row without
    // a day from failing the whole list. Hidden notes are filtered only in this query.
    auto rows =
        TRY(guard->query_rows<std::int64_t, std::string, std::string, std::string, std::int64_t>(
            "SELECT id, title, daily_date, updated_at, word_count FROM notes "
            "WHERE is_daily = 1 AND is_deleted = 0 AND is_hidden = 0 AND daily_date IS NOT NULL "
            "ORDER BY daily_date DESC"));
    std::vector<DailyEntry> out;
    out.reserve(rows.size());
    for (auto& [id, title, date, updated, words] : rows)
        out.push_back({id, std::move(title), std::move(date), std::move(updated), words});
    return out;
}

}  // namespace velmora::database::notes
