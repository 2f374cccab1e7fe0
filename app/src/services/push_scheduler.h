// The AI push-job scheduler: the long-lived task that sleeps until the
// earliest next run of the enabled push jobs (at most 5 minutes, and 5
// minutes when that time cannot be read) or until a push-job command signals
// AppState.push_wakeup, then takes every due job, moves its schedule past
// the present and starts one run task for it, unless the user switched the
// "push" module off in `enabled_views` (then the jobs are only advanced).
// The due query compares on SQLite's own local clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>

#include "database/push_jobs.h"
#include "services/push/jobs.h"
#include "services/task_wait.h"
#include "state/registry.h"
#include "state/wake_signal.h"

namespace velmora::services::push::scheduler {

inline constexpr const char* kLogTarget = "velmora_lib::services::push::scheduler";
inline constexpr std::chrono::seconds kFallbackPoll{300};
// The wait after a pass that advanced no job although the earliest next run
// had already come (a schedule that cannot be written, a stored time the
// database does not read as due): the loop retries at this pace instead of
// spinning.
inline constexpr std::chrono::seconds kNothingDuePause{5};
// Run tasks at once; more due jobs queue for a free worker.
inline constexpr unsigned kRunWorkers = 64;

// Starts one task.
using Spawn = std::function<void(std::function<void()>)>;

// The wait until the earliest scheduled run on the app's clock: 0 when it
// has come, at most (and when it is unknown) kFallbackPoll.
std::chrono::nanoseconds next_wait(const PushApp& app);

// Whether `enabled_views` leaves push delivery on: off only when the setting
// is a JSON array of texts without "push".
bool delivery_enabled(database::DbHandle& db);

// One pass: every due job advanced and, with delivery on, its run started
// through `spawn`. Failures are logged. Answers the number of jobs advanced.
std::size_t run_due_push_jobs(const PushApp& app, const Spawn& spawn);

// The body of a run task: the job run on the AppState's database.
void run_due_job_task(const PushApp& app, const database::push::PushJob& job);

// One wait of the loop (task_wait::wait_signal in the program).
using Wait = std::function<task_wait::WaitEnd(
    state::WakeSignal& signal, std::chrono::nanoseconds duration, std::stop_token stop)>;

// The task: a start-up pass, then wait and pass for ever. Returns only on a
// stop request (after its runs have ended), or at once without an AppState.
void run_push_scheduler(const PushApp& app, std::stop_token stop = {}, Wait wait = {});
void run_push_scheduler(const state::StateRegistry& states, std::stop_token stop = {});

}  // namespace velmora::services::push::scheduler
