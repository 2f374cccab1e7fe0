// Tasks and their links: the records every task reader returns, the strict
// row mapper they share, the reader of one task, the list query with its
// filter, the search and the overview counts, the task inputs with their
// checks, and the status flip that two task commands share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::util {
class JsonText;
}

namespace velmora::database::tasks {

// ---- records -----------------------------------------------------------------

// status: 0 open, 1 done, 2 abandoned. priority: 0 urgent, 1 normal, 2 low.
// kanban_stage: "todo", "doing", "done".
inline constexpr std::int32_t kStatusOpen = 0;
inline constexpr std::int32_t kStatusDone = 1;
inline constexpr std::int32_t kStatusAbandoned = 2;

struct TaskLink {
    std::int64_t id = 0;
    std::int64_t task_id = 0;
    std::string kind;  // "note", "path", "url" (stored as the writer passed it)
    std::string target;
    std::optional<std::string> label;
};

struct Task {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> description;
    std::int32_t priority = 1;
    bool important = false;
    std::int32_t status = kStatusOpen;
    std::optional<std::string> due_date;  // "YYYY-MM-DD" or with " HH:MM[:SS]"
    std::optional<std::string> completed_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::int32_t> remind_before_minutes;
    std::optional<std::string> reminded_at;
    std::string repeat_kind = "none";
    std::int32_t repeat_interval = 1;
    std::optional<std::string> repeat_weekdays;
    std::optional<std::string> repeat_until;
    std::optional<std::int32_t> repeat_count;
    std::int32_t repeat_done_count = 0;
    std::optional<std::string> source_batch_id;
    std::optional<std::int64_t> category_id;
    std::optional<std::int64_t> parent_task_id;
    std::string kanban_stage = "todo";
    std::optional<std::int64_t> project_id;
    std::optional<std::string> start_date;
    std::optional<std::string> stable_uuid;  // left out of the JSON when none
    bool is_deleted = false;
    std::int32_t subtask_done = 0;   // live sub-tasks with status 1
    std::int32_t subtask_total = 0;  // live sub-tasks
    std::int32_t attachment_count = 0;
    std::optional<std::string> snooze_until;
    std::vector<TaskLink> links;  // ascending link id
};

// The 31 fields in record order under their own names; `stable_uuid` is
// left out when the task has none, every other field is always present.
nlohmann::ordered_json to_json(const Task& task);
nlohmann::ordered_json to_json(const TaskLink& link);
// Appends the task as one JSON object, the same as to_json gives.
void write_json(util::JsonText& out, const Task& task);
nlohmann::ordered_json to_json(const std::vector<Task>& tasks);
// The same list as JSON text, written straight from the records without a
// JSON tree in between (long lists are answered this way).
std::string to_json_text(const std::vector<Task>& tasks);

// The mapper's 30 columns over "tasks t", in mapper order, with the two
// sub-task counts taken from the columns "sub_done" and "sub_total" of a
// grouped subquery the caller joins as "s" (0 when it has no row) and the
// attachment count as a correlated count.
extern const char* const kTaskColumns;

// One row of a task query (30 columns in kTaskColumns order) as a Task with
// empty links. Storage classes are checked: text where a number is due, a
// NULL in a required field or a number outside 32 bits in a 32-bit field
// fails the whole read.
vl_core::sql::Result<Task> task_from_row(const vl_core::sql::Statement& row);

// One row of "SELECT id, task_id, kind, target, label FROM task_links".
vl_core::sql::Result<TaskLink> task_link_from_row(const vl_core::sql::Statement& row);

// ---- one task --------------------------------------------------------------------

// The task with its links (ascending link id); none when no row has the id
// or the task is soft-deleted. Takes the connection lock itself, across both
// statements, so the caller must not hold it.
Result<std::optional<Task>> get_task_with_links(DbHandle& db, std::int64_t id);

// ---- list query ----------------------------------------------------------------

// Every field optional; absent and null are the same.
struct TaskQuery {
    std::optional<std::int32_t> status;
    std::optional<std::string> keyword;  // LIKE on title or description, unescaped
    std::optional<std::int32_t> priority;
    std::optional<std::int64_t> category_id;  // with the categories below it
    std::optional<bool> uncategorized;        // ignored beside category_id
    std::optional<std::string> day;           // "YYYY-MM-DD": due or completed that day
    std::optional<bool> include_overdue;      // with day: open tasks due before it
};

// The top-level live tasks the filter selects, with counts and links, ordered
// by status, priority, tasks with a due date first, due date, most recently
// changed first. Takes the connection lock itself.
Result<std::vector<Task>> query_tasks(DbHandle& db, const TaskQuery& query);

// The live sub-tasks of one task, by status, created_at, id; their own
// sub-task counts are 0 and their links empty. Takes the lock itself.
Result<std::vector<Task>> list_subtasks(DbHandle& db, std::int64_t parent_id);

// ---- search and statistics ------------------------------------------------------

struct TaskSearchHit {
    std::int64_t id = 0;
    std::string title;
    std::string snippet;  // the whole description, "" when NULL
    std::int32_t status = 0;
    std::int32_t priority = 0;
    std::optional<std::string> due_date;
};

// Keys id, title, snippet, status, priority, dueDate.
nlohmann::ordered_json to_json(const TaskSearchHit& hit);

// Tasks (deleted ones and sub-tasks included) whose title or description is
// LIKE "%query%", at most `limit` rows; `query` is used as given (the command
// trims it and answers an empty list for a blank one).
Result<std::vector<TaskSearchHit>> search_tasks(DbHandle& db, std::string_view query,
                                                std::int64_t limit);

struct TaskStats {
    std::int64_t total_todo = 0;
    std::int64_t total_done = 0;
    std::int64_t urgent_todo = 0;
    std::int64_t overdue = 0;
    std::int64_t due_today = 0;
};

// Keys totalTodo, totalDone, urgentTodo, overdue, dueToday.
nlohmann::ordered_json to_json(const TaskStats& stats);

// The five counts under one hold of the lock, against SQLite's local "now".
Result<TaskStats> get_task_stats(DbHandle& db);

// ---- inputs and their checks -------------------------------------------------------

struct TaskLinkInput {
    std::string kind;
    std::string target;
    std::optional<std::string> label;
};

struct CreateTaskInput {
    std::string title;
    std::optional<std::string> description;
    std::optional<std::int32_t> priority;
    std::optional<bool> important;
    std::optional<std::string> due_date;
    std::optional<std::int32_t> remind_before_minutes;
    std::optional<std::vector<TaskLinkInput>> links;
    std::optional<std::string> repeat_kind;
    std::optional<std::int32_t> repeat_interval;
    std::optional<std::string> repeat_weekdays;
    std::optional<std::string> repeat_until;
    std::optional<std::int32_t> repeat_count;
    std::optional<std::string> source_batch_id;
    std::optional<std::int64_t> category_id;
    std::optional<std::int64_t> parent_task_id;
    std::optional<std::int64_t> project_id;
    std::optional<std::string> start_date;
};

// Each clear flag pairs with the field before it; a true flag wins.
struct UpdateTaskInput {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::int32_t> priority;
    std::optional<bool> important;
    std::optional<std::string> due_date;
    std::optional<bool> clear_due_date;
    std::optional<std::int32_t> remind_before_minutes;
    std::optional<bool> clear_remind_before_minutes;
    std::optional<std::string> repeat_kind;
    std::optional<std::int32_t> repeat_interval;
    std::optional<std::string> repeat_weekdays;
    std::optional<bool> clear_repeat_weekdays;
    std::optional<std::string> repeat_until;
    std::optional<bool> clear_repeat_until;
    std::optional<std::int32_t> repeat_count;
    std::optional<bool> clear_repeat_count;
    std::optional<std::int64_t> category_id;
    std::optional<bool> clear_category_id;
    std::optional<std::int64_t> project_id;
    std::optional<bool> clear_project_id;
    std::optional<std::string> start_date;
    std::optional<bool> clear_start_date;
};

// The pieces of a `repeat_weekdays` text cut at every ',', taken from the
// front. An empty text is one empty piece.
class WeekdayPieces {
  public:
    explicit WeekdayPieces(std::string_view list) : rest_(list) {}
    // The next piece as written, or none when all are taken.
    std::optional<std::string_view> next_piece();

