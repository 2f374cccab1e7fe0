// snooze_task_reminder through the program's dispatcher: the checks of its
// arguments, the stored snooze, the wake-up of the scheduler, and the
// reminder coming back at the snooze.
#include <gtest/gtest.h>

#include "reminder_fixture.h"

namespace reminder_test {
namespace {

using json = nlohmann::json;

TEST_F(ReminderTest, SnoozeArgumentsAreCheckedBeforeAnythingIsWritten) {
    // The row starts with reminded_at filled because an accepted snooze clears that field. If it
    // is still filled after all the refusals, none of them reached the write.
    std::int64_t id = task({.reminded_at = "2025-03-10 08:00:00"});
    struct Case {
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"id", id}, {"minutes", 0}}, "参数无效: snooze 分钟数必须大于 0"},
        {{{"id", id}, {"minutes", -15}}, "参数无效: snooze 分钟数必须大于 0"},
        {{{"id", id}},
         "invalid args `minutes` for command `snooze_task_reminder`: command snooze_task_reminder "
         "missing required key minutes"},
        {{{"minutes", 5}},
         "invalid args `id` for command `snooze_task_reminder`: command snooze_task_reminder "
         "missing required key id"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error("snooze_task_reminder", c.args), c.error) << c.args.dump();
        EXPECT_FALSE(woken()) << c.args.dump();
    }
    // Outside 32 bits, or not a number.
    for (const json& minutes : {json(2147483648LL), json("10"), json(1.5)}) {
        // 2147483648 is one more than a signed 32-bit integer can hold. Only the start of the
        // message is compared: rfind with position 0 can match nowhere but at the front, so 0
        // means "begins with", and the wording after the colon stays open.
        std::string text = error("snooze_task_reminder", {{"id", id}, {"minutes", minutes}});
        EXPECT_EQ(text.rfind("invalid args `minutes` for command `snooze_task_reminder`: ", 0), 0u)
            << text;
        EXPECT_FALSE(woken());
    }
    EXPECT_EQ(text(id, "reminded_at"), "2025-03-10 08:00:00");
    EXPECT_EQ(text(id, "snooze_until"), std::nullopt);
}

TEST_F(ReminderTest, SnoozeRearmsTheReminderMinutesFromNowAndWakesTheScheduler) {
    // The reminder counts as already shown, since reminded_at is set. The snooze therefore has to
    // clear that mark as well as store its own instant.
    std::int64_t id = task({.title = "回电话",
                            .description = "客户",
                            .due_date = "2025-03-10 09:00",
                            .remind_before_minutes = 0,
                            .reminded_at = "2025-03-10 09:00:00"});
    EXPECT_EQ(ok("snooze_task_reminder", {{"id", id}, {"minutes", 10}}), true);
    EXPECT_TRUE(woken());
    EXPECT_EQ(text(id, "reminded_at"), std::nullopt);
    // Ten minutes after SQLite's local now, to the second.
    const double minutes_ahead = value<double>(
        "SELECT (julianday(snooze_until) - julianday('now','localtime')) * 1440 FROM tasks "
        "WHERE id = ?1",
        id);
    // The difference in days times 1440 gives minutes. The lower bound allows six seconds between
    // the write and this query, and the upper one leaves 0.001 minute for rounding in the day
    // fractions.
    EXPECT_GT(minutes_ahead, 9.9);
    EXPECT_LE(minutes_ahead, 10.001);

    // The reminder comes back at the snooze, with the same notification.
    const auto snooze = svc::parse_date_time(*text(id, "snooze_until"));
    ASSERT_TRUE(snooze);
    // The snooze was stored from SQLite's clock while the ticks follow the time given to set_now,
    // so the test clock is placed relative to the stored text. One minute early must stay silent,
    // and the exact instant already counts as due.
    set_now(svc::format_date_time(*svc::add_minutes(*snooze, -1)));
    tick();
    EXPECT_TRUE(desktop_->notifications().empty());
    set_now(svc::format_date_time(*snooze));
    tick();
    ASSERT_EQ(desktop_->notifications().size(), 1u);
    EXPECT_EQ(desktop_->notifications()[0].title, "待办提醒：回电话");
    EXPECT_EQ(desktop_->notifications()[0].body, "客户");
    // Firing uses up the snooze. Left in place, it would still lie in the past at the next tick.
    EXPECT_EQ(text(id, "snooze_until"), std::nullopt);
}

TEST_F(ReminderTest, SnoozeOfAMissingTaskAnswersFalseAndStillWakes) {
    // No row has this id. That is a successful call answering false, not an error, and the wake
    // does not depend on a row having changed.
    EXPECT_EQ(ok("snooze_task_reminder", {{"id", 4711}, {"minutes", 5}}), false);
    EXPECT_TRUE(woken());
}

TEST_F(ReminderTest, SnoozeOfAClosedTaskIsStoredButNeverFires) {
    // One task is closed by its status and the other by its deletion mark. The command stores a
    // snooze for both, so it is the tick that must leave them out.
    std::int64_t done = task({.status = 1});
    std::int64_t deleted = task({.is_deleted = 1});
    for (std::int64_t id : {done, deleted}) {
        EXPECT_EQ(ok("snooze_task_reminder", {{"id", id}, {"minutes", 1}}), true);
        EXPECT_TRUE(woken());
        EXPECT_NE(text(id, "snooze_until"), std::nullopt);
    }
    // Decades after both snoozes, silence can't be explained by an instant that has yet to come.
    set_now("2099-01-01 00:00:00");
    tick();
    EXPECT_TRUE(desktop_->notifications().empty());
}

TEST_F(ReminderTest, SnoozeOnAPoisonedConnectionFailsWithoutWaking) {
    std::int64_t id = task({});
    poison_db();
    // The id belongs to a stored task and the minutes are valid, so the lock is the only reason
    // left for an error; an unknown id would have answered false.
    EXPECT_EQ(error("snooze_task_reminder", {{"id", id}, {"minutes", 5}}),
              "poisoned lock: another task failed inside");
    EXPECT_FALSE(woken());
}

}  // namespace
}  // namespace reminder_test
