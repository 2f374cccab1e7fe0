#include "database/note_stats.h"

#include <fmt/format.h>

#include <ctime>

#include "util/json_null.h"
#include "util/local_time.h"

namespace velmora::database::notes {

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
    if (!today) today = local_today();
    DashboardStats stats;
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

Result<std::vector<DailyWritingStat>> writing_trend(DbHandle& db, std::int32_t days) {
    const std::string modifier = fmt::format("-{} days", days);
    auto guard = TRY(lock_conn(db));
    auto rows = TRY(guard->query_rows<std::optional<std::string>, std::int64_t, std::int64_t>(
        "SELECT DATE(updated_at) as d, COUNT(*) as cnt, COALESCE(SUM(word_count), 0) as wc "
        "FROM notes WHERE is_deleted = 0 AND source_file_path IS NULL "
        "AND updated_at >= DATE('now', 'localtime', ?1) GROUP BY d ORDER BY d",
        modifier));
    std::vector<DailyWritingStat> trend;
    trend.reserve(rows.size());
    for (auto& [date, count, words] : rows) {
        // An updated_at that is no time at all (written by hand or by a
        // foreign tool) has no day; it is left out rather than failing the
        // whole trend.
        if (date) trend.push_back({std::move(*date), count, words});
    }
    return trend;
}

Result<NotesOnDay> notes_written_on(DbHandle& db, std::string_view date) {
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(
        "SELECT id, title, word_count, is_daily, note_type, updated_at, is_hidden FROM notes "
        "WHERE is_deleted = 0 AND source_file_path IS NULL AND DATE(updated_at) = ?1 "
        "ORDER BY updated_at DESC"));
    TRY(stmt.bind(1, date));
    NotesOnDay day;
    while (TRY(stmt.step())) {
        if (TRY(stmt.get<bool>(6))) {
            ++day.hidden_count;
            continue;
        }
        DayNoteItem item;
        item.id = TRY(stmt.get<std::int64_t>(0));
        item.title = TRY(stmt.get<std::string>(1));
        item.word_count = TRY(stmt.get<std::int64_t>(2));
        item.is_daily = TRY(stmt.get<bool>(3));
        item.note_type = TRY(stmt.get<std::string>(4));
        item.updated_at = TRY(stmt.get<std::string>(5));
        day.notes.push_back(std::move(item));
    }
    return day;
}

}  // namespace velmora::database::notes
