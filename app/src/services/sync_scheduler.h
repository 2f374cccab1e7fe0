// The legacy snapshot auto-sync scheduler: the long-lived task that pushes a
// snapshot of the data to WebDAV on the interval of the settings
// "sync.auto_enabled" and "sync.auto_interval_min", woken early by its reload
// signal (AppState.legacy_sync_wakeup). The snapshot push itself is not part
// of this build: the task closes the history rows an earlier run left open,
// reads its settings and counts down, and a countdown that runs out pushes
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "state/registry.h"

namespace velmora::services::sync_scheduler {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_scheduler";
inline constexpr std::string_view kUnfinishedError =
    "操作未完成：应用在执行过程中被关闭或意外退出，结果未知";

// Every sync_history row without finished_at: finished at its own start,
// success 0, and its error kept or set to kUnfinishedError. The rows changed.
Result<std::int64_t> close_unfinished_history(database::DbHandle& db);

struct Schedule {
    bool enabled = false;             // "sync.auto_enabled" is exactly "true"
    std::uint64_t interval_min = 30;  // "sync.auto_interval_min"; 30 when missing or no number
};

// The two settings; a failed read counts as missing.
Schedule read_schedule(database::DbHandle& db);

// The countdown of an enabled schedule: the interval, at least 5 minutes.
std::chrono::minutes countdown(const Schedule& schedule);

// The task; returns only on a stop request.
void run_scheduler(const state::StateRegistry& states, std::stop_token stop = {});

}  // namespace velmora::services::sync_scheduler
