// Repetition of tasks: the calendar arithmetic that steps a due date to the
// next occurrence, the reminder instant of an occurrence, and the one write
// that moves a task to its next occurrence or ends its series.
//
// Everything computes on local wall-clock fields (year, month, day, hour,
// minute, second) and never through time_t or the time zone, so a daylight
// saving change moves no occurrence and no reminder. The pure functions never
// fail: text that does not read, an unknown repetition kind or a result
// outside the calendar's range is answered as none.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "database/tasks.h"
#include "error.h"

namespace velmora::services::tasks {

// ---- calendar ---------------------------------------------------------------

// A date of the proleptic Gregorian calendar. The representable range is
// 0000-01-01 to 9999-12-31, the dates whose "YYYY-MM-DD" text has four year
// digits; arithmetic that leaves it gives none.
struct Date {
    int year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..length of the month
    auto operator<=>(const Date&) const = default;
};

inline constexpr int kMinYear = 0;
inline constexpr int kMaxYear = 9999;

// The date when the fields name one within the range.
std::optional<Date> make_date(int year, unsigned month, unsigned day);

bool is_leap_year(int year);
unsigned days_in_month(int year, unsigned month);

// Exactly "YYYY-MM-DD": four, two and two ASCII digits naming a real date.
std::optional<Date> parse_date(std::string_view text);
std::string format_date(const Date& date);  // "YYYY-MM-DD"

// The date `days` later (earlier when negative); none outside the range.
std::optional<Date> add_days(const Date& date, std::int64_t days);

// 1 Monday ... 7 Sunday.
int iso_weekday(const Date& date);

// A local wall-clock date and time with seconds, without a time zone.
struct DateTime {
    Date date;
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..59
    auto operator<=>(const DateTime&) const = default;
};

// "YYYY-MM-DD HH:MM:SS" first, then "YYYY-MM-DD HH:MM" (seconds 0), each
// reading the whole text: the date as parse_date, one blank, then hours,
// minutes and seconds of one or two digits each (0..23, 0..59, 0..59).
// Anything else, fractional seconds or a "T" separator included, is none.
std::optional<DateTime> parse_date_time(std::string_view text);
std::string format_date_time(const DateTime& at);  // "YYYY-MM-DD HH:MM:SS"

// The instant `minutes` later (earlier when negative); none outside the range.
std::optional<DateTime> add_minutes(const DateTime& at, std::int64_t minutes);

// Wall-clock seconds from `from` to `to` (negative when `to` is earlier).
std::int64_t seconds_between(const DateTime& from, const DateTime& to);

// A reading of the local wall clock to the millisecond.
struct PreciseTime {
    DateTime at;
    int millisecond = 0;  // 0..999, past at's second
};

// Where "now" comes from, so the walk over occurrences and the reminder
// scheduler can be run against a fixed present.
struct Clock {
    std::function<DateTime()> now;
    // The same reading with its milliseconds, for waits shorter than a
    // second; when unset, now() at millisecond 0.
    std::function<PreciseTime()> precise;
    PreciseTime now_precise() const;
    // The process's local time, read once per call into fields.
    static const Clock& system();
};

// ---- due texts and reminders ----------------------------------------------------

// A due text cut at byte 10: the date and the rest, kept verbatim.
struct DueParts {
    Date date;
    std::optional<std::string> time_part;  // e.g. " 14:30"; none for a date-only text
};

// None when the text is shorter than 10 bytes, when byte 10 is inside a
// multi-byte character or when the first 10 bytes are not a date.
std::optional<DueParts> split_due(std::string_view due);

// The date as "YYYY-MM-DD" followed directly by the time part.
std::string join_due(const Date& date, const std::optional<std::string>& time_part);

// The reminder instant of an occurrence: the date with its time part, or with
// one blank and the all-day time (database::app_config::all_day_reminder_time)
// when it has none, read by parse_date_time, minus `remind_before_minutes` (a
// negative offset moves it later).
std::optional<DateTime> reminder_time(const Date& date, const std::optional<std::string>& time_part,
                                      std::string_view all_day_time,
                                      std::int32_t remind_before_minutes);

// ---- stepping ---------------------------------------------------------------------

// Takes pieces (database::tasks::WeekdayPieces, the cut the stored list is
// checked with) until one, trimmed of white space, reads as a decimal integer
// in 1..7 (1 Monday ... 7 Sunday) and answers it; other pieces are dropped.
// None when the pieces are used up.
std::optional<int> next_valid_weekday(database::tasks::WeekdayPieces& pieces);

// Every valid weekday of the text in list order, duplicates kept.
std::vector<int> weekday_list(std::string_view text);

// The date of the occurrence after one on `date` by the kind alone ("daily",
// "weekly", "monthly", compared exactly); an interval below 2 counts as 1.
// Weekly with at least one valid weekday answers the next listed weekday
// within 14 days and ignores the interval. Monthly keeps the day, cut to the
// month's length. Any other kind is none.
std::optional<Date> advance_date(const Date& date, std::string_view repeat_kind,
                                 std::int32_t interval, const std::optional<std::string>& weekdays);

// The done count one higher, held at the largest 32-bit value.
std::int32_t count_up(std::int32_t done);

// The next due date after an occurrence on `date` with `done` occurrences
// counted, under the task's repetition and its end rules (count, last date).
std::optional<Date> next_occurrence(const database::tasks::Task& task, const Date& date,
                                    std::int32_t done);

// ---- the series write -----------------------------------------------------------

// With a next due text: moves the task to it (reminder and snooze cleared, the
// done count stored; status and kind kept). Without: ends the series (done,
// completed and reminded now, repetition "none"). One statement under the
// connection lock, which the caller must not hold; a missing id changes
// nothing and is no error.
Result<void> complete_or_roll_occurrence(database::DbHandle& db, std::int64_t id,
                                         const std::optional<std::string>& next_due,
                                         std::int32_t done);

}  // namespace velmora::services::tasks
