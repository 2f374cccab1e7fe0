/*
 * Turns checked task inputs into SQL writes on the tasks and task_links tables. A write refuses
 * bad input before it locks the connection, then runs its statement under that one hold and reads
 * the outcome from the number of changed rows or the new row id. The partial update collects its
 * SET list piece by piece, while the other writes use fixed statement texts. Creating a task adds
 * a savepoint, because the task and its links take several statements that must stand or fall
 * together.
 */
#include "database/task_writes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <variant>

#include "database/in_list.h"
#include "vl_core/hash.h"
#include "vl_core/text.h"

namespace velmora::database::tasks {

namespace {

// SQL text that is spliced into the statements with fmt, not bound. Bound as a parameter it would
// be stored as these literal characters instead of being evaluated. SQLite keeps "now" constant
// within one step, so two columns set from it in one UPDATE get the same time.
constexpr const char* kNow = "datetime('now','localtime')";

// The checks a task's own fields need before the database is touched, in
// the order the UI's messages come: title, priority, then repetition.
Result<void> check_title(const std::string& title) {
    if (vl_core::trim_white_space(title).empty())
        return fail(AppError::invalid_input("任务标题不能为空"));
    return {};
}

// An absent priority passes: create_task then stores 1, and update_task leaves the column alone.
// Given values must be 0, 1 or 2.
Result<void> check_priority(std::optional<std::int32_t> priority) {
    if (priority && (*priority < 0 || *priority > 2))
        return fail(AppError::invalid_input(fmt::format("非法的 priority: {}", *priority)));
    return {};
}

AppError task_not_found(std::int64_t id) {
    return AppError::not_found(fmt::format("任务 {} 不存在", id));
}

// An interval that passed the check is at least 1; anything below 2 is stored as 1.
std::int32_t stored_interval(std::int32_t interval) {
    return interval < 2 ? 1 : interval;
}

// The SET list of the partial update, with the value each "?" binds.
class Assignments {
  public:
    using Value = std::variant<std::int64_t, std::string>;

    // The assignment must hold exactly one "?", since one value is queued with it. Both lists grow
    // in call order, and run relies on that order to match values to markers.
    void set(const char* assignment, Value value) {
        parts_.emplace_back(assignment);
        values_.push_back(std::move(value));
    }
    // For assignments without a "?", such as "due_date = NULL". No value is queued, so the marker
    // count and the value count stay equal.
    void fixed(const char* assignment) { parts_.emplace_back(assignment); }

    // Ask this before run, which adds an assignment of its own.
    bool empty() const { return parts_.empty(); }

    // Joins the parts into one UPDATE and binds by position. A new title with a cleared due date
    // gives "title = ?, due_date = NULL, reminded_at = NULL, snooze_until = NULL, updated_at =
    // ...": the title binds at 1 and the id at 2. The call appends to the part list, so an object
    // is meant for a single run.
    Result<std::int64_t> run(Connection& conn, std::int64_t id) {
        parts_.push_back(fmt::format("updated_at = {}", kNow));
        auto stmt = TRY(
            conn.prepare(fmt::format("UPDATE tasks SET {} WHERE id = ?", fmt::join(parts_, ", "))));
        int index = 0;
        for (const Value& value : values_) {
            // SQLite numbers parameters from 1, hence the increment before use. The visit picks
            // the integer or text bind from the type the variant holds.
            TRY(std::visit([&](const auto& v) { return stmt.bind(++index, v); }, value));
        }
        // The WHERE marker follows the whole SET list, so the id takes the position after the last
        // value.
        TRY(stmt.bind(++index, id));
        return TRY(stmt.execute());
    }

