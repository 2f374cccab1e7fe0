#include "services/push/schedule.h"

#include <algorithm>
#include <array>

#include "vl_core/text.h"

namespace velmora::services::push::schedule_calc {

namespace {

constexpr int kCandidateDays = 9;  // today and the next eight days

// Decimal digits only; none for an empty piece, any other byte, or a value
// too large to be an hour or a minute anyway.
std::optional<unsigned> parse_unsigned(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 1'000'000) return std::nullopt;
    }
    return value;
}

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
};

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
    text = vl_core::trim_white_space(text);
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view minute_piece = text.substr(colon + 1);
    minute_piece = minute_piece.substr(0, minute_piece.find(':'));
    auto hour = parse_unsigned(text.substr(0, colon));
    auto minute = parse_unsigned(minute_piece);
    if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
    return TimeOfDay{static_cast<int>(*hour), static_cast<int>(*minute)};
}

// Allowed weekdays by number (index 1..7).
std::array<bool, 8> allowed_weekdays(const std::optional<std::string>& listed) {
    std::array<bool, 8> allowed{};
    bool any = false;
    if (listed) {
        for (int day : tasks::weekday_list(*listed)) {
            allowed[static_cast<std::size_t>(day)] = true;
            any = true;
        }
    }
    if (!any) std::fill(allowed.begin() + 1, allowed.end(), true);
    return allowed;
}

}  // namespace

std::optional<std::string> next_run_at(std::string_view schedule_time, std::string_view repeat_kind,
                                       const std::optional<std::string>& repeat_weekdays,
                                       const tasks::DateTime& now) {
    auto time = parse_time_of_day(schedule_time);
    if (!time) return std::nullopt;
    const bool weekly = repeat_kind == "weekly";
    const auto allowed = allowed_weekdays(repeat_weekdays);
    for (int d = 0; d < kCandidateDays; ++d) {
        auto date = tasks::add_days(now.date, d);
        if (!date) return std::nullopt;
        tasks::DateTime candidate{*date, time->hour, time->minute, 0};
        if (candidate <= now) continue;
        if (weekly && !allowed[static_cast<std::size_t>(tasks::iso_weekday(*date))]) continue;
        return tasks::format_date_time(candidate);
    }
    return std::nullopt;
}

}  // namespace velmora::services::push::schedule_calc

namespace velmora::services::push {

std::optional<std::string> next_run_for_job(std::string_view schedule_time,
                                            std::string_view repeat_kind,
                                            const std::optional<std::string>& repeat_weekdays,
                                            const tasks::Clock& clock) {
    return schedule_calc::next_run_at(schedule_time, repeat_kind, repeat_weekdays, clock.now());
}

}  // namespace velmora::services::push
