#include "services/trash.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "database/app_config.h"
#include "services/task_wait.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::trash {

namespace {

std::optional<std::uint32_t> parse_days(std::string_view text) {
    text = vl_core::trim_white_space(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value != 0 && value != 7 && value != 30 && value != 90) return std::nullopt;
    return value;
}

// One pass: reads the setting; the purge itself is not in this build.
Result<void> pass(const state::StateRegistry& states) {
    auto st = task_wait::app_state(states);
    if (!st) return {};
    std::uint32_t days = TRY(read_auto_purge_days(*st->db));
    if (days != 0)
        vl_core::log::debug(kLogTarget, "回收站自动清理（{} 天）：本版本未包含永久删除，跳过",
                            days);
    return {};
}

}  // namespace

Result<std::uint32_t> read_auto_purge_days(database::DbHandle& db) {
    auto value = TRY(database::app_config::get_value(db, "trash.auto_purge_days"));
    if (!value) return 30;
    return parse_days(*value).value_or(30);
}

void run_auto_purge(const state::StateRegistry& states, std::stop_token stop) {
    if (!task_wait::sleep_for(kFirstPassDelay, stop)) return;
    while (true) {
        if (auto done = pass(states); !done)
            vl_core::log::warn(kLogTarget, "回收站自动清理失败: {}", done.error().display());
        if (!task_wait::sleep_for(kPassInterval, stop)) return;
    }
}

}  // namespace velmora::services::trash
