/*
 * Supplies the current instant and converts it to local date fields, an English weekday name or a
 * 14-digit text, and reads plan dates back from text. assist_now is the one place that reads the
 * clock; the converters work on the value they are given. A fixed instant is process-wide state,
 * so it affects callers on every thread.
 */
#include "services/ai_assist/clock.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <ctime>

namespace velmora::services::ai_assist {

namespace {

// The fixed instant (nanoseconds since the epoch), when one is set.
std::atomic<bool> fixed_set{false};
std::atomic<std::int64_t> fixed_nanos{0};

constexpr std::array<std::string_view, 7> kWeekdays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Has no overflow check; parse_plan_date passes at most four digits, already tested by all_digits.
int to_number(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

TimePoint assist_now() {
    if (fixed_set.load()) return TimePoint(std::chrono::nanoseconds(fixed_nanos.load()));
    return std::chrono::system_clock::now();
}

ScopedAssistClock::ScopedAssistClock(TimePoint fixed) {
    // The instant is stored before the flag, so a reader that sees the flag also finds the
    // instant.
    fixed_nanos.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(fixed.time_since_epoch()).count());
    fixed_set.store(true);
}

ScopedAssistClock::~ScopedAssistClock() {
    // Goes back to the system clock, not to an earlier fixed instant, so these objects must not be
    // nested.
    fixed_set.store(false);
}

tasks::DateTime local_date_time(TimePoint at) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    tasks::DateTime fallback{};
    if (!localtime_r(&seconds, &local)) return fallback;
    auto date = tasks::make_date(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                 static_cast<unsigned>(local.tm_mday));
    if (!date) return fallback;
    return tasks::DateTime{*date, local.tm_hour, local.tm_min,
                           local.tm_sec > 59 ? 59 : local.tm_sec};
}

std::string_view english_weekday(const tasks::Date& date) {
    // ISO weekdays run from 1 for Monday to 7 for Sunday; subtracting 1 gives the table index, so
    // 4 yields "Thursday".
    return kWeekdays[static_cast<std::size_t>(tasks::iso_weekday(date) - 1)];
}

std::string compact_date_time(const tasks::DateTime& at) {
    // Zero padding keeps the width fixed: 2025-03-07 09:05:02 becomes 20250307090502.
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", at.date.year, at.date.month, at.date.day,
                       at.hour, at.minute, at.second);
}

std::optional<tasks::Date> parse_plan_date(std::string_view text) {
    auto first = text.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view year = text.substr(0, first);
    std::string_view month = text.substr(first + 1, second - first - 1);
    // Everything after the second dash is the day, so a third dash or a trailing space fails the
    // digit test. "2025-3-7" passes, "25-3-7" does not; the calendar check is left to make_date.
    std::string_view day = text.substr(second + 1);
    if (year.size() != 4 || !all_digits(year)) return std::nullopt;
    if (month.empty() || month.size() > 2 || !all_digits(month)) return std::nullopt;
    if (day.empty() || day.size() > 2 || !all_digits(day)) return std::nullopt;
    return tasks::make_date(to_number(year), static_cast<unsigned>(to_number(month)),
                            static_cast<unsigned>(to_number(day)));
}

}  // namespace velmora::services::ai_assist
