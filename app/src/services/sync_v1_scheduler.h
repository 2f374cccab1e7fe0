// The per-backend sync scheduler: the long-lived task that looks at the sync
// backends every 60 seconds and runs a two-way sync (pull, then push) of each
// backend that is enabled, set to sync automatically and due, backing off
// from a backend whose syncs keep failing. The same two-way sync serves the
// background syncs the UI and the LAN server ask for. Also here: the
// in-flight guard that keeps two syncs of one backend apart, the guarded runs
// of the pull and push commands, and the after-run bookkeeping of the frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "database/sync_v1_backends.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/run.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "state/events.h"
#include "state/registry.h"
#include "vl_core/locked.h"

namespace velmora::services::sync_v1_scheduler {

// The outcome of `run`, or "{abnormal_prefix}{what}" when an exception ends
// it: the abnormal end of a sync task.
template <class R, class Run>
sync_v1::RunResult<R> run_task(std::string_view abnormal_prefix, Run&& run) {
    try {
        return run();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(abnormal_prefix) + e.what());
    } catch (...) {
        return std::unexpected(std::string(abnormal_prefix) + "未知异常");
    }
}

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_v1_scheduler";
inline constexpr std::chrono::seconds kTickInterval{60};
inline constexpr const char* kAutoTriggeredEvent = "sync_v1:auto-triggered";
inline constexpr const char* kBusyText = "该同步源正在同步中，请等当前同步结束再试";

// ---- in-flight guard ---------------------------------------------------------

// The ids of the backends with a sync in flight: AppState's `sync_in_flight`.
using InFlightSet = vl_core::Locked<std::set<std::int64_t>>;

// AppState's set as a handle that keeps the state alive for as long as a
// guard of it exists.
std::shared_ptr<InFlightSet> in_flight_set(const std::shared_ptr<state::AppState>& state);

// One backend's place in the set, held by the code that runs its sync and
// given back when that code ends, whichever way.
class InFlightGuard {
  public:
    InFlightGuard(InFlightGuard&& other) noexcept = default;
    InFlightGuard& operator=(InFlightGuard&& other) noexcept;
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    ~InFlightGuard();

    std::int64_t backend_id() const { return backend_id_; }

  private:
    friend std::optional<InFlightGuard> try_begin_sync(std::shared_ptr<InFlightSet>, std::int64_t);
    InFlightGuard(std::shared_ptr<InFlightSet> set, std::int64_t id)
        : set_(std::move(set)), backend_id_(id) {}
    void release();

    std::shared_ptr<InFlightSet> set_;
    std::int64_t backend_id_ = 0;
};

// The backend's guard, or none while another sync of it holds one. Of two
// callers for one id only one gets it.
std::optional<InFlightGuard> try_begin_sync(std::shared_ptr<InFlightSet> set,
                                            std::int64_t backend_id);
bool is_syncing(InFlightSet& set, std::int64_t backend_id);

// ---- the run commands' runs ----------------------------------------------------

// One run of `sync_v1_pull` / `sync_v1_push` under the backend's guard: the
// busy text when the backend is in flight, "拉取任务异常终止: {}" /
// "推送任务异常终止: {}" when the run ended abnormally (an exception), else
// the run's own outcome. Nothing is counted for the scheduler's back-off.
sync_v1::RunResult<sync_v1::SyncPullResult> guarded_pull(const sync_v1::RunEnv& env,
                                                         std::shared_ptr<InFlightSet> set,
                                                         std::int64_t backend_id,
                                                         bool allow_mass_delete,
                                                         const sync_v1::PullRoutine& routine);
sync_v1::RunResult<sync_v1::SyncPushResult> guarded_push(const sync_v1::RunEnv& env,
                                                         std::shared_ptr<InFlightSet> set,
                                                         std::int64_t backend_id,
                                                         const sync_v1::PushRoutine& routine);

// ---- failure table -----------------------------------------------------------

