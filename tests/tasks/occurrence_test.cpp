// Completing an occurrence of a task against a fixed present, and the status
// flip, on a real database file; the commands run through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "commands/task_occurrence.h"
#include "database/app_config.h"
#include "services/tasks.h"
#include "state_fixture.h"

namespace {

namespace svc = velmora::services::tasks;
using OptText = std::optional<std::string>;

// One row of the tasks table as a test wants it. The defaults describe an open daily series
// without a due date, so a case names just the fields that differ. Designated initializers must
// follow the order of declaration here, so moving a field breaks the cases that use it.
struct Series {
    OptText due{};
    std::string kind = "daily";
    int interval = 1;
    OptText weekdays{};
    OptText until{};
    std::optional<int> count{};
    int done = 0;
    std::optional<int> remind{};
    int status = 0;
};

class OccurrenceTest : public test_support::StateCommandTest {
  protected:
    // The row is inserted with reminded_at, snooze_until and updated_at already set to moments in
    // 2000. A test can then tell a column that was cleared or rewritten from one that was left
    // alone. The columns kanban_stage and completed_at are not named and start with the table's
    // defaults.
    std::int64_t add_task(const Series& s) {
        return exec(
            "INSERT INTO tasks (title, due_date, repeat_kind, repeat_interval, repeat_weekdays, "
            "repeat_until, repeat_count, repeat_done_count, remind_before_minutes, status, "
            "reminded_at, snooze_until, updated_at) VALUES ('task', ?1, ?2, ?3, ?4, ?5, ?6, ?7, "
            "?8, ?9, '2000-01-01 08:00:00', '2000-01-01 09:00:00', '2000-01-01 00:00:00')",
            s.due, s.kind, s.interval, s.weekdays, s.until, s.count, s.done, s.remind, s.status);
    }

    // Gives a clock that stands still at the given time. The lambda holds its own copy of the
    // parsed value, so the clock may outlive this call. EXPECT_TRUE only records a bad literal and
    // goes on, which is why the lambda falls back to an empty DateTime instead of reading an empty
    // optional.
    static svc::Clock at(const char* now) {
        auto fixed = svc::parse_date_time(now);
        EXPECT_TRUE(fixed.has_value()) << now;
        return svc::Clock{[fixed] { return fixed.value_or(svc::DateTime{}); }, {}};
    }

    // Calls the command's function directly because the present has to be passed in; through the
    // dispatcher the command takes only the id and rolls against the system clock.
    velmora::Result<void> complete(std::int64_t id, const char* now) {
        return velmora::commands::tasks::complete_task_occurrence(*state_, id, at(now));
    }

    // The column text is pasted into the SELECT, so a whole SQL expression works as well as a
    // name. Only the id is bound. Pass literals from the tests and nothing else.
    OptText text(const char* column, std::int64_t id) {
        return value<OptText>(std::string("SELECT ") + column + " FROM tasks WHERE id = ?1", id);
    }
    int number(const char* column, std::int64_t id) {
        return value<int>(std::string("SELECT ") + column + " FROM tasks WHERE id = ?1", id);
    }

