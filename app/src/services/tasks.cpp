/*
 * Does the date arithmetic behind tasks: parsing and formatting local dates, computing reminder
 * instants, stepping a repeating series and storing the step. Dates are turned into day numbers
 * counted from 1970-01-01, shifted there and turned back through make_date, which refuses results
 * outside the calendar's range. Due texts are split into a date and an unchanged time part, so a
 * step replaces the date and leaves the rest as typed. next_occurrence applies the series limits
 * on top of advance_date, and its result goes to complete_or_roll_occurrence, the one function
 * here that touches the database.
 */
#include "services/tasks.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <ctime>
#include <limits>

#include "vl_core/text.h"

namespace velmora::services::tasks {

namespace chr = std::chrono;

namespace {

// 64-bit on purpose: it makes the products with day numbers below 64-bit too.
constexpr std::int64_t kMinutesPerDay = 24 * 60;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The digits of text[pos, pos + width) as a number; none unless all are digits.
std::optional<unsigned> fixed_digits(std::string_view text, std::size_t pos, std::size_t width) {
    // Does no bounds check of its own. The text must reach pos + width, which parse_date ensures
    // by testing the length first.
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

// One or two digits at the front of `text`, taken off it.
std::optional<int> take_clock_field(std::string_view& text, int max) {
    std::size_t n = 0;
    int value = 0;
    // Stops after two digits, so "123" yields 12 and leaves "3", which the caller then refuses
    // because it expects a separator or the end.
    while (n < text.size() && n < 2 && is_digit(text[n])) {
        value = value * 10 + (text[n] - '0');
        ++n;
    }
    // On failure the view is left untouched, as the digits are removed only after the range check.
    if (n == 0 || value > max) return std::nullopt;
    text.remove_prefix(n);
    return value;
}

bool take_char(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

// Days since 1970-01-01, negative before it. The date must be a valid one, as made by make_date.
std::int64_t day_number(const Date& date) {
    chr::year_month_day ymd{chr::year(date.year), chr::month(date.month), chr::day(date.day)};
    return chr::sys_days(ymd).time_since_epoch().count();
}

std::optional<Date> date_from_day_number(std::int64_t n) {
    // Keep the conversion inside what chrono's civil arithmetic handles; the
    // calendar's own range is far smaller.
    constexpr std::int64_t kLimit = 10'000'000;
    // Ten million days reach to about the year 29300, still below the 32767 that chrono::year can
    // hold.
    if (n < -kLimit || n > kLimit) return std::nullopt;
    chr::year_month_day ymd{chr::sys_days(chr::days(n))};
    return make_date(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

// ---- calendar ---------------------------------------------------------------

bool is_leap_year(int year) {
    // 2000 is a leap year through the 400 rule, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(int year, unsigned month) {
    static constexpr unsigned kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Length 0 makes make_date refuse any day of a month that does not exist.
    if (month < 1 || month > 12) return 0;
    if (month == 2 && is_leap_year(year)) return 29;
    return kLengths[month - 1];
}

std::optional<Date> make_date(int year, unsigned month, unsigned day) {
    if (year < kMinYear || year > kMaxYear) return std::nullopt;
    if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
    return Date{year, month, day};
}

std::optional<Date> parse_date(std::string_view text) {
    // The length test has to come first, since the indexing here and the digit reads below rely on
    // ten characters.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto year = fixed_digits(text, 0, 4);
    auto month = fixed_digits(text, 5, 2);
    auto day = fixed_digits(text, 8, 2);
    if (!year || !month || !day) return std::nullopt;
    return make_date(static_cast<int>(*year), *month, *day);
}

std::string format_date(const Date& date) {
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::optional<Date> add_days(const Date& date, std::int64_t days) {
    return date_from_day_number(day_number(date) + days);
}

int iso_weekday(const Date& date) {
    // 1970-01-01 was a Thursday (4).
    std::int64_t n = day_number(date);
    // Gives 1 for Monday to 7 for Sunday. Day 0 gives 3 + 1 = 4. The second addition of 7 is for
    // days before 1970, where % is negative: day -4 gives -1, then 6, then 7, a Sunday.
    return static_cast<int>(((n + 3) % 7 + 7) % 7) + 1;
}

// Takes a date, one space, hours and minutes of one or two digits, and optional seconds:
// "2024-05-01 9:05" reads as 09:05:00. A "T" separator or any text left at the end is refused.
std::optional<DateTime> parse_date_time(std::string_view text) {
    if (text.size() < 10) return std::nullopt;
    auto date = parse_date(text.substr(0, 10));
    if (!date) return std::nullopt;
    std::string_view rest = text.substr(10);
    if (!take_char(rest, ' ')) return std::nullopt;
    auto hour = take_clock_field(rest, 23);
    if (!hour || !take_char(rest, ':')) return std::nullopt;
    auto minute = take_clock_field(rest, 59);
    if (!minute) return std::nullopt;
    int second = 0;
    if (!rest.empty()) {
        if (!take_char(rest, ':')) return std::nullopt;
        auto s = take_clock_field(rest, 59);
        if (!s || !rest.empty()) return std::nullopt;
        second = *s;
    }
    return DateTime{*date, *hour, *minute, second};
}

std::string format_date_time(const DateTime& at) {
    return fmt::format("{} {:02}:{:02}:{:02}", format_date(at.date), at.hour, at.minute, at.second);
}

std::optional<DateTime> add_minutes(const DateTime& at, std::int64_t minutes) {
    // Counts whole minutes since 1970, so a shift may cross days, months and years. 2024-05-01
    // 00:10 with -30 lands on 2024-04-30 23:40. The seconds are carried over unchanged.
    std::int64_t total = day_number(at.date) * kMinutesPerDay + at.hour * 60 + at.minute + minutes;
    std::int64_t days = total / kMinutesPerDay;
    std::int64_t in_day = total % kMinutesPerDay;
    // Division truncates towards zero, so a total before 1970 needs correcting: -20 gives day 0
    // and minute -20, which becomes day -1 and minute 1420, or 23:40 on 1969-12-31.
    if (in_day < 0) {
        in_day += kMinutesPerDay;
        --days;
    }
    auto date = date_from_day_number(days);
    if (!date) return std::nullopt;
    return DateTime{*date, static_cast<int>(in_day / 60), static_cast<int>(in_day % 60), at.second};
}

// Positive when `to` is the later one. This is the difference of the wall-clock readings, with no
// account of a daylight saving change between them.
std::int64_t seconds_between(const DateTime& from, const DateTime& to) {
    auto seconds = [](const DateTime& at) {
        return day_number(at.date) * kMinutesPerDay * 60 + at.hour * 3600 + at.minute * 60 +
               at.second;
    };
    return seconds(to) - seconds(from);
}

PreciseTime Clock::now_precise() const {
    // A clock that supplies just whole seconds still works and reports millisecond 0.
    if (precise) return precise();
    return PreciseTime{now(), 0};
}

namespace {

PreciseTime read_local_clock() {
    std::timespec ts{};
    // Falls back to whole seconds when the finer clock does not answer.
    if (std::timespec_get(&ts, TIME_UTC) != TIME_UTC) ts.tv_sec = std::time(nullptr);
    std::tm local{};
    // If the local time cannot be had, or its date is outside the calendar's range below, the
    // caller gets a default PreciseTime and no error.
    if (!localtime_r(&ts.tv_sec, &local)) return PreciseTime{};
    auto date = make_date(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                          static_cast<unsigned>(local.tm_mday));
    if (!date) return PreciseTime{};
    // A leap second reads as the last second of its minute.
    DateTime at{*date, local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec};
    return PreciseTime{at, static_cast<int>(ts.tv_nsec / 1'000'000)};
}

}  // namespace

const Clock& Clock::system() {
    // Built once on first use and kept until the program ends, so a stored pointer to it, such as
    // the default in ReminderApp, stays valid.
    static const Clock clock{[] { return read_local_clock().at; },
                             [] { return read_local_clock(); }};
    return clock;
}

// ---- due texts and reminders ----------------------------------------------------

std::optional<DueParts> split_due(std::string_view due) {
    if (due.size() < 10) return std::nullopt;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting in front of it would
    // split that character.
    if (due.size() > 10 && (static_cast<unsigned char>(due[10]) & 0xC0) == 0x80)
        return std::nullopt;
    auto date = parse_date(due.substr(0, 10));
    if (!date) return std::nullopt;
    DueParts parts{*date, std::nullopt};
    // The part keeps its leading separator: "2024-05-01 09:00" gives " 09:00", which join_due can
    // append as it is. It is not checked here; a time that does not read is refused later by
    // reminder_time.
    if (due.size() > 10) parts.time_part = std::string(due.substr(10));
    return parts;
}

std::string join_due(const Date& date, const std::optional<std::string>& time_part) {
    std::string text = format_date(date);
    if (time_part) text += *time_part;
    return text;
}

std::optional<DateTime> reminder_time(const Date& date, const std::optional<std::string>& time_part,
                                      std::string_view all_day_time,
                                      std::int32_t remind_before_minutes) {
    std::string text = format_date(date);
    // A stored time part brings its own separator, while the all-day time is a bare clock time and
    // needs the space. An all-day task on 2024-05-02 with "09:00" and an offset of 1440 gives
    // 2024-05-01 09:00.
    if (time_part) {
        text += *time_part;
    } else {
        text += ' ';
        text += all_day_time;
    }
    auto at = parse_date_time(text);
    if (!at) return std::nullopt;
    // Widened before the negation, because the lowest 32-bit value has no positive counterpart. A
    // negative offset puts the reminder after the due time.
    return add_minutes(*at, -static_cast<std::int64_t>(remind_before_minutes));
}

// ---- stepping ---------------------------------------------------------------------

std::optional<int> next_valid_weekday(database::tasks::WeekdayPieces& pieces) {
    // Pieces that are not a number from 1 to 7 are skipped and do not end the walk, so one bad
    // entry does not hide the good ones behind it.
    while (auto piece = pieces.next_piece()) {
        auto number = vl_core::parse_i32(vl_core::trim_white_space(*piece));
        if (number && *number >= 1 && *number <= 7) return *number;
    }
    return std::nullopt;
}

// Keeps order and duplicates of the text. advance_date just tests for membership, so neither
// affects its result.
std::vector<int> weekday_list(std::string_view text) {
    std::vector<int> list;
    database::tasks::WeekdayPieces pieces(text);
    while (auto weekday = next_valid_weekday(pieces)) list.push_back(*weekday);
    return list;
}

std::optional<Date> advance_date(const Date& date, std::string_view repeat_kind,
                                 std::int32_t interval,
                                 const std::optional<std::string>& weekdays) {
    // Intervals below 2, including zero and negative ones, count as 1. Daily, weekly and monthly
    // steps therefore move forward, which the loop that rolls overdue series needs in order to
    // end.
    const std::int64_t n = interval < 2 ? 1 : interval;
    if (repeat_kind == "daily") return add_days(date, n);
    if (repeat_kind == "weekly") {
        std::vector<int> listed = weekdays ? weekday_list(*weekdays) : std::vector<int>{};
        // Without a usable weekday the step is whole weeks, so the weekday of the date is kept.
        if (listed.empty()) return add_days(date, 7 * n);
        // Starts at the following day, so a date already on a listed weekday moves on. From
        // Wednesday 2024-05-01 with Monday and Wednesday listed, the fifth step finds Monday
        // 2024-05-06. The interval plays no part in this search.
        for (int ahead = 1; ahead <= 14; ++ahead) {
            auto day = add_days(date, ahead);
            if (!day) return std::nullopt;
            int weekday = iso_weekday(*day);
            for (int w : listed)
                if (w == weekday) return day;
        }
        return std::nullopt;
    }
    if (repeat_kind == "monthly") {
        // The month index is 32-bit; a step that overflows it has no next date.
        std::int32_t m = 0;
        // Counts months from year 0, with January as 0: 2024-01 plus 1 is 24288 + 0 + 1 = 24289,
        // which splits back into year 2024 and month 2.
        if (__builtin_mul_overflow(date.year, 12, &m) ||
            __builtin_add_overflow(m, static_cast<std::int32_t>(date.month) - 1, &m) ||
            __builtin_add_overflow(m, static_cast<std::int32_t>(n), &m))
            return std::nullopt;
        std::int32_t year = m / 12;
        if (m % 12 < 0) --year;  // floor, not truncation
        const unsigned month = static_cast<unsigned>(m - year * 12 + 1);
        if (year < kMinYear || year > kMaxYear) return std::nullopt;
        const unsigned length = days_in_month(year, month);
        // A day the month lacks becomes its last day, so 2024-01-31 steps to 2024-02-29. The
        // following step starts from the 29th.
        return make_date(year, month, date.day < length ? date.day : length);
    }
    // "none" and unknown kinds have no next date, which callers treat as the end of the series.
    return std::nullopt;
}

std::int32_t count_up(std::int32_t done) {
    // Stays at the largest value, since adding one more would overflow.
    return done == std::numeric_limits<std::int32_t>::max() ? done : done + 1;
}

std::optional<Date> next_occurrence(const database::tasks::Task& task, const Date& date,
                                    std::int32_t done) {
    // repeat_count is the total number of occurrences and done excludes the current one. With a
    // count of 3, done = 1 still has a next occurrence, while done = 2 is the last.
    if (task.repeat_count && count_up(done) >= *task.repeat_count) return std::nullopt;
    auto candidate =
        advance_date(date, task.repeat_kind, task.repeat_interval, task.repeat_weekdays);
    if (!candidate) return std::nullopt;
    if (task.repeat_until) {
        auto until = parse_date(*task.repeat_until);
        // The end date itself is still allowed. An end date that does not read sets no limit.
        if (until && *candidate > *until) return std::nullopt;
    }
    return candidate;
}

// ---- the series write -----------------------------------------------------------

Result<void> complete_or_roll_occurrence(database::DbHandle& db, std::int64_t id,
                                         const std::optional<std::string>& next_due,
                                         std::int32_t done) {
    // Taken here and held by guard until the function returns, so callers pass the handle without
    // locking it first.
    auto guard = TRY(database::lock_conn(db));
    if (next_due) {
        // reminded_at and snooze_until belong to the old occurrence. Left in place, they would
        // keep the new one from counting as pending.
        TRY(guard->execute(
            "UPDATE tasks SET due_date = ?1, reminded_at = NULL, snooze_until = NULL, "
            "repeat_done_count = ?2, updated_at = datetime('now','localtime') "
            "WHERE id = ?3",
            *next_due, done, id));
    } else {
        // Ends the series: the task is completed and its repeat_kind set to 'none', so the
        // stepping code no longer finds a next date for it. Setting reminded_at keeps the finished
        // task from looking like one still waiting for its reminder.
        TRY(guard->execute(
            "UPDATE tasks SET status = 1, completed_at = datetime('now','localtime'), "
            "reminded_at = datetime('now','localtime'), snooze_until = NULL, "
            "repeat_done_count = ?1, repeat_kind = 'none', "
            "updated_at = datetime('now','localtime') WHERE id = ?2",
            done, id));
    }
    return {};
}

}  // namespace velmora::services::tasks
