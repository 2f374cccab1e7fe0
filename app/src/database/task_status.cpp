// The status flip of one task: open becomes done, done opens again, an
// abandoned task stays as it is. Read and write happen under one hold of the
// connection lock so no other writer can change the status in between.
#include "database/tasks.h"

namespace velmora::database::tasks {

Result<std::int32_t> toggle_task_status(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    std::int32_t status = 0;
    {
        auto stmt = TRY(guard->prepare("SELECT status FROM tasks WHERE id = ?1"));
        TRY(stmt.bind(1, id));
        if (!TRY(stmt.step())) return fail(AppError::no_rows());
        status = TRY(stmt.get<std::int32_t>(0));
    }
    if (status == kStatusAbandoned) return kStatusAbandoned;
    if (status == kStatusOpen) {
        TRY(guard->execute(
            "UPDATE tasks SET status = 1, completed_at = datetime('now','localtime'), "
            "kanban_stage = 'done', snooze_until = NULL, "
            "updated_at = datetime('now','localtime') WHERE id = ?1",
            id));
        return kStatusDone;
    }
    TRY(
        guard->execute("UPDATE tasks SET status = 0, completed_at = NULL, snooze_until = NULL, "
                       "kanban_stage = CASE WHEN kanban_stage = 'done' THEN 'todo' "
                       "ELSE kanban_stage END, updated_at = datetime('now','localtime') "
                       "WHERE id = ?1",
                       id));
    return kStatusOpen;
}

}  // namespace velmora::database::tasks