    // Whether the scheduler was woken since the last look (and clears it).
    bool woken() { return state_->reminder_wakeup.wait_for(std::chrono::milliseconds(0)); }
};

struct OccurrenceCase {
    const char* name;
    Series series;
    const char* now;
    OptText due_after;  // none: the series ended
    int done_after;
};

TEST_F(OccurrenceTest, MovesToTheFirstOccurrenceWhoseReminderLiesAhead) {
    // The series steps at least once, counts each step, and stops at the first date whose reminder
    // is strictly later than now. Due 2024-03-10 and completed on 03-15 at 10:00, the dates 03-11
    // to 03-15 have their 09:00 behind them, so 03-16 is the sixth step and the count is 6. With
    // remind = 30, the 10:00 occurrence of 03-11 reminds at 09:30, already past at 09:45, so 03-12
    // follows. With remind = -60 it reminds at 11:00, still ahead at 10:30, so 03-11 stays.
    const std::vector<OccurrenceCase> cases = {
        {"completed before the day's 09:00",
         {.due = "2024-03-10"},
         "2024-03-10 08:00:00",
         "2024-03-11",
         1},
        {"passed days are skipped and counted",
         {.due = "2024-03-10"},
         "2024-03-15 10:00:00",
         "2024-03-16",
         6},
        {"today while its 09:00 is ahead",
         {.due = "2024-03-12"},
         "2024-03-15 08:00:00",
         "2024-03-15",
         3},
        {"a reminder at the present counts as passed",
         {.due = "2024-03-10 10:00"},
         "2024-03-11 10:00:00",
         "2024-03-12 10:00",
         2},
        {"the offset moves the reminder earlier",
         {.due = "2024-03-10 10:00", .remind = 30},
         "2024-03-11 09:45:00",
         "2024-03-12 10:00",
         2},
        {"a negative offset moves it later",
         {.due = "2024-03-10 10:00", .remind = -60},
         "2024-03-11 10:30:00",
         "2024-03-11 10:00",
         1},
        {"weekly on listed days from a Wednesday",
         {.due = "2024-01-03 18:00", .kind = "weekly", .interval = 3, .weekdays = "1,3,5"},
         "2024-01-03 17:00:00",
         "2024-01-05 18:00",
         1},
        {"weekly with a list of blanks",
         {.due = "2024-01-03", .kind = "weekly", .interval = 2, .weekdays = " , "},
         "2024-01-03 08:00:00",
         "2024-01-17",
         1},
        {"monthly from the month's end",
         {.due = "2024-01-31 10:00", .kind = "monthly"},
         "2024-01-31 09:00:00",
         "2024-02-29 10:00",
         1},
        {"a candidate on the last date is used",
         {.due = "2024-03-09", .until = "2024-03-10"},
         "2024-03-09 08:00:00",
         "2024-03-10",
         1},
        {"an unreadable last date is ignored",
         {.due = "2024-03-10", .until = "soon"},
         "2024-03-10 08:00:00",
         "2024-03-11",
         1},
        {"a T time part cannot be read and moves on at once",
         {.due = "2024-03-10T08:00"},
         "2024-06-01 12:00:00",
         "2024-03-11T08:00",
         1},
        {"a done series keeps its status",
         {.due = "2024-03-10", .status = 1},
         "2024-03-10 08:00:00",
         "2024-03-11",
         1},
        {"the done count holds at its largest value",
         {.due = "2024-03-10", .done = INT_MAX},
         "2024-03-12 10:00:00",
         "2024-03-13",
         INT_MAX},
        // New York skips 02:00-03:00 on 2024-03-10 and repeats 01:00-02:00 on
        // 2024-11-03; wall-clock times move with neither.
        {"a due time inside the skipped hour",
         {.due = "2024-03-09 02:30"},
         "2024-03-09 12:00:00",
         "2024-03-10 02:30",
         1},
        {"a reminder an hour before, across the skipped hour",
         {.due = "2024-03-09 03:30", .remind = 60},
         "2024-03-10 01:45:00",
         "2024-03-10 03:30",
         1},
        {"inside the repeated hour",
         {.due = "2024-11-02 01:30"},
         "2024-11-03 01:45:00",
         "2024-11-04 01:30",
         2},
    };
    // The daylight-saving rows depend on plain wall-clock arithmetic. Due 03:30 with remind = 60
    // gives a reminder at 02:30 on 2024-03-10, a time New York's clocks skip, and it still counts
    // as ahead of 01:45. Subtracting an elapsed hour would give 01:30, which is past, and the
    // series would move on to 03-11.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own row, so counts and dates do not carry over from one case to the
        // next.
        std::int64_t id = add_task(c.series);
        auto done = complete(id, c.now);
        // ASSERT leaves the test on a failed completion, since the column checks below would then
        // only report the seeded values.
        ASSERT_TRUE(done.has_value()) << done.error().display();
        EXPECT_EQ(text("due_date", id), c.due_after);
        EXPECT_EQ(number("repeat_done_count", id), c.done_after);
        // Rolling forward neither finishes nor reopens the task: the status stays what the case
        // put in, also for the series that starts as done.
        EXPECT_EQ(number("status", id), c.series.status);
        EXPECT_EQ(text("repeat_kind", id), c.series.kind);
        // the reminder state of the new occurrence starts afresh
        EXPECT_EQ(text("reminded_at", id), std::nullopt);
        EXPECT_EQ(text("snooze_until", id), std::nullopt);
        // The new stamp comes from outside the test's control, so only its difference from the
        // seeded one is checked.
        EXPECT_NE(text("updated_at", id), "2000-01-01 00:00:00");
        // Reading the wake-up also clears it, so each round proves its own wake and not that of
        // the round before.
        EXPECT_TRUE(woken());
    }
}

