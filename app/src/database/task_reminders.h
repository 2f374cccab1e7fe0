// The statements of the task reminders: the earliest pending reminder
// instant, the open repeating tasks with a reminder, the due reminders, the
// mark of a fired reminder and the snooze. Laid open so the benchmark can run
// exactly these statements beside the scheduler.
//
// A task has a reminder when it is snoozed or has both a due date and an
// offset. Its instant is the snooze time, else the due date-time (a date
// alone stands for that day at the all-day time, ?1) moved back by the offset,
// as "YYYY-MM-DD HH:MM:SS"; NULL when SQLite cannot read the due text. It is
// pending while the task is open, not deleted and not yet reminded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "database/tasks.h"
#include "error.h"

namespace velmora::database::task_reminders {

// The condition that a row has a reminder.
extern const char* const kHasReminderSql;
// The instant of a row's reminder; ?1 is the all-day time. The offset goes
// into the modifier with its sign, so a negative offset moves the instant
// later, as the date arithmetic of the repetition does.
extern const char* const kReminderInstantSql;

// The earliest pending instant, as the column next_at (NULL when none);
// ?1 the all-day time.
extern const char* const kNextDueAtSql;
// The open, live repeating tasks with a due date and an offset that are not
// snoozed; the due-task columns.
extern const char* const kRecurringReminderTasksSql;
// The pending rows whose instant is not later than ?2 (the local time now);
// ?1 the all-day time; the due-task columns.
extern const char* const kDueReminderTasksSql;
// Marks the row ?1 reminded at ?2 and clears its snooze, only while its
// reminder is still pending.
extern const char* const kMarkRemindedSql;
// Snoozes the row ?2 until ?1 minutes from now and re-arms its reminder.
extern const char* const kSnoozeSql;

// Partial indexes of the rows with a reminder not yet given, and of the
// repeating rows with a reminder, keyed by status and deletion flag: the
// statements above read a few rows through them instead of every live task
// (without them a file chooses the deletion flag's index, which nearly
// every row shares). Created at open with the other query indexes.
extern const char* const kPendingReminderIndexSql;
inline constexpr const char* kPendingReminderIndexName = "idx_tasks_pending_reminder";
extern const char* const kRecurringReminderIndexSql;
inline constexpr const char* kRecurringReminderIndexName = "idx_tasks_recurring_reminder";

// Runs kNextDueAtSql. Takes the connection lock itself.
Result<std::optional<std::string>> next_due_at(DbHandle& db, std::string_view all_day_time);

// Runs kRecurringReminderTasksSql: the rows as Task records (kanban stage
// "todo", no project, start date or stable id, counts 0, no links). Takes
// the lock itself.
Result<std::vector<tasks::Task>> recurring_reminder_tasks(DbHandle& db);

// Runs kDueReminderTasksSql, read like recurring_reminder_tasks. Takes the
// lock itself.
Result<std::vector<tasks::Task>> due_reminder_tasks(DbHandle& db, std::string_view all_day_time,
                                                    std::string_view now);

// Runs kMarkRemindedSql; whether the row was still pending and is marked now.
// Takes the lock itself.
Result<bool> mark_reminded(DbHandle& db, std::int64_t id, std::string_view now);

// Runs kSnoozeSql on any row, whatever its state; whether a row has the id.
// Takes the lock itself.
Result<bool> snooze(DbHandle& db, std::int64_t id, std::int32_t minutes);

}  // namespace velmora::database::task_reminders
