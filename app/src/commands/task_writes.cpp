// The task write commands: create and edit a task, its state moves, soft
// deletion and the batch writes, the undo of a creation batch and the link
// writes. Every change that can move a reminder wakes the reminder scheduler
// once it has succeeded; the database functions have released the
// connection lock by then. The undo and the link writes leave reminders
// alone and wake nothing.
#include "database/task_writes.h"

#include <type_traits>

#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "commands/task_args.h"
#include "commands/tasks.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace {

namespace db_tasks = database::tasks;
using records::read_record_arg;
using tasks::wake_reminder_scheduler;

// The answer of a write that wakes the scheduler: the value on success,
// after the wake-up; a failure wakes nothing.
template <class T>
CommandResult wake_on_success(state::AppState& st, Result<T> result) {
    if (!result) return std::unexpected(CommandError(result.error()));
    wake_reminder_scheduler(st);
    if constexpr (std::is_void_v<T>) {
        return Json(nullptr);
    } else {
        return Json(*result);
    }
}

CommandResult create_task(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto input = TRY(read_record_arg(inv, "input", tasks::create_task_input_from_json));
    return wake_on_success(*st, db_tasks::create_task(*st->db, input));
}

CommandResult update_task(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto input = TRY(read_record_arg(inv, "input", tasks::update_task_input_from_json));
    return wake_on_success(*st, db_tasks::update_task(*st->db, id, input));
}

CommandResult abandon_task(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    return wake_on_success(*st, db_tasks::abandon_task(*st->db, id));
}

CommandResult restore_abandoned_task(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    return wake_on_success(*st, db_tasks::restore_abandoned_task(*st->db, id));
}

CommandResult set_task_kanban_stage(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto stage = TRY(arg_text(inv, "stage"));
    return wake_on_success(*st, db_tasks::set_task_kanban_stage(*st->db, id, stage));
}

CommandResult delete_task(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    return wake_on_success(*st, db_tasks::delete_task(*st->db, id));
}

template <db_tasks::TaskBatchWrite Write>
CommandResult batch_write(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto ids = TRY(arg_int_list(inv, "ids"));
    return wake_on_success(*st, db_tasks::write_tasks_batch(*st->db, Write, ids));
}

CommandResult undo_task_batch(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto batch_id = TRY(arg_text(inv, "batchId"));
    return Json(TRY(db_tasks::undo_task_batch(*st->db, batch_id)));
}

CommandResult add_task_link(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto task_id = TRY(arg_int(inv, "taskId"));
    auto input = TRY(read_record_arg(inv, "input", tasks::task_link_input_from_json));
    return Json(TRY(db_tasks::add_task_link(*st->db, task_id, input)));
}

CommandResult remove_task_link(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto link_id = TRY(arg_int(inv, "linkId"));
    return Json(TRY(db_tasks::remove_task_link(*st->db, link_id)));
}

}  // namespace

void register_task_write_commands(std::vector<CommandEntry>& table) {
    using db_tasks::TaskBatchWrite;
    table.push_back({"create_task", Mode::Sync, create_task});
    table.push_back({"update_task", Mode::Sync, update_task});
    table.push_back({"abandon_task", Mode::Sync, abandon_task});
    table.push_back({"restore_abandoned_task", Mode::Sync, restore_abandoned_task});
    table.push_back({"set_task_kanban_stage", Mode::Sync, set_task_kanban_stage});
    table.push_back({"delete_task", Mode::Sync, delete_task});
    table.push_back({"delete_tasks_batch", Mode::Sync, batch_write<TaskBatchWrite::Delete>});
    table.push_back(
        {"restore_deleted_tasks", Mode::Sync, batch_write<TaskBatchWrite::RestoreDeleted>});
    table.push_back({"complete_tasks_batch", Mode::Sync, batch_write<TaskBatchWrite::Complete>});
    table.push_back({"undo_task_batch", Mode::Sync, undo_task_batch});
    table.push_back({"add_task_link", Mode::Sync, add_task_link});
    table.push_back({"remove_task_link", Mode::Sync, remove_task_link});
}

}  // namespace velmora::commands
