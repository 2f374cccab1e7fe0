// When the reminder scheduler wakes next, and how a tick rolls repeating
// tasks whose reminders went by: the sleep before the earliest instant (to
// the millisecond, at most 5 minutes), the reminded occurrence's successor
// as a wake candidate, and the roll with its count.
#include <gtest/gtest.h>

#include "reminder_fixture.h"

namespace reminder_test {
namespace {

using std::chrono::milliseconds;

TEST_F(ReminderTest, SleepLastsUntilTheEarliestInstantAtMostFiveMinutes) {
    struct Case {
        std::optional<std::string> snooze;  // none: no task has a reminder
        std::string now;
        int millisecond;
        milliseconds sleep;
    };
    const std::vector<Case> cases = {
        {"2025-03-10 12:00:01", "2025-03-10 12:00:00", 600, milliseconds(400)},
        {"2025-03-10 12:00:10", "2025-03-10 12:00:00", 0, milliseconds(10'000)},
        {"2025-03-10 14:00:00", "2025-03-10 12:00:00", 0, milliseconds(300'000)},
        {"2025-03-10 12:04:59", "2025-03-10 12:00:00", 0, milliseconds(299'000)},
        {"2025-03-10 12:00:00", "2025-03-10 12:00:00", 0, milliseconds(0)},
        {"2025-03-10 12:00:00", "2025-03-10 12:00:00", 1, milliseconds(0)},
        {"2025-03-09 23:59:59", "2025-03-10 12:00:00", 0, milliseconds(0)},
        // Across a month's end.
        {"2025-04-01 00:00:00", "2025-03-31 23:59:59", 750, milliseconds(250)},
        {std::nullopt, "2025-03-10 12:00:00", 0, milliseconds(300'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snooze.value_or("none") + " at " + c.now);
        exec("DELETE FROM tasks");
        if (c.snooze) task({.snooze_until = c.snooze});
        set_now(c.now, c.millisecond);
        EXPECT_EQ(reminder::next_sleep(app()), c.sleep);
    }
}

TEST_F(ReminderTest, WakeTimeThatCannotBeComputedFallsBackToFiveMinutes) {
    test_support::LogCapture log;
    task({.snooze_until = "tomorrow"});
    task({.snooze_until = "2025-03-10 12:00:05"});
    // "tomorrow" sorts after every date, so the earliest text still reads.
    EXPECT_EQ(reminder::next_sleep(app()), milliseconds(5'000));
    task({.snooze_until = "0 o'clock"});
    EXPECT_EQ(reminder::next_sleep(app()), milliseconds(300'000));
    EXPECT_TRUE(log.contains("[reminder] 无法解析下次提醒时刻: 0 o'clock, 退化为 5min 轮询"));

    exec("DELETE FROM tasks");
    poison_db();
    EXPECT_EQ(reminder::next_sleep(app()), milliseconds(300'000));
    EXPECT_TRUE(log.contains("[reminder] peek_next_due_at 失败: "));
}

TEST_F(ReminderTest, OverdueDailyTaskRollsToTheLatestPassedOccurrenceAndRemindsOnce) {
    test_support::LogCapture log;
    // Due three days ago at 09:00, reminded 10 minutes ahead, never done; the
    // program starts today at 12:00 (today's 08:50 has passed).
    std::int64_t id = task({.title = "站会",
                            .due_date = "2025-03-07 09:00",
                            .remind_before_minutes = 10,
                            .repeat_kind = "daily",
                            .repeat_done_count = 4});
    tick();
    EXPECT_EQ(text(id, "due_date"), "2025-03-10 09:00");
    EXPECT_EQ(number(id, "repeat_done_count"), 7);
    EXPECT_EQ(number(id, "status"), 0);
    EXPECT_EQ(text(id, "reminded_at"), "2025-03-10 12:00:00");
    EXPECT_EQ(desktop_->notification_titles(), std::vector<std::string>{"待办提醒：站会"});
    EXPECT_TRUE(log.contains("[reminder] 循环任务 " + std::to_string(id) +
                             " 未处理，滚到 2025-03-10 09:00"));
    tick();
    EXPECT_EQ(desktop_->notifications().size(), 1u);
    EXPECT_EQ(text(id, "due_date"), "2025-03-10 09:00");
}

TEST_F(ReminderTest, SeriesAtItsLastOccurrenceStaysThere) {
    // Two of three occurrences counted: the third is the last, so the task
    // stays on it and is reminded there.
    std::int64_t id = task({.due_date = "2025-03-01",
                            .remind_before_minutes = 0,
                            .repeat_kind = "daily",
                            .repeat_count = 3,
                            .repeat_done_count = 1});
    tick();
    EXPECT_EQ(text(id, "due_date"), "2025-03-02");
    EXPECT_EQ(number(id, "repeat_done_count"), 2);
    EXPECT_EQ(number(id, "status"), 0);
    EXPECT_EQ(desktop_->notifications().size(), 1u);
}

TEST_F(ReminderTest, ReminderOfARepeatingTaskComesBackAtTheNextOccurrence) {
    // Today's occurrence was reminded and is left undone.
    std::int64_t id = task({.due_date = "2025-03-10 09:00",
                            .remind_before_minutes = 10,
                            .reminded_at = "2025-03-10 08:50:00",
                            .repeat_kind = "daily"});
    set_now("2025-03-11 08:49:00");
    EXPECT_EQ(reminder::next_sleep(app()), milliseconds(60'000));
    tick();
    EXPECT_TRUE(desktop_->notifications().empty());

    set_now("2025-03-11 08:50:00");
    EXPECT_EQ(reminder::next_sleep(app()), milliseconds(0));
    tick();
    EXPECT_EQ(text(id, "due_date"), "2025-03-11 09:00");
    EXPECT_EQ(number(id, "repeat_done_count"), 1);
    EXPECT_EQ(desktop_->notifications().size(), 1u);
    // Its successor is the next candidate.
    EXPECT_EQ(reminder::next_sleep(app()), milliseconds(300'000));
    set_now("2025-03-12 08:45:00");
    EXPECT_EQ(reminder::next_sleep(app()), milliseconds(300'000));
    set_now("2025-03-12 08:46:00");
    EXPECT_EQ(reminder::next_sleep(app()), milliseconds(240'000));
}

TEST_F(ReminderTest, SnoozedRepeatingTaskIsNeitherRolledNorAWakeCandidate) {
    // Overdue for days, but snoozed: it waits for its snooze.
    std::int64_t overdue = task({.due_date = "2025-03-07 09:00",
                                 .remind_before_minutes = 10,
                                 .snooze_until = "2025-03-11 20:00:00",
                                 .repeat_kind = "daily"});
    // Reminded and snoozed (as a sync may leave it); its next occurrence's
    // reminder would fall at 08:50 tomorrow.
    std::int64_t reminded = task({.due_date = "2025-03-10 09:00",
                                  .remind_before_minutes = 10,
                                  .reminded_at = "2025-03-10 08:50:00",
                                  .snooze_until = "2025-03-11 20:00:00",
                                  .repeat_kind = "daily"});
    set_now("2025-03-11 08:49:00");
    EXPECT_EQ(reminder::next_sleep(app()), milliseconds(300'000));
    tick();
    EXPECT_EQ(text(overdue, "due_date"), "2025-03-07 09:00");
    EXPECT_EQ(number(overdue, "repeat_done_count"), 0);
    EXPECT_EQ(text(reminded, "due_date"), "2025-03-10 09:00");
    EXPECT_TRUE(desktop_->notifications().empty());

    // The snooze fires; the roll waits until the reminder has been shown.
    set_now("2025-03-11 20:00:00");
    tick();
    EXPECT_EQ(desktop_->notifications().size(), 1u);
    EXPECT_EQ(text(overdue, "due_date"), "2025-03-07 09:00");
    EXPECT_EQ(text(overdue, "snooze_until"), std::nullopt);
}

TEST_F(ReminderTest, NextRecurringInstantFollowsTheSeries) {
    struct Case {
        const char* kind;
        const char* due;
        std::optional<std::int32_t> offset;
        std::optional<std::int32_t> count;
        std::int32_t done;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"daily", "2025-03-10 09:00", 10, std::nullopt, 0, "2025-03-11 08:50:00"},
        {"weekly", "2025-03-10", 60, std::nullopt, 0, "2025-03-17 08:00:00"},
        {"monthly", "2025-01-31 20:00", -30, std::nullopt, 0, "2025-02-28 20:30:00"},
        {"daily", "2025-03-10 09:00", 10, 3, 2, std::nullopt},  // series complete
        {"daily", "2025-03-10 09:00", std::nullopt, std::nullopt, 0, std::nullopt},
        {"none", "2025-03-10 09:00", 10, std::nullopt, 0, std::nullopt},
        {"Daily", "2025-03-10 09:00", 10, std::nullopt, 0, std::nullopt},
        {"daily", "2025-03-10T09:00", 10, std::nullopt, 0, std::nullopt},
        {"daily", "10.03.2025", 10, std::nullopt, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.due);
        velmora::database::tasks::Task t;
        t.repeat_kind = c.kind;
        t.due_date = c.due;
        t.remind_before_minutes = c.offset;
        t.repeat_count = c.count;
        t.repeat_done_count = c.done;
        auto at = reminder::next_recurring_reminder_at(t, "09:00:00");
        EXPECT_EQ(at ? std::optional(svc::format_date_time(*at)) : std::nullopt, c.expected);
    }
}

}  // namespace
}  // namespace reminder_test
