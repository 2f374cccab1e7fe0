// The statements behind the task list, the task search and the overview
// counts (database/tasks.h has the readers that run them), laid open so the
// benchmarks can run exactly these statements beside the readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "database/tasks.h"

namespace velmora::database::tasks {

using TaskListParam = std::variant<std::int64_t, std::string>;

struct TaskListStatement {
    std::string sql;                    // the mapper's 30 columns, the filter, the order
    std::vector<TaskListParam> params;  // bound by position 1, 2, ...
};

// The list query of `query_tasks` for a filter.
TaskListStatement task_list_statement(const TaskQuery& query);

// The links of `count` listed tasks: one "?" per task id, each bound as the
// id's decimal text, in ascending link id.
std::string task_links_statement(std::size_t count);

// The search of `search_tasks`: ?1 the LIKE pattern, ?2 the row limit.
extern const char* const kTaskSearchSql;

// The five counts of `get_task_stats`, in the order of TaskStats.
extern const std::array<const char*, 5> kTaskStatsSql;

// Live tasks by parent, then in the task list's order. The list reads its
// top-level rows in order instead of sorting them, and the sub-task counts
// and the five overview counts read this index alone instead of the rows.
// Without it a plain file chooses the index of the deletion flag, which
// nearly every row shares.
inline constexpr const char* kLiveTaskListIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_tasks_live_list ON tasks(is_deleted, parent_task_id, status, "
    "priority, (due_date IS NULL), due_date, updated_at DESC)";
inline constexpr const char* kLiveTaskListIndexName = "idx_tasks_live_list";

}  // namespace velmora::database::tasks