struct FailureEntry {
    std::uint32_t count = 0;  // consecutive failed automatic syncs (saturating)
    std::chrono::steady_clock::time_point last_failure;
};
using FailureTable = vl_core::Locked<std::map<std::int64_t, FailureEntry>>;

// The process-wide table: empty at start, never written to disk.
FailureTable& failure_counts();

// Counts one failure of the backend at `now`; the new count.
std::uint32_t record_failure(FailureTable& table, std::int64_t backend_id,
                             std::chrono::steady_clock::time_point now);
std::uint32_t record_failure(std::int64_t backend_id);

// How long the scheduler leaves a backend alone after `failures` consecutive
// failures: min(interval, 60 s × 2^min(n − 1, 16)) − 5 s.
std::chrono::seconds backoff_for(std::uint32_t failures, std::chrono::seconds interval);

// ---- the scheduler -------------------------------------------------------------

// Time as the scheduler sees it; tests put in their own.
struct Clock {
    // The local wall-clock time, "%Y-%m-%d %H:%M:%S".
    std::function<std::string()> now_local;
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    // Waits `duration`; false when a stop request ended the wait.
    std::function<bool(std::chrono::milliseconds duration, std::stop_token stop)> sleep;

    static const Clock& system();
};

// The routines a two-way sync runs; the program's are pull::pull and push::push.
struct Routines {
    sync_v1::PullRoutine pull;
    sync_v1::PushRoutine push;

    static Routines program();
};

// What the scheduler and the background syncs reach of the program.
struct SchedulerApp {
    const state::StateRegistry* states = nullptr;  // AppState
    state::AppHandle* app = nullptr;
    state::EventSink* events = nullptr;  // null: events are dropped
    Routines routines = Routines::program();
    FailureTable* failures = &failure_counts();
    const Clock* clock = &Clock::system();
};

// The task: sleep 60 s, one pass, again; returns only on a stop request.
void run_scheduler(const SchedulerApp& app, std::stop_token stop = {});

// One pass over the backends: each enabled, automatic, due backend outside
// its back-off gets a two-way sync, one after the other in id order. Fails
// only when the backends cannot be listed.
std::expected<void, std::string> tick(const SchedulerApp& app);

// Whether a backend last pushed at `last_push_ts` is due at `now_local`
// (both local "%Y-%m-%d %H:%M:%S"); an absent, empty or unreadable time is
// due at once.
bool is_due(const std::optional<std::string>& last_push_ts, const std::string& now_local,
            std::chrono::seconds interval);

// The effective interval: syncIntervalMin minutes, at least 5.
std::chrono::seconds effective_interval(std::int64_t sync_interval_min);

// One automatic two-way sync of a backend: its guard, a pull without mass
// deletions, a push after a successful pull, the failure table and the event
// "sync_v1:auto-triggered". Blocks until done; told only by the log, the
// table and the event.
void auto_sync_backend(const SchedulerApp& app, std::int64_t backend_id);

// Starts auto_sync_backend on a task of its own and returns at once; nothing
// waits for it.
void spawn_background_sync(const SchedulerApp& app, std::int64_t backend_id);

// "sync_v1:auto-triggered" {backendId, ok, error, encryptedSkipped}.
void emit_auto_triggered(state::EventSink* events, std::int64_t backend_id, bool ok,
                         const std::optional<std::string>& error, std::uint64_t encrypted_skipped);

// ---- after-run bookkeeping -----------------------------------------------------

// The outcome of a run in the backend's row: "{operation} 失败: {failure}",
// or cleared after a success. A failed write is only logged.
void record_run_result(database::DbHandle& db, std::int64_t backend_id, std::string_view operation,
                       const std::optional<std::string>& failure);

// Stores the desktop addresses the LAN transport found anew during the run
// as the row's "hosts" (the configuration as loaded at the start of the run,
// secrets sealed again). Nothing for the other transports.
void persist_lan_hosts(database::DbHandle& db, const database::sync_v1::SyncBackend& row,
                       sync_v1::Backend& backend);

}  // namespace velmora::services::sync_v1_scheduler
