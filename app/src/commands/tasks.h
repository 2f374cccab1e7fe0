// What the task commands share: the reader of one live task with its links,
// and the wake-up of the reminder scheduler that the task writes give after
// a successful change, once the connection lock is released.
#pragma once

#include <cstdint>
#include <optional>

#include "database/mod.h"
#include "database/tasks.h"
#include "error.h"

namespace velmora::state {
struct AppState;
}

namespace velmora::commands::tasks {

// The task with its links (ascending link id); none when no row has the id
// or the task is soft-deleted. Takes the connection lock itself, across both
// statements, so the caller must not hold it.
Result<std::optional<database::tasks::Task>> get_task_with_links(database::DbHandle& db,
                                                                 std::int64_t id);

// One permit for the reminder scheduler; several before it waits count as one.
void wake_reminder_scheduler(state::AppState& state);

}  // namespace velmora::commands::tasks
