#include "commands/tasks.h"

#include <fmt/format.h>

#include "state/app_state.h"

namespace velmora::commands::tasks {

namespace db_tasks = database::tasks;

Result<std::optional<db_tasks::Task>> get_task_with_links(database::DbHandle& db, std::int64_t id) {
    auto guard = TRY(database::lock_conn(db));
    auto stmt = TRY(guard->prepare(fmt::format(
        "SELECT {} FROM tasks t "
        "LEFT JOIN (SELECT parent_task_id, SUM(CASE WHEN status = 1 THEN 1 ELSE 0 END) AS "
        "sub_done, COUNT(*) AS sub_total FROM tasks WHERE is_deleted = 0 AND parent_task_id = ?1 "
        "GROUP BY parent_task_id) s ON s.parent_task_id = t.id "
        "WHERE t.id = ?1 AND t.is_deleted = 0",
        db_tasks::kTaskColumns)));
    TRY(stmt.bind(1, id));
    if (!TRY(stmt.step())) return std::nullopt;
    db_tasks::Task task = TRY(db_tasks::task_from_row(stmt));
    auto links = TRY(guard->prepare(
        "SELECT id, task_id, kind, target, label FROM task_links WHERE task_id = ?1 ORDER BY id"));
    TRY(links.bind(1, id));
    while (TRY(links.step())) task.links.push_back(TRY(db_tasks::task_link_from_row(links)));
    return task;
}

void wake_reminder_scheduler(state::AppState& state) {
    state.reminder_wakeup.notify();
}

}  // namespace velmora::commands::tasks
