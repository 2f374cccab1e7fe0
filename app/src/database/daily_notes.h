// Daily notes: ordinary note rows marked is_daily = 1 with their day in
// daily_date ("YYYY-MM-DD"). The look-up of a day's note, its creation on
// first use (claiming an ordinary note that already bears the daily title,
// as sync brings them in), the days of a month, the neighbouring days and
// the list of all daily notes. Only live (not trashed) rows count anywhere.
// Also the reader of (id, text, text) rows, as a daily-note conversion reads
// (id, title, date) and a migration reads sync backends.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/mod.h"
#include "database/notes.h"
#include "error.h"

namespace velmora::database::notes {

inline constexpr const char* kNotesLogTarget = "velmora_lib::database::notes";

// One row: integer column 0, text columns 1 and 2.
using NoteDateRow = std::tuple<std::int64_t, std::string, std::string>;

// Steps the prepared (and bound) query to its end and returns its rows in
// query order; the first row whose columns cannot be read as those types
// ends the reading with its error.
vl_core::sql::Result<std::vector<NoteDateRow>> map_note_date_rows(vl_core::sql::Statement& query);

// "{day} 的日记": the title given to, and looked for when claiming, the
// daily note of a day.
std::string daily_title(std::string_view day);

// One item of the list of all daily notes.
struct DailyEntry {
    std::int64_t id = 0;
    std::string title;
    std::string daily_date;
    std::string updated_at;
    std::int64_t word_count = 0;
};

nlohmann::ordered_json to_json(const DailyEntry& entry);

// The live daily note of `day`, hidden ones included. Only a poisoned lock
// or a statement that cannot be prepared is an error; no row, and a failure
// while running or reading, give none.
Result<std::optional<Note>> get_daily_note_by_date(DbHandle& db, std::string_view day);

// The live daily note of `day`; else an ordinary live note titled
// daily_title(day) (lowest id) is marked daily for the day and returned,
// untouched otherwise; else a new empty daily note. One hold of the lock
// covers the whole sequence, so two calls never both insert. The day is not
// validated here.
Result<Note> get_or_create_daily(DbHandle& db, std::string_view day);

// The days of a month that have a live daily note, newest first; a day with
// two notes is listed twice. InvalidInput "月份必须在 1-12 之间" or "年份无效".
Result<std::vector<std::string>> list_daily_dates(DbHandle& db, std::int32_t year,
                                                  std::int32_t month);

// The nearest earlier and the nearest later day with a live daily note.
Result<std::array<std::optional<std::string>, 2>> get_daily_neighbors(DbHandle& db,
                                                                      std::string_view day);

// The live daily notes with a day that are not hidden, newest day first.
Result<std::vector<DailyEntry>> list_all_dailies(DbHandle& db);

}  // namespace velmora::database::notes
