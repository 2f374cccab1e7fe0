// What the task commands share: the wake-up of the reminder scheduler that
// the task writes give after a successful change, once the connection lock
// is released. (The reader of one task with its links is
// database::tasks::get_task_with_links.)
#pragma once

namespace velmora::state {
struct AppState;
}

namespace velmora::commands::tasks {

// One permit for the reminder scheduler; several before it waits count as one.
void wake_reminder_scheduler(state::AppState& state);

}  // namespace velmora::commands::tasks
