// The local clock of the assistant commands: one reading per command gives
// "today", the current time and the weekday of the prompts and the time of a
// plan's batch id. Tests put a fixed instant in its place.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "services/tasks.h"

namespace velmora::services::ai_assist {

using TimePoint = std::chrono::system_clock::time_point;

// The present instant, or the fixed one a ScopedAssistClock put in place.
TimePoint assist_now();

// Replaces the clock for its lifetime (tests; one at a time).
class ScopedAssistClock {
  public:
    explicit ScopedAssistClock(TimePoint fixed);
    ~ScopedAssistClock();
    ScopedAssistClock(const ScopedAssistClock&) = delete;
    ScopedAssistClock& operator=(const ScopedAssistClock&) = delete;
};

// The instant's local wall-clock fields in the process's time zone (a leap
// second reads as :59). An instant the local calendar cannot hold reads as
// 1970-01-01 00:00:00.
tasks::DateTime local_date_time(TimePoint at);

// The full English name of the date's weekday ("Thursday"). Taken from a
// table, not from strftime, whose names follow the locale the desktop sets.
std::string_view english_weekday(const tasks::Date& date);

// "%Y%m%d%H%M%S".
std::string compact_date_time(const tasks::DateTime& at);

// A plan start text read as a calendar date: a four-digit year, a month and
// a day of one or two digits each, separated by "-", nothing before or after.
std::optional<tasks::Date> parse_plan_date(std::string_view text);

}  // namespace velmora::services::ai_assist
