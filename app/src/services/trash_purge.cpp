// The automatic purge of the trash: its setting, one pass, and the task.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <string_view>

#include "database/app_config.h"
#include "database/trash.h"
#include "services/task_wait.h"
#include "services/trash.h"
#include "util/local_time.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::trash {

namespace {

bool allowed(std::uint32_t days) {
    return std::find(kAllowedDays.begin(), kAllowedDays.end(), days) != kAllowedDays.end();
}

// Gives none for whatever the setting does not allow, and read_auto_purge_days turns that into 30.
// " +7 " gives 7, while "45" parses as a number but is not in the list, so it counts as unset.
std::optional<std::uint32_t> parse_days(std::string_view text) {
    text = vl_core::trim_white_space(text);
    // from_chars accepts no plus sign, so it is taken off by hand. It skips no blanks either, so
    // "+ 7" is refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "30d" stops at the "d" and is refused, and so is a
    // number too large for 32 bits.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!allowed(value)) return std::nullopt;
    return value;
}

}  // namespace

const Clock& Clock::system() {
    static const Clock clock{[] { return util::now_local_string(); },
                             [](std::chrono::seconds duration, std::stop_token stop) {
                                 return task_wait::sleep_for(duration, stop);
                             }};
    return clock;
}

nlohmann::ordered_json to_json(const TrashAutoPurge& value) {
    nlohmann::ordered_json j;
    j["days"] = value.days;
    j["since"] = value.since;
    return j;
}

Result<std::uint32_t> read_auto_purge_days(database::DbHandle& db) {
    auto value = TRY(database::app_config::get_value(db, kDaysKey));
    if (!value) return kDefaultDays;
    return parse_days(*value).value_or(kDefaultDays);
}

Result<TrashAutoPurge> get_auto_purge(database::DbHandle& db, const Clock& clock) {
    TrashAutoPurge out;
    out.days = TRY(read_auto_purge_days(db));
    auto since = TRY(database::app_config::get_value(db, kSinceKey));
    // The new moment is stored, not just returned. Otherwise every pass would count from its own
    // time and no note would ever become due.
    if (!since || vl_core::trim_white_space(*since).empty()) {
        out.since = clock.now_local();
        TRY(database::app_config::set_value(db, kSinceKey, out.since));
    } else {
        out.since = std::move(*since);
    }
    return out;
}

Result<TrashAutoPurge> set_auto_purge(database::DbHandle& db, std::uint32_t days,
                                      const Clock& clock) {
    if (!allowed(days))
        return fail(AppError::invalid_input(
            fmt::format("自动清理天数只能是 {} 之一", fmt::format("{}", kAllowedDays))));
    TrashAutoPurge out{days, clock.now_local()};
    TRY(database::app_config::set_value(db, kDaysKey, std::to_string(days)));
    TRY(database::app_config::set_value(db, kSinceKey, out.since));
    return out;
}

Result<std::int64_t> run_auto_purge(const state::StateRegistry& states, const Clock& clock) {
    auto st = task_wait::app_state(states);
    if (!st) return 0;
    // Taken before the setting is read, so that when get_auto_purge fills in a missing since, that
    // moment is not behind this one and no days have passed yet.
    const std::string now = clock.now_local();
    auto setting = TRY(get_auto_purge(*st->db, clock));
    if (setting.days == 0) return 0;
    auto due = TRY(database::trash::select_due_notes(*st->db, setting.days, setting.since, now));
    if (due.empty()) return 0;
    // Each note is checked again as it is deleted, so one restored since the selection is skipped
    // and the count can be smaller than the number due.
    auto deleted = TRY(permanent_delete_notes(*st->db, st->data_dir, due));
    vl_core::log::info(kLogTarget, "回收站自动清理：删除满 {} 天的 {} 篇笔记已永久删除",
                       setting.days, deleted);
    return deleted;
}

// Holds both references for its whole run, so they must outlive it. The default clock does, being
// a function's static object.
void auto_purge_task(const state::StateRegistry& states, const Clock& clock, std::stop_token stop) {
    if (!clock.sleep(kFirstPassDelay, stop)) return;
    while (true) {
        // A fault inside a pass ends that pass only; the next one comes as usual.
        try {
            if (auto done = run_auto_purge(states, clock); !done)
                vl_core::log::warn(kLogTarget, "回收站自动清理失败: {}", done.error().display());
        } catch (const std::exception& e) {
            vl_core::log::warn(kLogTarget, "回收站自动清理任务异常: {}", e.what());
        } catch (...) {
            vl_core::log::warn(kLogTarget, "回收站自动清理任务异常: {}", "unknown exception");
        }
        // Outside the try block and reached after a failed pass too, so a lasting fault is tried
        // again once per interval instead of in a tight loop.
        if (!clock.sleep(kPassInterval, stop)) return;
    }
}

}  // namespace velmora::services::trash
