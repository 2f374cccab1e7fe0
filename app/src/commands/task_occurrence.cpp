// The status flip and the completion of one occurrence of a task; both wake
// the reminder scheduler after a successful change, once the connection lock
// is released.
#include "commands/task_occurrence.h"

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "commands/tasks.h"
#include "database/app_config.h"
#include "database/tasks.h"
#include "state/app_state.h"

namespace velmora::commands {

namespace svc = services::tasks;

namespace tasks {

Result<void> complete_task_occurrence(state::AppState& state, std::int64_t id,
                                      const svc::Clock& clock) {
    database::DbHandle& db = *state.db;
    const std::string all_day = database::app_config::all_day_reminder_time(db);
    auto task = TRY(database::tasks::get_task_with_links(db, id));
    if (!task) return fail(AppError::not_found(fmt::format("任务 {} 不存在", id)));

    if (task->repeat_kind == "none") {
        TRY(database::tasks::toggle_task_status(db, id));
        wake_reminder_scheduler(state);
        return {};
    }

    std::int32_t done = svc::count_up(task->repeat_done_count);
    const svc::DateTime now = clock.now();
    const auto reached_count = [&] { return task->repeat_count && done >= *task->repeat_count; };

    std::optional<std::string> next_due;
    std::optional<svc::DueParts> due =
        task->due_date ? svc::split_due(*task->due_date) : std::nullopt;
    if (!reached_count() && due) {
        const std::optional<svc::Date> until =
            task->repeat_until ? svc::parse_date(*task->repeat_until) : std::nullopt;
        const std::int32_t remind_before = task->remind_before_minutes.value_or(0);
        svc::Date base = due->date;
        // Every step moves the date forward within the calendar's range, so
        // the walk ends at the latest at its last day.
        while (true) {
            auto candidate = svc::advance_date(base, task->repeat_kind, task->repeat_interval,
                                               task->repeat_weekdays);
            if (!candidate || (until && *candidate > *until)) break;
            auto instant = svc::reminder_time(*candidate, due->time_part, all_day, remind_before);
            if (!instant || *instant > now) {
                next_due = svc::join_due(*candidate, due->time_part);
                break;
            }
            done = svc::count_up(done);
            if (reached_count()) break;
            base = *candidate;
        }
    }

    TRY(svc::complete_or_roll_occurrence(db, id, next_due, done));
    wake_reminder_scheduler(state);
    return {};
}

}  // namespace tasks

namespace {

CommandResult toggle_task_status(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    std::int32_t status = TRY(database::tasks::toggle_task_status(*st->db, id));
    tasks::wake_reminder_scheduler(*st);
    return Json(status);
}

CommandResult complete_task_occurrence(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    TRY(tasks::complete_task_occurrence(*st, id, svc::Clock::system()));
    return Json(nullptr);
}

}  // namespace

void register_task_occurrence_commands(std::vector<CommandEntry>& table) {
    table.push_back({"toggle_task_status", Mode::Sync, toggle_task_status});
    table.push_back({"complete_task_occurrence", Mode::Sync, complete_task_occurrence});
}

}  // namespace velmora::commands