TEST_F(OccurrenceTest, EndsTheSeriesAsAPlainDoneTask) {
    // The completion is counted before the end is judged. With done = 2 and count = 3 the count
    // becomes 3 and the series ends. Due 2024-03-01 with until = 2024-03-05 and completed on
    // 03-20, the steps to 03-02, 03-03, 03-04 and 03-05 count 4, and the fifth would land on
    // 03-06, past the last date, so it ends at 5. A missing or unreadable due date, an unknown
    // kind and the last day of year 9999 offer no next date and end the series at a count of 1.
    const std::vector<OccurrenceCase> cases = {
        {"the count is reached",
         {.due = "2024-03-10", .count = 3, .done = 2},
         "2024-03-10 08:00:00",
         std::nullopt,
         3},
        {"the count is reached while skipping",
         {.due = "2024-03-01", .count = 4},
         "2024-03-20 12:00:00",
         std::nullopt,
         4},
        {"the next date is after the last date",
         {.due = "2024-03-10", .until = "2024-03-10"},
         "2024-03-10 08:00:00",
         std::nullopt,
         1},
        {"skipping runs past the last date",
         {.due = "2024-03-01", .until = "2024-03-05"},
         "2024-03-20 12:00:00",
         std::nullopt,
         5},
        {"no due date", {}, "2024-03-10 08:00:00", std::nullopt, 1},
        {"a due date that is no date",
         {.due = "next week"},
         "2024-03-10 08:00:00",
         std::nullopt,
         1},
        {"a kind the series cannot step",
         {.due = "2024-03-10", .kind = "yearly"},
         "2024-03-10 08:00:00",
         std::nullopt,
         1},
        {"the calendar ends", {.due = "9999-12-31"}, "2024-03-10 08:00:00", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t id = add_task(c.series);
        auto done = complete(id, c.now);
        ASSERT_TRUE(done.has_value()) << done.error().display();
        // An ended series keeps the due date it had, even after skipping several dates, so the
        // comparison is with the input and not with due_after, which is empty in all of these
        // cases.
        EXPECT_EQ(text("due_date", id), c.series.due);
        EXPECT_EQ(number("repeat_done_count", id), c.done_after);
        EXPECT_EQ(number("status", id), 1);
        EXPECT_EQ(text("repeat_kind", id), "none");
        // One expression checks several columns at once. The reminder stamp has to be set and
        // newer than the seeded one, unlike a rolled series, where it is cleared. If reminded_at
        // were NULL, the IS NOT NULL term makes the whole expression 0 and not NULL, so it can
        // still be read as an int.
        EXPECT_EQ(number("completed_at IS NOT NULL AND reminded_at IS NOT NULL AND "
                         "reminded_at != '2000-01-01 08:00:00' AND snooze_until IS NULL",
                         id),
                  1);
        EXPECT_TRUE(woken());
    }
}

// Each step starts from the stored due date and the original day is not remembered. January 31 is
// cut to February 29, and from there the next month gives March 29, not March 31.
TEST_F(OccurrenceTest, MonthEndSeriesGoesOnFromTheCutDay) {
    std::int64_t id = add_task({.due = "2024-01-31 10:00", .kind = "monthly"});
    ASSERT_TRUE(complete(id, "2024-01-31 09:00:00").has_value());
    EXPECT_EQ(text("due_date", id), "2024-02-29 10:00");
    // The second completion works on the row the first one rolled, so the order of these two calls
    // matters.
    ASSERT_TRUE(complete(id, "2024-02-29 09:00:00").has_value());
    EXPECT_EQ(text("due_date", id), "2024-03-29 10:00");
    EXPECT_EQ(number("repeat_done_count", id), 2);
}

TEST_F(OccurrenceTest, AllDayReminderTimeSetsTheHourOfDateOnlyOccurrences) {
    struct Case {
        OptText setting;
        const char* due_after;
        int done_after;
    };
    // Due 2024-03-05, completed on 2024-03-11 at 08:30.
    const std::vector<Case> cases = {
        {std::nullopt, "2024-03-11", 6},  // 09:00:00
        {"07:30", "2024-03-12", 7},       // 07:30:00
        {"7:30", "2024-03-12", 7},        // used as it is, still 07:30
        {"08:45", "2024-03-11", 6},      {"08:15:30", "2024-03-12", 7},
        {"noon", "2024-03-06", 1},  // no reminder instant: the next date at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("<absent>"));
        // The absent case only means "do not write", it does not remove a stored value. It has to
        // stay first in the list, because a setting written by an earlier case remains in the
        // shared database.
        if (c.setting) {
            auto set = velmora::database::app_config::set_value(
                *state_->db, velmora::database::app_config::kAllDayReminderTimeKey, *c.setting);
            ASSERT_TRUE(set.has_value());
        }
        std::int64_t id = add_task({.due = "2024-03-05"});
        ASSERT_TRUE(complete(id, "2024-03-11 08:30:00").has_value());
        EXPECT_EQ(text("due_date", id), c.due_after);
        EXPECT_EQ(number("repeat_done_count", id), c.done_after);
    }
}

TEST_F(OccurrenceTest, TaskWithoutRepetitionFlipsItsStatus) {
    std::int64_t id = add_task({.due = "2024-03-10", .kind = "none"});
    // A task of kind "none" has no next date, so the same command works as a toggle: it answers
    // null, and the new status is read from the row.
    EXPECT_TRUE(ok("complete_task_occurrence", {{"id", id}}).is_null());
    EXPECT_EQ(number("status", id), 1);
    EXPECT_EQ(text("kanban_stage", id), "done");
    EXPECT_TRUE(woken());

    // Completing it again reopens it. The completion time is cleared, while the due date and the
    // count of done repetitions stay as they were.
    EXPECT_TRUE(ok("complete_task_occurrence", {{"id", id}}).is_null());
    EXPECT_EQ(number("status", id), 0);
    EXPECT_EQ(text("completed_at", id), std::nullopt);
    EXPECT_EQ(text("due_date", id), "2024-03-10");
    EXPECT_EQ(number("repeat_done_count", id), 0);
    EXPECT_TRUE(woken());

    // Status 2 is left alone by the toggle: the call succeeds but the task is neither finished nor
    // reopened.
    std::int64_t abandoned = add_task({.kind = "none", .status = 2});
    EXPECT_TRUE(ok("complete_task_occurrence", {{"id", abandoned}}).is_null());
    EXPECT_EQ(number("status", abandoned), 2);
}

TEST_F(OccurrenceTest, CommandRollsAgainstTheSystemClock) {
    // A due date far in the future keeps the result independent of the day the test runs. Exactly
    // one step is needed, to 2999-06-02, whatever the system clock says.
    std::int64_t id = add_task({.due = "2999-06-01 08:00"});
    EXPECT_TRUE(ok("complete_task_occurrence", {{"id", id}}).is_null());
    EXPECT_EQ(text("due_date", id), "2999-06-02 08:00");
    EXPECT_EQ(number("repeat_done_count", id), 1);
    EXPECT_EQ(number("status", id), 0);
    EXPECT_TRUE(woken());
}

TEST_F(OccurrenceTest, MissingOrDeletedTaskIsNotFoundAndWakesNothing) {
    std::int64_t deleted = add_task({.due = "2024-03-10"});
    exec("UPDATE tasks SET is_deleted = 1 WHERE id = ?1", deleted);
    // Drops a wake-up that may still be pending from the setup, so the EXPECT_FALSE checks below
    // speak only about the failing commands.
    woken();
    EXPECT_EQ(error("complete_task_occurrence", {{"id", 999}}), "未找到: 任务 999 不存在");
    // A soft-deleted row gets the same answer as an id that was never there.
    EXPECT_EQ(error("complete_task_occurrence", {{"id", deleted}}),
              "未找到: 任务 " + std::to_string(deleted) + " 不存在");
    EXPECT_EQ(text("due_date", deleted), "2024-03-10");
    EXPECT_FALSE(woken());

    // The poisoned lock is reported ahead of the lookup: the deleted id now gives the lock error
    // and no longer "not found". This comes last because the commands do not get past the lock
    // afterwards.
    poison_db();
    EXPECT_EQ(error("complete_task_occurrence", {{"id", deleted}}),
              velmora::AppError::poisoned_lock().display());
    EXPECT_FALSE(woken());
}

// ---- the status flip -------------------------------------------------------------

class OccurrenceToggleTest : public OccurrenceTest {
  protected:
    // The columns the flip may write, as one text.
    std::string row(std::int64_t id) {
        // In SQL, joining text with NULL gives NULL, so a single empty column would wipe out the
        // whole row text. quote() turns NULL into the word NULL and keeps each column visible in
        // the comparison.
        return value<std::string>(
            "SELECT quote(status) || '|' || quote(completed_at) || '|' || quote(kanban_stage) || "
            "'|' || quote(snooze_until) || '|' || quote(reminded_at) || '|' || quote(updated_at) "
            "FROM tasks WHERE id = ?1",
            id);
    }
};

TEST_F(OccurrenceToggleTest, OpenAndDoneFlipWithTheBoardStage) {
    std::int64_t id = add_task({.kind = "none"});
    // Unlike complete_task_occurrence, this command answers with the new status.
    EXPECT_EQ(ok("toggle_task_status", {{"id", id}}), 1);
    EXPECT_EQ(text("kanban_stage", id), "done");
    EXPECT_EQ(number("completed_at IS NOT NULL AND snooze_until IS NULL", id), 1);
    // The flip leaves the reminder stamp at its seeded value, whereas the end of a series writes a
    // new one.
    EXPECT_EQ(text("reminded_at", id), "2000-01-01 08:00:00");
    EXPECT_TRUE(woken());

    EXPECT_EQ(ok("toggle_task_status", {{"id", id}}), 0);
    EXPECT_EQ(text("kanban_stage", id), "todo");
    EXPECT_EQ(text("completed_at", id), std::nullopt);
    EXPECT_TRUE(woken());

    // an open task in "doing" is moved to "done"; a done one in "doing" stays there
    exec("UPDATE tasks SET kanban_stage = 'doing' WHERE id = ?1", id);
    EXPECT_EQ(ok("toggle_task_status", {{"id", id}}), 1);
    EXPECT_EQ(text("kanban_stage", id), "done");
    exec("UPDATE tasks SET kanban_stage = 'doing' WHERE id = ?1", id);
    EXPECT_EQ(ok("toggle_task_status", {{"id", id}}), 0);
    EXPECT_EQ(text("kanban_stage", id), "doing");

    // a repeating task is flipped whole, its series untouched
    std::int64_t series = add_task({.due = "2024-03-10", .done = 4});
    // The kind defaults to "daily" here. The toggle sets the status without rolling to a next
    // date, so the count stays at 4.
    EXPECT_EQ(ok("toggle_task_status", {{"id", series}}), 1);
    EXPECT_EQ(text("repeat_kind", series), "daily");
    EXPECT_EQ(text("due_date", series), "2024-03-10");
    EXPECT_EQ(number("repeat_done_count", series), 4);

    // soft-deleted rows flip as well
    exec("UPDATE tasks SET is_deleted = 1 WHERE id = ?1", series);
    EXPECT_EQ(ok("toggle_task_status", {{"id", series}}), 0);
}

TEST_F(OccurrenceToggleTest, AbandonedTaskAnswersTwoAndStaysUntouched) {
    std::int64_t id = add_task({.kind = "none", .status = 2});
    const std::string before = row(id);
    woken();
    EXPECT_EQ(ok("toggle_task_status", {{"id", id}}), 2);
    // The row text includes updated_at, so this also rules out a write that only touches the
    // stamp.
    EXPECT_EQ(row(id), before);
    // The scheduler is woken even though nothing was written; only a failing call, as in the next
    // test, leaves it asleep.
    EXPECT_TRUE(woken());
}

TEST_F(OccurrenceToggleTest, MissingIdIsTheNoRowsErrorAndWakesNothing) {
    woken();
    EXPECT_EQ(error("toggle_task_status", {{"id", 12345}}), "数据库错误: Query returned no rows");
    EXPECT_FALSE(woken());
}

// ---- the clock -------------------------------------------------------------------

TEST(OccurrenceClock, ReadsTheLocalWallClock) {
    // SQLite's own local time is the independent reference for the program's clock. Both follow
    // the time zone of the process.
    auto local_hour = [] {
        auto conn = vl_core::sql::Connection::open(":memory:", vl_core::sql::kOpenReadWriteCreate);
        EXPECT_TRUE(conn.has_value());
        return conn->query_value<std::string>("SELECT strftime('%Y-%m-%d %H', 'now', 'localtime')")
            .value_or("");
    };
    // The hour is read before and after the clock, because it may turn between two readings. If it
    // does, the clock's answer must match one of the two.
    const std::string before = local_hour();
    // The first 13 characters of "YYYY-MM-DD HH:MM:SS" are the date and the hour, the same form
    // the query gives.
    const std::string now = svc::format_date_time(svc::Clock::system().now()).substr(0, 13);
    const std::string after = local_hour();
    EXPECT_TRUE(now == before || now == after) << now << " vs " << before << " / " << after;
}

}  // namespace
