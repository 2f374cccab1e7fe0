/*
 * Builds the reminder statements from shared macro fragments and runs them under the connection
 * lock. The queries and the partial indexes expand the same condition text, so a changed condition
 * reaches both. Firing sets reminded_at, which takes the row out of the pending set, and snoozing
 * clears it to bring an open, live row back.
 */
#include "database/task_reminders.h"

namespace velmora::database::task_reminders {

namespace {

// The due-task columns: the task row mapper's 30 columns with the fields a
// reminder does not read given as constants.
#define VL_DUE_TASK_COLUMNS                                                                     \
    "id, title, description, priority, important, status, due_date, completed_at, created_at, " \
    "updated_at, remind_before_minutes, reminded_at, repeat_kind, repeat_interval, "            \
    "repeat_weekdays, repeat_until, repeat_count, repeat_done_count, source_batch_id, "         \
    "category_id, parent_task_id, 'todo', NULL, NULL, NULL, 0, 0, 0, 0, snooze_until"

// The outer parentheses keep the OR together when the statements join this with AND.
#define VL_HAS_REMINDER \
    "(snooze_until IS NOT NULL OR (due_date IS NOT NULL AND remind_before_minutes IS NOT NULL))"

// A snooze time is used as it stands, without the offset. For a date-only due text, ?1 = '09:00'
// and an offset of 30, the modifier is '-30 minutes' and the result is 08:30:00 on that day.
#define VL_REMINDER_INSTANT                                                                  \
    "COALESCE(snooze_until, datetime(CASE WHEN LENGTH(due_date) <= 10 THEN due_date || ' ' " \
    "|| ?1 ELSE due_date END, printf('%+d minutes', -remind_before_minutes)))"

#define VL_PENDING "status = 0 AND is_deleted = 0 AND reminded_at IS NULL"

// Parameters must be bound before the call, and the caller's lock must last until it returns.
Result<std::vector<tasks::Task>> read_tasks(vl_core::sql::Statement& stmt) {
    std::vector<tasks::Task> out;
    while (TRY(stmt.step())) out.push_back(TRY(tasks::task_from_row(stmt)));
    return out;
}

}  // namespace

const char* const kHasReminderSql = VL_HAS_REMINDER;
const char* const kReminderInstantSql = VL_REMINDER_INSTANT;

// MIN skips NULL instants, so one unreadable due date does not hide the other reminders.
const char* const kNextDueAtSql =
    "SELECT MIN(" VL_REMINDER_INSTANT ") AS next_at FROM tasks WHERE " VL_PENDING
    " AND " VL_HAS_REMINDER;

#define VL_REPEATING_REMINDER                                                                   \
    "repeat_kind <> 'none' AND due_date IS NOT NULL AND remind_before_minutes IS NOT NULL AND " \
    "snooze_until IS NULL"

// reminded_at is not tested here, so a repeating task stays listed after its reminder was given.
const char* const kRecurringReminderTasksSql = "SELECT " VL_DUE_TASK_COLUMNS
                                               " FROM tasks WHERE status = 0 AND is_deleted = 0 "
                                               "AND " VL_REPEATING_REMINDER;

// The instants compare as text, so ?2 needs the same "YYYY-MM-DD HH:MM:SS" form. A NULL instant
// never matches.
const char* const kDueReminderTasksSql =
    "SELECT " VL_DUE_TASK_COLUMNS " FROM tasks WHERE " VL_PENDING " AND " VL_HAS_REMINDER
    " AND " VL_REMINDER_INSTANT " <= ?2";

const char* const kMarkRemindedSql =
    "UPDATE tasks SET reminded_at = ?2, snooze_until = NULL WHERE id = ?1 AND " VL_PENDING;

const char* const kSnoozeSql =
    "UPDATE tasks SET snooze_until = datetime('now','localtime', '+' || ?1 || ' minutes'), "
    "reminded_at = NULL WHERE id = ?2";

// The index columns are the statements' equality terms, so the planner
// searches the small index instead of scanning it.
const char* const kPendingReminderIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_tasks_pending_reminder ON tasks(status, is_deleted) "
    "WHERE reminded_at IS NULL AND " VL_HAS_REMINDER;

// IF NOT EXISTS keeps an index already in the file, so a changed condition needs the old index
// dropped first.
const char* const kRecurringReminderIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_tasks_recurring_reminder ON tasks(status, is_deleted) "
    "WHERE " VL_REPEATING_REMINDER;

Result<std::optional<std::string>> next_due_at(DbHandle& db, std::string_view all_day_time) {
    auto conn = TRY(lock_conn(db));
    auto stmt = TRY(conn->prepare(kNextDueAtSql));
    TRY(stmt.bind(1, all_day_time));
    // An aggregate without GROUP BY yields one row even when nothing is pending; its NULL becomes
    // nullopt.
    if (!TRY(stmt.step())) return std::nullopt;
    return TRY(stmt.get<std::optional<std::string>>(0));
}

Result<std::vector<tasks::Task>> recurring_reminder_tasks(DbHandle& db) {
    auto conn = TRY(lock_conn(db));
    auto stmt = TRY(conn->prepare(kRecurringReminderTasksSql));
    return read_tasks(stmt);
}

Result<std::vector<tasks::Task>> due_reminder_tasks(DbHandle& db, std::string_view all_day_time,
                                                    std::string_view now) {
    auto conn = TRY(lock_conn(db));
    auto stmt = TRY(conn->prepare(kDueReminderTasksSql));
    TRY(stmt.bind(1, all_day_time));
    TRY(stmt.bind(2, now));
    return read_tasks(stmt);
}

Result<bool> mark_reminded(DbHandle& db, std::int64_t id, std::string_view now) {
    auto conn = TRY(lock_conn(db));
    return TRY(conn->execute(kMarkRemindedSql, id, now)) > 0;
}

Result<bool> snooze(DbHandle& db, std::int64_t id, std::int32_t minutes) {
    auto conn = TRY(lock_conn(db));
    // The minutes are bound first and the id second, the reverse of mark_reminded, where the id
    // comes first.
    return TRY(conn->execute(kSnoozeSql, minutes, id)) > 0;
}

}  // namespace velmora::database::task_reminders
