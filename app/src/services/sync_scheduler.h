// The legacy snapshot auto-sync scheduler: the long-lived task that pushes a
// snapshot of the data to WebDAV on the interval of the settings
// "sync.auto_enabled" and "sync.auto_interval_min", woken early by its reload
// signal (AppState.legacy_sync_wakeup), and the push run it shares with the
// tray's "立即同步到云端".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "services/task_wait.h"
#include "state/events.h"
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

// The countdown of an enabled schedule: the interval, at least 5 minutes
// and at most a hundred years.
std::chrono::minutes countdown(const Schedule& schedule);

// How a countdown waits: until the signal, the time or a stop request.
using CountdownWait =
    std::function<task_wait::WaitEnd(state::WakeSignal&, std::chrono::minutes, std::stop_token)>;

// What the task and a push run reach of the program.
struct SchedulerApp {
    const state::StateRegistry* states = nullptr;  // AppState
    state::EventSink* events = nullptr;            // null: outcomes are only logged
    std::string app_version;
    // The program waits on the system clock; tests drive their own.
    CountdownWait wait = [](state::WakeSignal& signal, std::chrono::minutes timeout,
                            std::stop_token stop) {
        return task_wait::wait_signal(signal, timeout, stop);
    };
};

inline constexpr std::string_view kTraySource = "tray";
inline constexpr std::string_view kSchedulerSource = "scheduler";

// One push with the stored account and passwords and every scope part:
// refused when the account is incomplete, no WebDAV password is stored, the
// notes look lost or the stored backup password cannot be read. The outcome
// goes to "sync:manual-push-result" (source "tray") or "sync:auto-triggered",
// the log and, once begun, a "push" history row.
void run_push(const SchedulerApp& app, std::string_view source);

// The task; returns only on a stop request.
void run_scheduler(const SchedulerApp& app, std::stop_token stop = {});

}  // namespace velmora::services::sync_scheduler
