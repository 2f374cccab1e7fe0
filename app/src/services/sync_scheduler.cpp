#include "services/sync_scheduler.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "database/app_config.h"
#include "services/task_wait.h"
#include "vl_core/log.h"

namespace velmora::services::sync_scheduler {

namespace log = vl_core::log;
using task_wait::WaitEnd;

namespace {

std::optional<std::string> setting(database::DbHandle& db, std::string_view key) {
    auto value = database::app_config::get_value(db, key);
    if (!value) return std::nullopt;
    return *value;
}

// An unsigned decimal number with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<std::int64_t> close_unfinished_history(database::DbHandle& db) {
    auto conn = TRY(database::lock_conn(db));
    return TRY(
        conn->execute("UPDATE sync_history SET finished_at = started_at, success = 0, "
                      "error = COALESCE(error, ?1) WHERE finished_at IS NULL",
                      kUnfinishedError));
}

Schedule read_schedule(database::DbHandle& db) {
    Schedule schedule;
    schedule.enabled = setting(db, "sync.auto_enabled") == std::optional<std::string>("true");
    if (auto text = setting(db, "sync.auto_interval_min"))
        schedule.interval_min = parse_unsigned(*text).value_or(30);
    return schedule;
}

std::chrono::minutes countdown(const Schedule& schedule) {
    return std::chrono::minutes(std::max<std::uint64_t>(schedule.interval_min, 5));
}

void run_scheduler(const state::StateRegistry& states, std::stop_token stop) {
    log::info(kLogTarget, "[sync-scheduler] 启动");
    auto st = task_wait::app_state(states);
    if (!st) return;  // started before AppState exists only by mistake: nothing to schedule
    auto closed = close_unfinished_history(*st->db);
    if (!closed) {
        log::warn(kLogTarget, "[sync-scheduler] 收尾未完成的同步历史失败: {}",
                  closed.error().display());
    } else if (*closed > 0) {
        log::info(kLogTarget, "[sync-scheduler] 已收尾 {} 条未完成的同步历史记录", *closed);
    }

    while (!stop.stop_requested()) {
        Schedule schedule = read_schedule(*st->db);
        if (!schedule.enabled) {
            log::debug(kLogTarget, "[sync-scheduler] 未启用，等待配置变更…");
            if (task_wait::wait_signal_forever(st->legacy_sync_wakeup, stop) == WaitEnd::Stop)
                return;
            continue;
        }
        log::info(kLogTarget, "[sync-scheduler] 已启用，间隔 {} 分钟，下次触发倒计时中",
                  schedule.interval_min);
        switch (task_wait::wait_signal(st->legacy_sync_wakeup, countdown(schedule), stop)) {
            case WaitEnd::Stop:
                return;
            case WaitEnd::Signal:
                log::info(kLogTarget, "[sync-scheduler] 收到重载信号");
                break;
            case WaitEnd::Timeout:
                // The snapshot push is not part of this build.
                log::warn(kLogTarget, "[sync-scheduler/scheduler] 快照推送未包含在本版本，跳过");
                break;
        }
    }
}

}  // namespace velmora::services::sync_scheduler
