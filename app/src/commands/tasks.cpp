#include "commands/tasks.h"

#include "state/app_state.h"

namespace velmora::commands::tasks {

void wake_reminder_scheduler(state::AppState& state) {
    state.reminder_wakeup.notify();
}

}  // namespace velmora::commands::tasks
