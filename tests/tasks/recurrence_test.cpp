// The calendar arithmetic of repeating tasks: stepping a date by its kind,
// the weekday list, due texts, reminder instants and the end rules. All of it
// works on wall-clock fields, so every case holds in any time zone.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "database/app_config.h"
#include "database/tasks.h"
#include "services/tasks.h"

namespace {

namespace svc = velmora::services::tasks;
namespace cfg = velmora::database::app_config;
using velmora::database::tasks::Task;

// Reads a date for the tables below. A mistyped date records a failure and goes on with a default
// date, so the remaining cases still run and no empty optional is read.
svc::Date date(const char* text) {
    auto d = svc::parse_date(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d.value_or(svc::Date{});
}

// Turns an absent result into "none", which lets the tables hold plain text for both outcomes and
// makes a failed comparison readable. The overload for date-times below follows the same
// convention.
std::string text_of(const std::optional<svc::Date>& d) {
    return d ? svc::format_date(*d) : "none";
}

std::string text_of(const std::optional<svc::DateTime>& at) {
    return at ? svc::format_date_time(*at) : "none";
}

// One row of the stepping table. A missing weekday list and an empty one are kept apart, because
// both can occur and both must fall back to whole weeks.
struct AdvanceCase {
    const char* from;
    const char* kind;
    int interval;
    std::optional<std::string> weekdays;
    const char* expected;  // "none" for no date
};

TEST(Recurrence, AdvanceDateStepsByKindIntervalAndWeekdays) {
    // Weekdays run from 1 for Monday to 7 for Sunday, and 2024-01-01 is a Monday. The search
    // starts the day after `from`, so "1" from that Monday gives 2024-01-08, never the same day.
    // From Wednesday 2024-01-03, "1,3" wraps to Monday 2024-01-08. A list with no valid number,
    // such as "0,8", falls back to 7 x interval days. Monthly steps carry into the year: December
    // 2024 plus 14 months is February 2026. Results past 9999-12-31 are "none", and the INT_MAX
    // rows need arithmetic that does not wrap at 32 bits.
    const std::vector<AdvanceCase> cases = {
        // daily, across the leap day; intervals below 1 count as 1
        {"2024-02-27", "daily", 3, std::nullopt, "2024-03-01"},
        {"2023-02-27", "daily", 3, std::nullopt, "2023-03-02"},
        {"2024-02-27", "daily", 0, std::nullopt, "2024-02-28"},
        {"2024-02-27", "daily", -5, std::nullopt, "2024-02-28"},
        {"2024-12-31", "daily", 1, std::nullopt, "2025-01-01"},
        // weekly without a usable list: 7 x interval days
        {"2024-01-01", "weekly", 2, std::nullopt, "2024-01-15"},
        {"2024-01-01", "weekly", 0, std::nullopt, "2024-01-08"},
        {"2024-01-01", "weekly", -5, std::nullopt, "2024-01-08"},
        {"2024-01-01", "weekly", 2, "", "2024-01-15"},
        {"2024-01-01", "weekly", 1, "0,8", "2024-01-08"},
        {"2024-01-01", "weekly", 3, " , ,", "2024-01-22"},
        // weekly on listed weekdays: the next listed day, the interval ignored
        {"2024-01-01", "weekly", 1, "1,3", "2024-01-03"},
        {"2024-01-03", "weekly", 1, "1,3", "2024-01-08"},
        {"2024-01-01", "weekly", 2, "1,3", "2024-01-03"},
        {"2024-01-03", "weekly", 2, "1,3", "2024-01-08"},
        {"2024-01-01", "weekly", 1, "1", "2024-01-08"},
        {"2024-01-06", "weekly", 5, "7", "2024-01-07"},
        {"2024-01-01", "weekly", 1, " 5,x,9,5", "2024-01-05"},
        {"1969-12-29", "weekly", 1, "3", "1969-12-31"},
        // monthly: the day is cut to the month's length, and the series goes
        // on from the cut day
        {"2024-01-31", "monthly", 1, std::nullopt, "2024-02-29"},
        {"2023-01-31", "monthly", 1, std::nullopt, "2023-02-28"},
        {"2024-02-29", "monthly", 1, std::nullopt, "2024-03-29"},
        {"2024-03-31", "monthly", 1, std::nullopt, "2024-04-30"},
        {"2024-04-30", "monthly", 1, std::nullopt, "2024-05-30"},
        {"2024-11-15", "monthly", 3, std::nullopt, "2025-02-15"},
        {"2024-12-01", "monthly", 14, std::nullopt, "2026-02-01"},
        {"2024-01-31", "monthly", 0, std::nullopt, "2024-02-29"},
        {"2024-01-31", "monthly", -5, std::nullopt, "2024-02-29"},
        {"1900-01-31", "monthly", 1, std::nullopt, "1900-02-28"},
        {"2000-01-31", "monthly", 1, std::nullopt, "2000-02-29"},
        {"0000-01-31", "monthly", 1, std::nullopt, "0000-02-29"},
        {"2024-01-31", "monthly", 12, std::nullopt, "2025-01-31"},
        // kinds are compared exactly
        {"2024-01-01", "Daily", 1, std::nullopt, "none"},
        {"2024-01-01", "yearly", 1, std::nullopt, "none"},
        {"2024-01-01", "none", 1, std::nullopt, "none"},
        {"2024-01-01", "", 1, std::nullopt, "none"},
        // the calendar's range and 32-bit month arithmetic
        {"9999-12-31", "daily", 1, std::nullopt, "none"},
        {"9999-12-25", "weekly", 1, std::nullopt, "none"},
        {"9999-12-31", "weekly", 1, "1,2,3,4,5,6,7", "none"},
        {"9999-12-01", "monthly", 1, std::nullopt, "none"},
        {"2024-01-01", "daily", INT_MAX, std::nullopt, "none"},
        {"2024-01-01", "weekly", INT_MAX, std::nullopt, "none"},
        {"2024-01-01", "monthly", INT_MAX, std::nullopt, "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(svc::advance_date(date(c.from), c.kind, c.interval, c.weekdays)),
                  c.expected)
            << c.from << " " << c.kind << " x" << c.interval << " ["
            << c.weekdays.value_or("<none>") << "]";
    }
}

// Each piece between commas is trimmed and kept only if the whole of it is a number from 1 to 7.
// So "+3" counts as 3, while "3.0" and "2x" are dropped and not cut down to their leading digit.
// The list is neither sorted nor freed of duplicates, so callers must not rely on either.
TEST(Recurrence, WeekdayListKeepsValidNumbersInOrderWithDuplicates) {
    const std::vector<std::pair<std::string, std::vector<int>>> cases = {
        {" 5,x,9,5", {5, 5}},
        {"0,8", {}},
        {"", {}},
        {",,", {}},
        {"1, 3 ,\t7\n", {1, 3, 7}},
        {"\u30002\u3000,4", {2, 4}},  // ideographic spaces are white space too
        {"+3,-1,3.0,2x,", {3}},
        {"7,6,5,4,3,2,1", {7, 6, 5, 4, 3, 2, 1}},
        {"99999999999,4", {4}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(svc::weekday_list(text), expected) << "[" << text << "]";
}

// The position lives in `pieces`, which each call moves forward. The first call passes over "x"
// and returns 2; the second passes over the empty piece and "y" and returns 4. Once used up, the
// cursor keeps answering with nothing and does not start again.
TEST(Recurrence, WeekdayCursorHandsOutOneWeekdayPerCallUntilUsedUp) {
    velmora::database::tasks::WeekdayPieces pieces("x,2,,y,4");
    EXPECT_EQ(svc::next_valid_weekday(pieces), 2);
    EXPECT_EQ(svc::next_valid_weekday(pieces), 4);
    EXPECT_EQ(svc::next_valid_weekday(pieces), std::nullopt);
    EXPECT_EQ(svc::next_valid_weekday(pieces), std::nullopt);
}

// A due text is a ten-byte date plus whatever follows. The rest is kept byte for byte, separator
// and blanks included, so that moving a task to a new date leaves its time as the user wrote it.
TEST(Recurrence, DueTextSplitsAtByteTenAndJoinsBackUnchanged) {
    struct Case {
        std::string due;
        std::optional<std::string> date;  // none: the text does not split
        std::optional<std::string> time_part;
    };
    // "2024-5-1 14" is long enough, but its first ten bytes are not a padded date, so it does not
    // split. In the last two rows the cut would not fall on a character boundary: once it lies
    // inside "é", and once a continuation byte follows an otherwise valid date. Days missing from
    // the calendar, such as 2024-02-30, are refused too.
    const std::vector<Case> cases = {
        {"2024-05-01", "2024-05-01", std::nullopt},
        {"2024-05-01 14:30", "2024-05-01", " 14:30"},
        {"2024-05-01 09:00:00", "2024-05-01", " 09:00:00"},
        {"2024-05-01T09:00", "2024-05-01", "T09:00"},
        {"2024-05-01  14:30 ", "2024-05-01", "  14:30 "},
        {"2024-5-1", std::nullopt, std::nullopt},
        {"2024-5-1 14", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"2024-02-30", std::nullopt, std::nullopt},
        {"2023-02-29", std::nullopt, std::nullopt},
        {"2024/05/01", std::nullopt, std::nullopt},
        {"2024-05-0\xC3\xA9", std::nullopt, std::nullopt},  // byte 10 inside "é"
        {"2024-05-01\x80 14:30", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parts = svc::split_due(c.due);
        // Stops the test on a mismatch, because the checks below read `*c.date`, which must not
        // happen while it is empty. Rows that are expected not to split end at the `continue`.
        ASSERT_EQ(parts.has_value(), c.date.has_value()) << "[" << c.due << "]";
        if (!parts) continue;
        EXPECT_EQ(svc::format_date(parts->date), *c.date) << c.due;
        EXPECT_EQ(parts->time_part, c.time_part) << c.due;
        // Splitting and joining must be exact opposites, even for odd spacing such as "  14:30 ".
        EXPECT_EQ(svc::join_due(parts->date, parts->time_part), c.due);
    }
    // `join_due` adds no separator, so the time part has to bring its own leading space.
    EXPECT_EQ(svc::join_due(date("2024-05-08"), std::string(" 14:30")), "2024-05-08 14:30");
    EXPECT_EQ(svc::join_due(date("2024-05-08"), std::nullopt), "2024-05-08");
    // Years are padded to four digits; without that the date would be shorter than ten bytes and
    // could not be split again.
    EXPECT_EQ(svc::join_due(date("0005-01-02"), std::nullopt), "0005-01-02");
}

// The instant is the date with its own time, or with the all-day time when there is none, minus
// `before` minutes. For 14:30 and 15 minutes that is 14:15.
TEST(Recurrence, ReminderTimeReadsTheOccurrenceAndSubtractsTheOffset) {
    struct Case {
        const char* date;
        std::optional<std::string> time_part;
        const char* all_day;
        int before;
        const char* expected;
    };
    // A time part must be one space and then a time with nothing after it; a one-digit hour is
    // accepted and missing seconds become 00. An unreadable time gives no reminder and does not
    // fall back to the all-day time. Offsets cross dates freely: 600 minutes before 08:00 on
    // 2024-03-01 is 22:00 on the leap day. INT_MAX minutes are roughly 4083 years, which leads out
    // of the calendar from 2024, and INT_MIN cannot be negated in 32 bits, so the subtraction
    // needs a wider type.
    const std::vector<Case> cases = {
        {"2024-05-08", " 14:30", "09:00:00", 15, "2024-05-08 14:15:00"},
        {"2024-05-08", std::nullopt, "09:00:00", 60, "2024-05-08 08:00:00"},
        {"2024-05-08", std::nullopt, "09:00:00", 0, "2024-05-08 09:00:00"},
        {"2024-05-08", " 14:30:15", "09:00:00", 0, "2024-05-08 14:30:15"},
        {"2024-05-08", " 7:05", "09:00:00", 0, "2024-05-08 07:05:00"},
        {"2024-05-08", std::nullopt, "7:30", 0, "2024-05-08 07:30:00"},
        {"2024-05-08", std::nullopt, "07:30", 0, "2024-05-08 07:30:00"},
        // a negative offset moves the instant later, across days and years
        {"2024-05-08", " 23:45", "09:00:00", -30, "2024-05-09 00:15:00"},
        {"2024-12-31", " 23:59:59", "09:00:00", -1, "2025-01-01 00:00:59"},
        {"2024-03-01", " 08:00", "09:00:00", 600, "2024-02-29 22:00:00"},
        {"2024-05-08", std::nullopt, "09:00:00", 7 * 24 * 60, "2024-05-01 09:00:00"},
        // wall-clock fields only: the night New York skips and the hour it repeats
        {"2024-03-10", " 03:30", "09:00:00", 60, "2024-03-10 02:30:00"},
        {"2024-03-10", " 02:30", "09:00:00", 0, "2024-03-10 02:30:00"},
        {"2024-11-03", " 01:30", "09:00:00", -60, "2024-11-03 02:30:00"},
        // texts that do not read whole
        {"2024-05-08", "T14:30", "09:00:00", 0, "none"},
        {"2024-05-08", " 14:30:00.5", "09:00:00", 0, "none"},
        {"2024-05-08", " 14:30 ", "09:00:00", 0, "none"},
        {"2024-05-08", "  14:30", "09:00:00", 0, "none"},
        {"2024-05-08", " 24:00", "09:00:00", 0, "none"},
        {"2024-05-08", " 14:60", "09:00:00", 0, "none"},
        {"2024-05-08", " 14:30:", "09:00:00", 0, "none"},
        {"2024-05-08", " 014:30", "09:00:00", 0, "none"},
        {"2024-05-08", std::nullopt, "noon", 0, "none"},
        {"2024-05-08", std::nullopt, "", 0, "none"},
        // leaving the calendar's range
        {"0000-01-01", " 00:10", "09:00:00", 15, "none"},
        {"9999-12-31", " 23:59", "09:00:00", -1, "none"},
        {"2024-05-08", " 12:00", "09:00:00", INT_MAX, "none"},
        {"9000-01-01", " 12:00", "09:00:00", INT_MIN, "none"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(svc::reminder_time(date(c.date), c.time_part, c.all_day, c.before)),
                  c.expected)
            << c.date << " [" << c.time_part.value_or("<none>") << "] " << c.all_day << " -"
            << c.before;
    }
}

// Only the length decides: a text of exactly five bytes gets ":00" added, and everything else
// passes through unchanged. The content is not checked here; `reminder_time` is where an
// unreadable time turns into no reminder.
TEST(Recurrence, AllDayTimeFillsSecondsOfAShortTimeOnly) {
    EXPECT_EQ(cfg::all_day_time(std::nullopt), "09:00:00");
    EXPECT_EQ(cfg::all_day_time(std::string("07:30")), "07:30:00");
    // Four bytes, so no seconds are added. That does no harm, since `reminder_time` reads "7:30"
    // as 07:30:00.
    EXPECT_EQ(cfg::all_day_time(std::string("7:30")), "7:30");
    EXPECT_EQ(cfg::all_day_time(std::string("08:15:30")), "08:15:30");
    // An empty setting is not the same as a missing one: it does not get the 09:00:00 default, and
    // `reminder_time` then finds no time in it.
    EXPECT_EQ(cfg::all_day_time(std::string("")), "");
    // five bytes, not five characters
    EXPECT_EQ(cfg::all_day_time(std::string("早上九点钟")), "早上九点钟");
    // The first character takes three bytes, which makes five in all, so the suffix is added
    // although the text is no valid time.
    EXPECT_EQ(cfg::all_day_time(std::string("九:3")), "九:3:00");
}

// `done` is the count before the current occurrence is finished, so the series ends when `done` +
// 1 reaches the count. With a count of 3, a `done` of 1 still gives a next date and 2 gives none.
TEST(Recurrence, NextOccurrenceAppliesCountAndLastDate) {
    struct Case {
        const char* kind;
        std::optional<int> count;
        std::optional<std::string> until;
        const char* from;
        int done;
        const char* expected;
    };
    // The last date is inclusive: from 2024-03-09 a daily task may still land on 2024-03-10, but a
    // weekly one would reach 2024-03-16 and ends. A last date that is not a plain date,
    // "2024-03-10 23:59" included, sets no limit. With `done` at INT_MAX, adding one must not wrap
    // to a negative number, or a finished series would go on. Without a count, `done` has no
    // effect at all.
    const std::vector<Case> cases = {
        {"daily", 3, std::nullopt, "2024-03-01", 0, "2024-03-02"},
        {"daily", 3, std::nullopt, "2024-03-01", 1, "2024-03-02"},
        {"daily", 3, std::nullopt, "2024-03-01", 2, "none"},
        {"daily", 1, std::nullopt, "2024-03-01", 0, "none"},
        {"daily", INT_MAX, std::nullopt, "2024-03-01", INT_MAX, "none"},
        {"daily", INT_MAX, std::nullopt, "2024-03-01", INT_MAX - 2, "2024-03-02"},
        {"daily", std::nullopt, std::nullopt, "2024-03-01", INT_MAX, "2024-03-02"},
        {"daily", std::nullopt, "2024-03-10", "2024-03-09", 0, "2024-03-10"},
        {"daily", std::nullopt, "2024-03-10", "2024-03-10", 0, "none"},
        {"weekly", std::nullopt, "2024-03-10", "2024-03-09", 0, "none"},
        {"daily", std::nullopt, "someday", "2024-03-10", 0, "2024-03-11"},
        {"daily", std::nullopt, "2024-03-10 23:59", "2024-03-10", 0, "2024-03-11"},
        {"Daily", std::nullopt, std::nullopt, "2024-03-10", 0, "none"},
        {"monthly", 5, "2024-02-29", "2024-01-31", 3, "2024-02-29"},
    };
    for (const auto& c : cases) {
        // A new task for each row, so no end rule carries over from the row before. Interval and
        // weekdays stay at their defaults, which step by a single unit.
        Task task;
        task.repeat_kind = c.kind;
        task.repeat_count = c.count;
        task.repeat_until = c.until;
        EXPECT_EQ(text_of(svc::next_occurrence(task, date(c.from), c.done)), c.expected)
            << c.kind << " count " << (c.count ? std::to_string(*c.count) : "none") << " until "
            << c.until.value_or("none") << " from " << c.from << " done " << c.done;
    }
}

// Checks that the task's own fields reach the date step. Two weeks from Monday 2024-01-01 is
// 2024-01-15; once Friday is listed, the interval of 2 no longer matters and the next date is
// 2024-01-05.
TEST(Recurrence, NextOccurrenceUsesTheTasksIntervalAndWeekdays) {
    Task task;
    task.repeat_kind = "weekly";
    task.repeat_interval = 2;
    EXPECT_EQ(text_of(svc::next_occurrence(task, date("2024-01-01"), 0)), "2024-01-15");
    task.repeat_weekdays = "5";
    EXPECT_EQ(text_of(svc::next_occurrence(task, date("2024-01-01"), 0)), "2024-01-05");
}

// The counter stops at INT_MAX instead of overflowing, which is undefined behaviour for a signed
// integer. The last step that still counts is from INT_MAX - 1.
TEST(Recurrence, DoneCountHoldsAtTheLargest32BitValue) {
    EXPECT_EQ(svc::count_up(0), 1);
    EXPECT_EQ(svc::count_up(INT_MAX - 1), INT_MAX);
    EXPECT_EQ(svc::count_up(INT_MAX), INT_MAX);
}

}  // namespace
