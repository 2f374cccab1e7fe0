// The variables of note templates: "{{datetime}}", "{{date}}", "{{time}}",
// "{{year}}", "{{month}}", "{{day}}", "{{weekday}}" and "{{title}}", replaced
// in that order, each at every occurrence. Matching is exact (lower case, no
// spaces inside the braces); any other text in double braces stays. Because
// the title goes in last, variables written inside a title stay as written.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::services::templates {

// The local wall clock of one rendering: today's date and the time of day.
struct LocalNow {
    std::chrono::year_month_day date;
    int hour = 0;
    int minute = 0;

    static LocalNow current();
};

// The text with its variables replaced for `date` (today when none) and the
// current local time, read once. Never fails.
std::string render_template_variables(std::string_view text, std::string_view title,
                                      std::optional<std::chrono::year_month_day> date);

// The same against a given clock reading.
std::string render_template_variables(std::string_view text, std::string_view title,
                                      std::optional<std::chrono::year_month_day> date,
                                      const LocalNow& now);

// A calendar date written "YYYY-MM-DD" (month and day may have one digit);
// none for anything else, impossible dates such as month 13 included.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

}  // namespace velmora::services::templates