  private:
    std::string_view rest_;
    bool done_ = false;
};

// The repetition fields as given (absent ones absent): kind, interval,
// weekday list, count, checked in that order; the first failure is an
// InvalidInput with its message. Reads no database.
Result<void> validate_repeat(const std::optional<std::string>& kind,
                             std::optional<std::int32_t> interval,
                             const std::optional<std::string>& weekdays,
                             std::optional<std::int32_t> count);

// Checks the link's kind and target and inserts it for `task_id` on the
// caller's locked connection (inside its transaction when there is one); the
// number of rows inserted. The new id is the connection's last row id.
Result<std::int64_t> insert_task_link(Connection& conn, std::int64_t task_id,
                                      const TaskLinkInput& link);

// ---- the status flip ------------------------------------------------------------------

// Open becomes done, abandoned stays (nothing written), anything else opens
// again; the status afterwards. A missing id fails with the no-rows error
// "Query returned no rows". Takes the lock itself, across read and write.
Result<std::int32_t> toggle_task_status(DbHandle& db, std::int64_t id);

// The id of the row whose stable_uuid is `uuid` (deleted rows found too);
// none when no row carries it.
Result<std::optional<std::int64_t>> find_task_id_by_uuid(DbHandle& db, std::string_view uuid);

}  // namespace velmora::database::tasks
