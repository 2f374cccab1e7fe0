// Completing one occurrence of a task: a task without repetition flips its
// status; a repeating task moves on to its first occurrence whose reminder
// still lies ahead, counting the ones it passes as done, or ends its series.
#pragma once

#include <cstdint>

#include "error.h"
#include "services/tasks.h"

namespace velmora::state {
struct AppState;
}

namespace velmora::commands::tasks {

// Reads "now" once from `clock`. A missing or soft-deleted task fails with
// NotFound "任务 {id} 不存在". Each step takes and releases the connection lock
// itself; on success the reminder scheduler is woken once, after the last
// release.
Result<void> complete_task_occurrence(state::AppState& state, std::int64_t id,
                                      const services::tasks::Clock& clock);

}  // namespace velmora::commands::tasks
