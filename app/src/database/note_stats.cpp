/*
 * Computes the writing dashboard's figures from the database and turns them into JSON. The totals
 * come from plain aggregates, while the two day reads share one path: collect calls a row reader
 * until it yields nothing, the reader steps the statement once and decodes the columns, and the
 * first failure goes into a shared `error` slot. Since an empty result stands for both the end and
 * a failure, that slot must be checked before the rows are used.
 */
#include "database/note_stats.h"

#include <fmt/format.h>

#include <ctime>

#include "util/json_null.h"
#include "util/local_time.h"

namespace velmora::database::notes {

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const DashboardStats& s) {
    nlohmann::ordered_json j;
    j["total_notes"] = s.total_notes;
    j["total_folders"] = s.total_folders;
    j["total_tags"] = s.total_tags;
    j["total_links"] = s.total_links;
    j["today_updated"] = s.today_updated;
    j["total_words"] = s.total_words;
    j["last_written_at"] = util::or_null(s.last_written_at);
    return j;
}

nlohmann::ordered_json to_json(const DailyWritingStat& s) {
    nlohmann::ordered_json j;
    j["date"] = s.date;
    j["note_count"] = s.note_count;
    j["word_count"] = s.word_count;
    return j;
}

nlohmann::ordered_json to_json(const DayNoteItem& n) {
    nlohmann::ordered_json j;
    j["id"] = n.id;
    j["title"] = n.title;
    j["word_count"] = n.word_count;
    j["is_daily"] = n.is_daily;
    j["note_type"] = n.note_type;
    j["updated_at"] = n.updated_at;
    return j;
}

nlohmann::ordered_json to_json(const NotesOnDay& day) {
    nlohmann::ordered_json notes = nlohmann::ordered_json::array();
    for (const auto& item : day.notes) notes.push_back(to_json(item));
    nlohmann::ordered_json j;
    j["notes"] = std::move(notes);
    j["hidden_count"] = day.hidden_count;
    return j;
}

std::string local_today() {
    return util::local_time_text("%Y-%m-%d");
}

