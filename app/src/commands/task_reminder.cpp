// The snooze of a task's reminder: the reminder comes back the given number
// of minutes from now, and the scheduler is woken to take the new instant.
#include "commands/dispatcher.h"
#include "commands/note_args.h"
#include "commands/registry.h"
#include "commands/tasks.h"
#include "database/task_reminders.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

CommandResult snooze_task_reminder(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto minutes = TRY(notes::arg_i32(inv, "minutes"));
    if (minutes < 1) return std::unexpected(AppError::invalid_input("snooze 分钟数必须大于 0"));
    bool changed = TRY(database::task_reminders::snooze(*st->db, id, minutes));
    // Also when no row has the id: waking costs one recomputation.
    tasks::wake_reminder_scheduler(*st);
    return Json(changed);
}

}  // namespace

void register_task_reminder_commands(std::vector<CommandEntry>& table) {
    table.push_back({"snooze_task_reminder", Mode::Sync, snooze_task_reminder});
}

}  // namespace velmora::commands