  private:
    std::vector<std::string> parts_;
    std::vector<Value> values_;
};

// Absent and false count alike, so a clear flag sent as false still lets the value beside it be
// written.
bool is_true(const std::optional<bool>& flag) {
    return flag.value_or(false);
}

}  // namespace

Result<std::int64_t> create_task(DbHandle& db, const CreateTaskInput& input) {
    TRY(check_title(input.title));
    TRY(check_priority(input.priority));
    TRY(validate_repeat(input.repeat_kind, input.repeat_interval, input.repeat_weekdays,
                        input.repeat_count));

    // The guard is declared before the savepoint and the statement, so it is destroyed after them.
    // A rollback on an early return therefore still runs with the connection locked.
    auto guard = TRY(lock_conn(db));
    Connection& conn = guard.conn();
    auto transaction = TRY(vl_core::sql::Savepoint::begin(conn, "create_task"));
    auto stmt = TRY(conn.prepare(
        "INSERT INTO tasks (title, description, priority, important, due_date, "
        "remind_before_minutes, repeat_kind, repeat_interval, repeat_weekdays, repeat_until, "
        "repeat_count, source_batch_id, category_id, parent_task_id, project_id, start_date, "
        "stable_uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
        "?16, ?17)"));
    // The arguments follow the column list above one for one, so a new column needs its name, its
    // marker and its argument at the same place. Absent fields with a fallback become priority 1,
    // not important, kind "none" and interval 1. Status and stage are not named and are left to
    // the table's defaults.
    TRY(stmt.bind_all(input.title, input.description, input.priority.value_or(1),
                      is_true(input.important) ? 1 : 0, input.due_date, input.remind_before_minutes,
                      input.repeat_kind.value_or("none"),
                      stored_interval(input.repeat_interval.value_or(1)), input.repeat_weekdays,
                      input.repeat_until, input.repeat_count, input.source_batch_id,
                      input.category_id, input.parent_task_id, input.project_id, input.start_date,
                      vl_core::new_uuid_v4()));
    TRY(stmt.execute());
    // Read before the links go in, because each link insert moves the connection's last row id to
    // the link's own row.
    std::int64_t id = conn.last_insert_rowid();
    if (input.links) {
        // A failing link returns here and the savepoint's destructor undoes
        // the task and every link before it.
        for (const TaskLinkInput& link : *input.links) TRY(insert_task_link(conn, id, link));
    }
    TRY(transaction.commit());
    return id;
}

// Fields absent from the input add nothing to the SET list, so their columns keep their values.
// The answer is false both for an input without fields and for an id that matches no row.
Result<bool> update_task(DbHandle& db, std::int64_t id, const UpdateTaskInput& input) {
    if (input.title) TRY(check_title(*input.title));
    TRY(check_priority(input.priority));
    // Only the values the input carries are checked, whatever its clear flags say.
    TRY(validate_repeat(input.repeat_kind, input.repeat_interval, input.repeat_weekdays,
                        input.repeat_count));

    auto guard = TRY(lock_conn(db));
    Assignments set;
    if (input.title) set.set("title = ?", *input.title);
    if (input.description) set.set("description = ?", *input.description);
    if (input.priority) set.set("priority = ?", std::int64_t{*input.priority});
    // The flag is stored as integer 1 or 0, and the explicit 64-bit type selects the integer
    // alternative of the variant.
    if (input.important) set.set("important = ?", std::int64_t{*input.important ? 1 : 0});
    // A new or cleared due date re-arms the reminder.
    if (is_true(input.clear_due_date)) {
        set.fixed("due_date = NULL");
        set.fixed("reminded_at = NULL");
        set.fixed("snooze_until = NULL");
    } else if (input.due_date) {
        // The stored date is not compared, so sending the same date again also resets the
        // reminder.
        set.set("due_date = ?", *input.due_date);
        set.fixed("reminded_at = NULL");
        set.fixed("snooze_until = NULL");
    }
    // Dropping the offset keeps the reminder state; a new offset re-arms it.
    if (is_true(input.clear_remind_before_minutes)) {
        set.fixed("remind_before_minutes = NULL");
    } else if (input.remind_before_minutes) {
        set.set("remind_before_minutes = ?", std::int64_t{*input.remind_before_minutes});
        // With a due date in the same input these two columns appear twice in the SET list. SQLite
        // accepts that and uses the last assignment, and both are NULL here.
        set.fixed("reminded_at = NULL");
        set.fixed("snooze_until = NULL");
    }
    if (input.repeat_kind) {
        set.set("repeat_kind = ?", *input.repeat_kind);
        // Ending the repetition resets its progress. A change between two other kinds keeps the
        // count of finished rounds.
        if (*input.repeat_kind == "none") set.fixed("repeat_done_count = 0");
    }
    if (input.repeat_interval)
        set.set("repeat_interval = ?", std::int64_t{stored_interval(*input.repeat_interval)});
    if (is_true(input.clear_repeat_weekdays)) {
        set.fixed("repeat_weekdays = NULL");
    } else if (input.repeat_weekdays) {
        set.set("repeat_weekdays = ?", *input.repeat_weekdays);
    }
    if (is_true(input.clear_repeat_until)) {
        set.fixed("repeat_until = NULL");
    } else if (input.repeat_until) {
        set.set("repeat_until = ?", *input.repeat_until);
    }
    // Clearing the limit also zeroes the progress, while a new limit keeps it: with 3 rounds done,
    // raising the count from 5 to 10 leaves 3.
    if (is_true(input.clear_repeat_count)) {
        set.fixed("repeat_count = NULL");
        set.fixed("repeat_done_count = 0");
    } else if (input.repeat_count) {
        set.set("repeat_count = ?", std::int64_t{*input.repeat_count});
    }
    if (is_true(input.clear_category_id)) {
        set.fixed("category_id = NULL");
    } else if (input.category_id) {
        set.set("category_id = ?", *input.category_id);
    }
    if (is_true(input.clear_project_id)) {
        set.fixed("project_id = NULL");
    } else if (input.project_id) {
        set.set("project_id = ?", *input.project_id);
    }
    if (is_true(input.clear_start_date)) {
        set.fixed("start_date = NULL");
    } else if (input.start_date) {
        set.set("start_date = ?", *input.start_date);
    }
    // Without this return, run would still write updated_at and an empty input would mark the task
    // as changed.
    if (set.empty()) return false;
    return TRY(set.run(guard.conn(), id)) > 0;
}

// The current status is not tested, so a done task can be abandoned too and loses its completion
// time.
Result<void> abandon_task(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto changed = TRY(guard->execute(
        fmt::format("UPDATE tasks SET status = 2, completed_at = NULL, kanban_stage = 'todo', "
                    "updated_at = {} WHERE id = ?1 AND is_deleted = 0",
                    kNow),
        id));
    // SQLite counts rows matched by the WHERE even when their values stay the same, so abandoning
    // a task twice succeeds and 0 means no live row has the id.
    if (changed == 0) return fail(task_not_found(id));
    return {};
}

Result<void> restore_abandoned_task(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    TRY(guard->execute(fmt::format("UPDATE tasks SET status = 0, updated_at = {} "
                                   "WHERE id = ?1 AND status = 2 AND is_deleted = 0",
                                   kNow),
                       id));
    return {};
}

Result<void> set_task_kanban_stage(DbHandle& db, std::int64_t id, std::string_view stage) {
    if (stage != "todo" && stage != "doing" && stage != "done")
        return fail(AppError::invalid_input(
            fmt::format("非法的看板阶段：{}（仅支持 todo/doing/done）", stage)));
    auto guard = TRY(lock_conn(db));
    std::int64_t changed = 0;
    // Moving a task to "done" stamps the completion time afresh even if it was done before. The
    // other two stages clear that time and set status 0, which also reopens an abandoned task.
    if (stage == "done") {
        changed = TRY(guard->execute(
            fmt::format("UPDATE tasks SET kanban_stage = 'done', status = 1, completed_at = {0}, "
                        "updated_at = {0} WHERE id = ?1",
                        kNow),
            id));
    } else {
        // Here the stage is parameter 1 and the id parameter 2, unlike the branch above, where the
        // id is the sole parameter.
        changed = TRY(guard->execute(
            fmt::format("UPDATE tasks SET kanban_stage = ?1, status = 0, completed_at = NULL, "
                        "updated_at = {} WHERE id = ?2",
                        kNow),
            stage, id));
    }
    if (changed == 0) return fail(task_not_found(id));
    return {};
}

Result<bool> delete_task(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    // The is_deleted test makes a repeated deletion match no row, so it answers false and leaves
    // updated_at as it was.
    auto changed = TRY(guard->execute(
        fmt::format("UPDATE tasks SET is_deleted = 1, updated_at = {} WHERE id = ?1 AND "
                    "is_deleted = 0",
                    kNow),
        id));
    return changed > 0;
}

// Each write is one statement, so a failure leaves no part of the list changed. A row is counted
// once however often its id is listed: deleting {4, 4, 9} when 9 is already deleted answers 1.
Result<std::int64_t> write_tasks_batch(DbHandle& db, TaskBatchWrite write,
                                       const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return 0;
    const char* statement = nullptr;
    switch (write) {
        case TaskBatchWrite::Delete:
            statement =
                "UPDATE tasks SET is_deleted = 1, updated_at = {0} WHERE id IN ({1}) "
                "AND is_deleted = 0";
            break;
        case TaskBatchWrite::RestoreDeleted:
            statement =
                "UPDATE tasks SET is_deleted = 0, updated_at = {0} WHERE id IN ({1}) "
                "AND is_deleted = 1";
            break;
        case TaskBatchWrite::Complete:
            // The status test protects the completion time of tasks already done and leaves
            // abandoned ones alone.
            statement =
                "UPDATE tasks SET status = 1, completed_at = {0}, updated_at = {0} "
                "WHERE id IN ({1}) AND status = 0";
            break;
    }
    auto guard = TRY(lock_conn(db));
    // The format string is chosen at run time, so fmt cannot check it at compile time and needs
    // the runtime wrapper. {0} takes the time expression and {1} the markers for the ids.
    auto stmt = TRY(
        guard->prepare(fmt::format(fmt::runtime(statement), kNow, in_list_markers(ids.size()))));
    int index = 0;
    for (std::int64_t id : ids) TRY(stmt.bind(++index, id));
    return TRY(stmt.execute());
}

Result<std::int64_t> undo_task_batch(DbHandle& db, std::string_view batch_id) {
    // Trimming serves this test alone. The DELETE compares the text as given, so surrounding
    // spaces count.
    if (vl_core::trim_white_space(batch_id).empty())
        return fail(AppError::invalid_input("batch_id 不能为空"));
    auto guard = TRY(lock_conn(db));
    // SQLite counts the rows this statement removes, not those its foreign
    // keys remove with them.
    return TRY(guard->execute("DELETE FROM tasks WHERE source_batch_id = ?1", batch_id));
}

Result<std::int64_t> add_task_link(DbHandle& db, std::int64_t task_id, const TaskLinkInput& link) {
    auto guard = TRY(lock_conn(db));
    TRY(insert_task_link(guard.conn(), task_id, link));
    // insert_task_link answers a row count, so the id is read from the connection. The lock is
    // still held, which keeps another writer's insert from moving it in between.
    return guard->last_insert_rowid();
}

Result<bool> remove_task_link(DbHandle& db, std::int64_t link_id) {
    auto guard = TRY(lock_conn(db));
    // An id that names no link removes nothing and gives false, not an error.
    return TRY(guard->execute("DELETE FROM task_links WHERE id = ?1", link_id)) > 0;
}

}  // namespace velmora::database::tasks
