// The statements of the task writes: creating a task with its links, the
// partial update, the state moves, the soft deletions and batch writes, the
// undo of a creation batch and the link writes. Each function runs its input
// checks first, then takes the connection lock itself for its statements, so
// the caller must not hold it; the lock is released when it returns.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "database/tasks.h"
#include "error.h"

namespace velmora::database::tasks {

// Title (not blank after trimming, stored untrimmed), priority and
// repetition checked, then the task and its links inserted in one deferred
// transaction: the first link that fails rolls everything back. The new id.
Result<std::int64_t> create_task(DbHandle& db, const CreateTaskInput& input);

// One UPDATE of the fields the input gives (a true clear flag wins over the
// value beside it); soft-deleted tasks are updated too. True when a row
// changed; an input that gives nothing runs no statement and answers false.
Result<bool> update_task(DbHandle& db, std::int64_t id, const UpdateTaskInput& input);

// Status 2, no completion time, stage "todo"; a missing or soft-deleted task
// fails with NotFound "任务 {id} 不存在".
Result<void> abandon_task(DbHandle& db, std::int64_t id);

// Back to open when the task is abandoned and live; anything else is left
// as it is without error.
Result<void> restore_abandoned_task(DbHandle& db, std::int64_t id);

// "todo", "doing" or "done" exactly; the stage decides the status. A missing
// id fails with NotFound "任务 {id} 不存在".
Result<void> set_task_kanban_stage(DbHandle& db, std::int64_t id, std::string_view stage);

// Soft deletion of one live task; false when it was deleted already or is missing.
Result<bool> delete_task(DbHandle& db, std::int64_t id);

// The three writes over a list of ids; each answers the number of rows it
// changed and runs nothing for an empty list.
enum class TaskBatchWrite {
    Delete,          // live rows become soft-deleted
    RestoreDeleted,  // soft-deleted rows become live
    Complete,        // open rows become done; stage, snooze and repetition stay
};
Result<std::int64_t> write_tasks_batch(DbHandle& db, TaskBatchWrite write,
                                       const std::vector<std::int64_t>& ids);

// Removes for good every task whose batch id equals `batch_id` exactly (the
// foreign keys take their links, attachment rows and sub-tasks with them);
// the number of task rows the statement removed. A blank id is refused.
Result<std::int64_t> undo_task_batch(DbHandle& db, std::string_view batch_id);

// The new link's id; a task id that names no row fails through the foreign key.
Result<std::int64_t> add_task_link(DbHandle& db, std::int64_t task_id, const TaskLinkInput& link);

// True when a link row was removed.
Result<bool> remove_task_link(DbHandle& db, std::int64_t link_id);

}  // namespace velmora::database::tasks
