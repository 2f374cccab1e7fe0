// When a push job runs next: its time of day ("HH:MM") on today or one of
// the next eight days, every day or, for a weekly job, on its listed
// weekdays. Computed on local wall-clock fields against a given present, so
// the commands and the scheduler share one injectable clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/tasks.h"

namespace velmora::services::push::schedule_calc {

// The first candidate strictly later than `now`, as "YYYY-MM-DD HH:MM:SS";
// none when the time does not read (an hour above 23, a minute above 59, a
// piece that is not decimal digits) or no candidate of the nine days fits.
// Pieces after the minute are ignored ("08:30:45" is 08:30). The kind is
// weekly only when it is exactly "weekly"; a weekday list without a valid
// item (1 Monday ... 7 Sunday) allows every day.
std::optional<std::string> next_run_at(std::string_view schedule_time, std::string_view repeat_kind,
                                       const std::optional<std::string>& repeat_weekdays,
                                       const tasks::DateTime& now);

}  // namespace velmora::services::push::schedule_calc

namespace velmora::services::push {

// next_run_at for the clock's present.
std::optional<std::string> next_run_for_job(std::string_view schedule_time,
                                            std::string_view repeat_kind,
                                            const std::optional<std::string>& repeat_weekdays,
                                            const tasks::Clock& clock = tasks::Clock::system());

}  // namespace velmora::services::push
