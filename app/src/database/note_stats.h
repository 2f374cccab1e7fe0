// The writing dashboard's figures. Written means last updated: a note counts
// once, on the local day of its latest change (the date part of updated_at).
// Notes imported from a file (source_file_path set) never count as writing.
// Each read holds the connection lock for all of its statements.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "vl_core/sqlite.h"

namespace velmora::database::notes {

inline constexpr std::int32_t kDefaultTrendDays = 30;

struct DashboardStats {
    std::int64_t total_notes = 0;  // live, not hidden, not scratch, not daily
    std::int64_t total_folders = 0;
    std::int64_t total_tags = 0;
    std::int64_t total_links = 0;
    std::int64_t today_updated = 0;  // of total_notes, changed today
    // Over all live notes not imported from a file, hidden, scratch and
    // daily notes included: a daily note adds words but no note.
    std::int64_t total_words = 0;
    std::optional<std::string> last_written_at;
};

struct DailyWritingStat {
    std::string date;  // "YYYY-MM-DD"
    std::uint64_t note_count = 0;
    std::uint64_t word_count = 0;
};

struct DayNoteItem {
    std::int64_t id = 0;
    std::string title;
    std::uint64_t word_count = 0;
    bool is_daily = false;
    std::string note_type;
    std::string updated_at;
};

// The notes changed on one day; hidden ones are only counted.
struct NotesOnDay {
    std::vector<DayNoteItem> notes;
    std::uint64_t hidden_count = 0;
};

// The row readers of the two day statements. Every column is required and
// read strictly (no NULL, no REAL for an integer, no negative count, no
// flag beyond 32 bits, only valid UTF-8 text), so a damaged row fails the
// whole answer instead of showing made-up figures. A reader steps once:
// it gives the next record, or none at the end of the rows or at the first
// failure, which it leaves in `error`.
struct DayNoteRow {
    DayNoteItem item;
    bool is_hidden = false;
};
std::optional<DayNoteRow> next_day_note_row(vl_core::sql::Statement& stmt,
                                            std::optional<AppError>& error);
std::optional<DailyWritingStat> next_daily_writing_stat(vl_core::sql::Statement& stmt,
                                                        std::optional<AppError>& error);

nlohmann::ordered_json to_json(const DashboardStats& stats);
nlohmann::ordered_json to_json(const DailyWritingStat& stat);
nlohmann::ordered_json to_json(const DayNoteItem& item);
nlohmann::ordered_json to_json(const NotesOnDay& day);

// The local date of now, "YYYY-MM-DD".
std::string local_today();

// The totals. today_updated counts the changes on `today` ("YYYY-MM-DD"),
// by default the local date read once the lock is held.
Result<DashboardStats> dashboard_stats(DbHandle& db,
                                       std::optional<std::string> today = std::nullopt);

// Notes and words per day from the local midnight `days` days ago through
// today, oldest day first; days without notes are left out. Hidden, scratch
// and daily notes count.
Result<std::vector<DailyWritingStat>> writing_trend(DbHandle& db, std::int32_t days);

// The notes last changed on `date`, newest change first; a text that is not
// a day matches nothing. Scratch and daily notes are listed.
Result<NotesOnDay> notes_written_on(DbHandle& db, std::string_view date);

}  // namespace velmora::database::notes