Result<DashboardStats> dashboard_stats(DbHandle& db, std::optional<std::string> today) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    // Read after the lock is taken: a wait across midnight would otherwise count changes against
    // the day before.
    if (!today) today = local_today();
    DashboardStats stats;
    // One scan yields all four figures. Without GROUP BY the statement returns one row even for an
    // empty table, where the counts are 0 and MAX is NULL; SUM over no rows is NULL too, hence the
    // COALESCE.
    auto notes = TRY(conn.prepare(
        "SELECT "
        "COUNT(*) FILTER (WHERE is_deleted = 0 AND is_hidden = 0 AND is_scratch = 0 "
        "AND is_daily = 0), "
        "COUNT(*) FILTER (WHERE is_deleted = 0 AND is_hidden = 0 AND is_scratch = 0 "
        "AND is_daily = 0 AND substr(updated_at, 1, 10) = ?1), "
        "COALESCE(SUM(word_count) FILTER (WHERE is_deleted = 0 AND source_file_path IS NULL), 0), "
        "MAX(updated_at) FILTER (WHERE is_deleted = 0 AND source_file_path IS NULL) "
        "FROM notes"));
    TRY(notes.bind(1, *today));
    if (TRY(notes.step())) {
        stats.total_notes = TRY(notes.get<std::int64_t>(0));
        stats.today_updated = TRY(notes.get<std::int64_t>(1));
        stats.total_words = TRY(notes.get<std::int64_t>(2));
        stats.last_written_at = TRY(notes.get<std::optional<std::string>>(3));
    }
    stats.total_folders = TRY(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM folders"));
    stats.total_tags = TRY(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM tags"));
    stats.total_links = TRY(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM note_links"));
    return stats;
}

namespace {

// An INTEGER of 0 or more.
vl_core::sql::Result<std::uint64_t> get_unsigned(const vl_core::sql::Statement& stmt, int index) {
    auto v = TRY(stmt.get<std::int64_t>(index));
    // The check must precede the cast, which would turn -1 into 18446744073709551615.
    if (v < 0)
        return std::unexpected(vl_core::sql::Error::conversion(fmt::format(
            "integer {} out of range in column {} ({})", v, index, stmt.column_name(index))));
    return static_cast<std::uint64_t>(v);
}

// Steps once; false at the end of the rows or on a failure, which goes to
// `error`.
bool step_row(vl_core::sql::Statement& stmt, std::optional<AppError>& error) {
    // Three outcomes share one bool: true is a row, false with `error` empty is the end, false
    // with `error` set is a failure.
    auto row = stmt.step();
    if (!row) {
        error = AppError(std::move(row).error());
        return false;
    }
    return *row;
}

// Bridges two styles of failure: the reading lambdas return a Result so that TRY can leave them
// early, and this splits it into a value or an entry in `error`.
template <class T>
std::optional<T> take(vl_core::sql::Result<T> read, std::optional<AppError>& error) {
    if (!read) {
        error = AppError(std::move(read).error());
        return std::nullopt;
    }
    return std::move(*read);
}

// Calls `next` until it reports the end; a failure discards what was read.
template <class Row>
Result<std::vector<Row>> collect(vl_core::sql::Statement& stmt,
                                 std::optional<Row> (*next)(vl_core::sql::Statement&,
                                                            std::optional<AppError>&)) {
    std::optional<AppError> error;
    std::vector<Row> rows;
    while (auto row = next(stmt, error)) rows.push_back(std::move(*row));
    if (error) return fail(std::move(*error));
    return rows;
}

}  // namespace

std::optional<DayNoteRow> next_day_note_row(vl_core::sql::Statement& stmt,
                                            std::optional<AppError>& error) {
    if (!step_row(stmt, error)) return std::nullopt;
    auto read = [&]() -> vl_core::sql::Result<DayNoteRow> {
        DayNoteRow row;
        // The positions follow the SELECT list in notes_written_on; a column added or moved there
        // must be changed here too.
        row.item.id = TRY(stmt.get<std::int64_t>(0));
        row.item.title = TRY(stmt.get<std::string>(1));
        row.item.word_count = TRY(get_unsigned(stmt, 2));
        row.item.is_daily = TRY(stmt.get<bool>(3));
        row.item.note_type = TRY(stmt.get<std::string>(4));
        row.item.updated_at = TRY(stmt.get<std::string>(5));
        row.is_hidden = TRY(stmt.get<bool>(6));
        return row;
    };
    return take(read(), error);
}

std::optional<DailyWritingStat> next_daily_writing_stat(vl_core::sql::Statement& stmt,
                                                        std::optional<AppError>& error) {
    if (!step_row(stmt, error)) return std::nullopt;
    auto read = [&]() -> vl_core::sql::Result<DailyWritingStat> {
        DailyWritingStat stat;
        // The day is NULL when DATE() cannot read the timestamp, and reading it as a plain string
        // then fails the record.
        stat.date = TRY(stmt.get<std::string>(0));
        stat.note_count = TRY(get_unsigned(stmt, 1));
        stat.word_count = TRY(get_unsigned(stmt, 2));
        return stat;
    };
    return take(read(), error);
}

Result<std::vector<DailyWritingStat>> writing_trend(DbHandle& db, std::int32_t days) {
    // For 30 this is "-30 days", giving today and the 30 days before it; 0 gives today alone. The
    // bound is a bare date, which as text sorts before the timestamps of that day, so the first
    // day counts in full.
    const std::string modifier = fmt::format("-{} days", days);
    auto guard = TRY(lock_conn(db));
    // An updated_at that is no time at all (written by hand or by a foreign
    // tool) and sorts after the bound makes a day of NULL: that fails the
    // trend rather than showing a day that does not exist.
    auto stmt = TRY(guard->prepare(
        "SELECT DATE(updated_at) as d, COUNT(*) as cnt, COALESCE(SUM(word_count), 0) as wc\n"
        "FROM notes\n"
        "WHERE is_deleted = 0\n"
        "AND source_file_path IS NULL\n"
        "AND updated_at >= DATE('now', 'localtime', ?1)\n"
        "GROUP BY d\n"
        "ORDER BY d"));
    TRY(stmt.bind(1, modifier));
    return collect(stmt, next_daily_writing_stat);
}

Result<NotesOnDay> notes_written_on(DbHandle& db, std::string_view date) {
    std::vector<DayNoteRow> rows;
    {
        // Locals go in reverse order, so the end of this scope finishes the statement first and
        // then releases the lock; the split below runs without holding the connection.
        auto guard = TRY(lock_conn(db));
        auto stmt = TRY(guard->prepare(
            "SELECT id, title, word_count, is_daily, note_type, updated_at, is_hidden\n"
            "FROM notes\n"
            "WHERE is_deleted = 0\n"
            "AND source_file_path IS NULL\n"
            "AND DATE(updated_at) = ?1\n"
            "ORDER BY updated_at DESC"));
        TRY(stmt.bind(1, date));
        rows = TRY(collect(stmt, next_day_note_row));
    }
    NotesOnDay day;
    // Hidden rows add to the count while their titles and ids are dropped here; the others keep
    // the order of the query.
    for (auto& row : rows) {
        if (row.is_hidden)
            ++day.hidden_count;
        else
            day.notes.push_back(std::move(row.item));
    }
    return day;
}

}  // namespace velmora::database::notes
