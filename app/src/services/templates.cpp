/*
 * Fills the placeholders of a note template from one wall-clock reading, an optional date and a
 * title, and reads dates written as text. The shorter rendering overload takes the reading and
 * passes it to the longer one, which formats the values first and then runs one replacement pass
 * per placeholder over a private copy of the text. Nothing is shared between calls, so with a
 * given reading the result depends on the arguments alone.
 */
#include "services/templates.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <ctime>
#include <utility>

namespace velmora::services::templates {

namespace {

using namespace std::chrono;

// Every non-overlapping occurrence of `from`, left to right.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // Inserted text goes to `out` and is not searched again in this pass, so a `to` containing
    // `from` cannot loop. `from` must not be empty, or `start` would never advance.
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(from, start);
        if (at == std::string::npos) break;
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    // Still 0 only when nothing matched, as a match moves `start` past `from`; the text then stays
    // untouched.
    if (start == 0) return;
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

constexpr std::array<std::string_view, 7> kWeekdays{"星期一", "星期二", "星期三", "星期四",
                                                    "星期五", "星期六", "星期日"};

std::string_view weekday_name(const year_month_day& date) {
    // iso_encoding: Monday 1 ... Sunday 7.
    unsigned iso = weekday(sys_days(date)).iso_encoding();
    return kWeekdays[iso - 1];
}

// Digits only, between `min` and `max` of them.
std::optional<unsigned> read_number(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) return std::nullopt;
    unsigned value = 0;
    // For an unsigned target from_chars takes no sign or blank, and the end check refuses trailing
    // characters such as the "x" of "1x".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

LocalNow LocalNow::current() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // tm counts years from 1900 and months from 0, so 124 and 0 become January 2024.
    localtime_r(&now, &local);
    return LocalNow{
        year_month_day{year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
                       day(static_cast<unsigned>(local.tm_mday))},
        local.tm_hour, local.tm_min};
}

std::string render_template_variables(std::string_view text, std::string_view title,
                                      std::optional<year_month_day> date) {
    return render_template_variables(text, title, date, LocalNow::current());
}

std::string render_template_variables(std::string_view text, std::string_view title,
                                      std::optional<year_month_day> date, const LocalNow& now) {
    // A given date replaces only the calendar values; the time, also inside "{{datetime}}", still
    // comes from `now`.
    const year_month_day d = date.value_or(now.date);
    const int y = static_cast<int>(d.year());
    const unsigned m = static_cast<unsigned>(d.month());
    const unsigned dd = static_cast<unsigned>(d.day());
    const std::string date_text = fmt::format("{:04}-{:02}-{:02}", y, m, dd);
    const std::string time_text = fmt::format("{:02}:{:02}", now.hour, now.minute);

    std::string out(text);
    replace_all(out, "{{datetime}}", date_text + " " + time_text);
    replace_all(out, "{{date}}", date_text);
    replace_all(out, "{{time}}", time_text);
    replace_all(out, "{{year}}", fmt::format("{:04}", y));
    replace_all(out, "{{month}}", fmt::format("{:02}", m));
    replace_all(out, "{{day}}", fmt::format("{:02}", dd));
    replace_all(out, "{{weekday}}", weekday_name(d));
    replace_all(out, "{{title}}", title);
    return out;
}

std::optional<year_month_day> parse_date(std::string_view text) {
    std::size_t first = text.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = text.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto y = read_number(text.substr(0, first), 4, 4);
    auto m = read_number(text.substr(first + 1, second - first - 1), 1, 2);
    // The rest after the second hyphen is taken whole, so "2024-01-02-3" leaves "02-3", too long
    // for a day.
    auto d = read_number(text.substr(second + 1), 1, 2);
    if (!y || !m || !d) return std::nullopt;
    year_month_day date{year(static_cast<int>(*y)), month(*m), day(*d)};
    // Catches what the digit counts let through, such as 2023-02-29 or day 0.
    if (!date.ok()) return std::nullopt;
    return date;
}

}  // namespace velmora::services::templates
