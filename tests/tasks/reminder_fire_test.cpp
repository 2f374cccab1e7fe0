// One reminder tick on a fixed present: when a reminder instant falls, what a
// fired reminder shows (notification, main window and event, or the urgent
// window), which tasks never fire, and the faults a tick survives.
#include <gtest/gtest.h>

#include "database/app_config.h"
#include "reminder_fixture.h"

namespace reminder_test {
namespace {

using velmora::database::app_config::set_value;

// Each case runs on emptied tables and is checked three ways: the instant the peek reports, a tick
// one second before it that must show nothing, and a tick exactly on it that must notify once and
// mark the row.
TEST_F(ReminderTest, ReminderFiresAtItsInstantAndNotASecondBefore) {
    struct Case {
        const char* due;
        // Minutes taken off the due time. An empty value is stored as NULL, which is not the same
        // as 0: 0 reminds at the due time itself, NULL gives no reminder unless a snooze is set.
        std::optional<std::int64_t> offset;
        std::optional<std::string> all_day;
        std::optional<std::string> snooze;
        std::optional<std::string> instant;  // none: the task never fires
    };
    // A date without a time counts from the all-day time, 09:00 when none is configured: 09:00
    // less 30 minutes is 08:30, less -90 minutes is 10:30. With "07:30" configured, the same 30
    // minutes give 07:00.
    const std::vector<Case> cases = {
        {"2025-03-10 14:00", 15, std::nullopt, std::nullopt, "2025-03-10 13:45:00"},
        {"2025-03-10 14:00:30", 0, std::nullopt, std::nullopt, "2025-03-10 14:00:30"},
        {"2025-03-10", 30, std::nullopt, std::nullopt, "2025-03-10 08:30:00"},
        {"2025-03-10", 30, "07:30", std::nullopt, "2025-03-10 07:00:00"},
        {"2025-03-10", 30, "07:30:15", std::nullopt, "2025-03-10 07:00:15"},
        // A negative offset reminds after the due time.
        {"2025-03-10 14:00", -5, std::nullopt, std::nullopt, "2025-03-10 14:05:00"},
        {"2025-03-10", -90, std::nullopt, std::nullopt, "2025-03-10 10:30:00"},
        // A snooze replaces the instant, and needs no offset.
        {"2025-03-10 14:00", 15, std::nullopt, "2025-03-10 16:20:00", "2025-03-10 16:20:00"},
        {"2025-03-10 14:00", std::nullopt, std::nullopt, "2025-03-10 16:20:00",
         "2025-03-10 16:20:00"},
        // No offset, or a due text SQLite cannot read: no reminder.
        {"2025-03-10 14:00", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"soon", 15, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.due) + " offset " +
                     (c.offset ? std::to_string(*c.offset) : "none") + " all-day " +
                     c.all_day.value_or("none"));
        // A row left from the case before could be peeked or fire in this one, and a leftover
        // all-day time would shift the date-only cases that rely on the default.
        exec("DELETE FROM tasks");
        exec("DELETE FROM app_config");
        if (c.all_day) {
            ASSERT_TRUE(set_value(*state_->db, "all_day_reminder_time", *c.all_day));
        }
        desktop_->clear();
        std::int64_t id =
            task({.due_date = c.due, .remind_before_minutes = c.offset, .snooze_until = c.snooze});
        const std::string all_day =
            velmora::database::app_config::all_day_reminder_time(*state_->db);
        // The peek is handed the all-day time, while the tick gets only the app and has to find
        // the setting itself. Checking both against one instant keeps the two from drifting apart.
        auto peeked = reminder::peek_next_due_at(*state_->db, all_day);
        ASSERT_TRUE(peeked) << peeked.error().display();
        // Both sides are optional, so for a task that never fires this demands an empty peek.
        EXPECT_EQ(*peeked, c.instant);
        if (!c.instant) {
            // Years past every due date in the table, so any instant the tick still worked out for
            // this task would show up as a notification.
            set_now("2030-01-01 00:00:00");
            tick();
            EXPECT_TRUE(desktop_->notifications().empty());
            continue;
        }
        auto at = svc::parse_date_time(*c.instant);
        ASSERT_TRUE(at);
        // Going back a whole minute lets the date arithmetic carry across hours: 13:45:00 becomes
        // 13:44:00, and setting the seconds to 59 makes it 13:44:59.
        svc::DateTime just_before = *svc::add_minutes(*at, -1);
        just_before.second = 59;
        // With seconds in the instant the step above would land too early (14:00:30 would give
        // 13:59:59), so one second is simply taken off: 14:00:29.
        if (at->second > 0)
            just_before = svc::DateTime{at->date, at->hour, at->minute, at->second - 1};
        set_now(svc::format_date_time(just_before));
        tick();
        EXPECT_TRUE(desktop_->notifications().empty());
        // A mark written too early would silence the reminder when its instant comes, with nothing
        // shown for it.
        EXPECT_EQ(text(id, "reminded_at"), std::nullopt);
        set_now(*c.instant);
        tick();
        EXPECT_EQ(desktop_->notifications().size(), 1u);
        EXPECT_EQ(text(id, "reminded_at"), c.instant);
        // Says something only for the snoozed cases: firing uses the snooze up, in the same tick
        // that sets the mark.
        EXPECT_EQ(text(id, "snooze_until"), std::nullopt);
    }
}

// Due at 12:30 with 30 minutes' notice puts the instant at 12:00:00, exactly the present the
// fixture sets, so the tick needs no clock change. The row keeps the default priority 1, which
// takes the main-window route.
TEST_F(ReminderTest, NormalReminderShowsNotificationCallsMainWindowAndSendsTheTask) {
    test_support::LogCapture log;
    std::int64_t id = task({.title = "交周报",
                            .description = "写完发给组长",
                            .due_date = "2025-03-10 12:30",
                            .remind_before_minutes = 30});
    // Fields the event leaves at fixed values, whatever the row holds.
    exec(
        "UPDATE tasks SET important = 7, kanban_stage = 'doing', stable_uuid = 'u-1', "
        "start_date = '2025-03-01', completed_at = '2025-03-02 10:00:00' WHERE id = ?1",
        id);
    // A finished subtask, a link and an attachment really exist in the database, so the zero
    // counts and the empty link list expected below cannot come from an empty table. The subtask
    // has neither offset nor snooze and does not fire itself.
    exec("INSERT INTO tasks (title, parent_task_id, status) VALUES ('sub', ?1, 1)", id);
    exec("INSERT INTO task_links (task_id, kind, target) VALUES (?1, 'url', 'https://a')", id);
    exec("INSERT INTO task_attachments (task_id, rel_path, file_name) VALUES (?1, 'a', 'a')", id);
    const auto stored = value<std::string>("SELECT created_at FROM tasks WHERE id = ?1", id);

    tick();

    ASSERT_EQ(desktop_->notifications().size(), 1u);
    EXPECT_EQ(desktop_->notifications()[0].title, "待办提醒：交周报");
    EXPECT_EQ(desktop_->notifications()[0].body, "写完发给组长");
    EXPECT_EQ(desktop_->calls(),
              (std::vector<std::string>{"show-main:待办提醒", "attention-critical:main"}));
    ASSERT_EQ(desktop_->events().size(), 1u);
    EXPECT_EQ(desktop_->events()[0].name, "task:reminder");
    const nlohmann::ordered_json payload = desktop_->events()[0].payload;
    // The ordered JSON type keeps keys as they were inserted, so this comparison pins the order of
    // the fields as well as their names.
    std::vector<std::string> keys;
    for (const auto& item : payload.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                              "title",
                                              "description",
                                              "priority",
                                              "important",
                                              "status",
                                              "due_date",
                                              "completed_at",
                                              "created_at",
                                              "updated_at",
                                              "remind_before_minutes",
                                              "reminded_at",
                                              "repeat_kind",
                                              "repeat_interval",
                                              "repeat_weekdays",
                                              "repeat_until",
                                              "repeat_count",
                                              "repeat_done_count",
                                              "source_batch_id",
                                              "category_id",
                                              "parent_task_id",
                                              "kanban_stage",
                                              "project_id",
                                              "start_date",
                                              "is_deleted",
                                              "subtask_done",
                                              "subtask_total",
                                              "attachment_count",
                                              "snooze_until",
                                              "links"}));
    EXPECT_EQ(payload["id"], id);
    // The column holds 7; the event carries a boolean, true for this nonzero value.
    EXPECT_EQ(payload["important"], true);
    EXPECT_EQ(payload["completed_at"], "2025-03-02 10:00:00");
    EXPECT_EQ(payload["created_at"], stored);
    EXPECT_EQ(payload["remind_before_minutes"], 30);
    EXPECT_TRUE(payload["reminded_at"].is_null());  // as read, before the mark
    EXPECT_EQ(payload["kanban_stage"], "todo");
    EXPECT_TRUE(payload["project_id"].is_null());
    EXPECT_TRUE(payload["start_date"].is_null());
    EXPECT_EQ(payload["is_deleted"], false);
    EXPECT_EQ(payload["subtask_done"], 0);
    EXPECT_EQ(payload["subtask_total"], 0);
    EXPECT_EQ(payload["attachment_count"], 0);
    EXPECT_EQ(payload["links"], nlohmann::ordered_json::array());
    EXPECT_TRUE(log.contains("[reminder] 命中 1 条待提醒任务"));

    // Reminded once: the next tick shows nothing.
    desktop_->clear();
    // The clock has not moved and the due time is unchanged, so the mark on the row is what keeps
    // the task quiet.
    tick();
    EXPECT_TRUE(desktop_->notifications().empty());
    EXPECT_TRUE(desktop_->events().empty());
}

// Task a has both an empty description and a due date, and its body stays empty: only a NULL
// description falls back to the due date. Task c has neither and gets an empty body.
TEST_F(ReminderTest, NotificationBodyIsTheDescriptionElseTheDueDate) {
    task({.title = "a",
          .description = "",
          .due_date = "2025-03-10 12:00",
          .remind_before_minutes = 0});
    task({.title = "b", .due_date = "2025-03-10 11:00", .remind_before_minutes = 0});
    task({.title = "c", .snooze_until = "2025-03-10 11:59:00"});
    tick();
    // Keyed by title, so the check does not depend on the order in which one tick shows its tasks.
    std::map<std::string, std::string> bodies;
    for (const auto& n : desktop_->notifications()) bodies[n.title] = n.body;
    EXPECT_EQ(bodies, (std::map<std::string, std::string>{{"待办提醒：a", ""},
                                                          {"待办提醒：b", "截止 2025-03-10 11:00"},
                                                          {"待办提醒：c", ""}}));
}

TEST_F(ReminderTest, UrgentReminderOpensItsOwnWindowAndRaisesItTheNextTime) {
    test_support::LogCapture log;
    // Priority 0 selects the urgent route. The label built from the task id is what lets a later
    // tick find the window again.
    std::int64_t id = task({.title = "吃药", .priority = 0, .snooze_until = "2025-03-10 11:00:00"});
    const std::string label = "emergency-" + std::to_string(id);
    tick();

    EXPECT_EQ(desktop_->notification_titles(), std::vector<std::string>{"待办提醒：吃药"});
    // The notification is still shown, but no event is sent and the main window is not called
    // while the urgent window opens.
    EXPECT_TRUE(desktop_->events().empty());
    EXPECT_EQ(desktop_->calls(), (std::vector<std::string>{"on-top:" + label, "create:" + label}));
    ASSERT_EQ(desktop_->windows().count(label), 1u);
    const WebviewWindowOptions options = desktop_->windows().at(label);
    EXPECT_EQ(options.url, "index.html#/emergency-reminder/" + std::to_string(id));
    EXPECT_EQ(options.title, "紧急待办提醒");
    EXPECT_EQ(options.width, 560);
    EXPECT_EQ(options.height, 380);
    EXPECT_EQ(options.min_width, 420);
    EXPECT_EQ(options.min_height, 300);
    EXPECT_TRUE(options.center);
    EXPECT_TRUE(options.resizable);
    EXPECT_FALSE(options.decorations);
    EXPECT_TRUE(options.always_on_top);
    EXPECT_FALSE(options.skip_taskbar);
    EXPECT_TRUE(options.focus);
    EXPECT_TRUE(options.visible);
    // Counted, not just looked for, because the second tick writes the same line again even though
    // it only raises the window.
    EXPECT_EQ(log.count("[reminder] 紧急任务 " + std::to_string(id) + " 已打开全屏窗口"), 1u);

    // Snoozed and due again while the window is open: the same window comes
    // forward, kept on top.
    desktop_->clear();
    // Both columns are reset by hand: the first tick set the mark and cleared the snooze. The new
    // instant, 11:30, is already past at the fixed 12:00, so the next tick fires at once.
    exec("UPDATE tasks SET reminded_at = NULL, snooze_until = '2025-03-10 11:30:00'");
    tick();
    EXPECT_EQ(desktop_->notifications().size(), 1u);
    EXPECT_EQ(desktop_->calls(), (std::vector<std::string>{"on-top:" + label, "front:" + label}));
    EXPECT_TRUE(desktop_->events().empty());
    EXPECT_EQ(log.count("[reminder] 紧急任务 " + std::to_string(id) + " 已打开全屏窗口"), 2u);
}

TEST_F(ReminderTest, UrgentWindowRefusedFallsBackToMainWindowAndEvent) {
    test_support::LogCapture log;
    desktop_->refuse_windows("no display");
    std::int64_t id = task({.title = "x", .priority = 0, .snooze_until = "2025-03-10 11:00:00"});
    tick();
    EXPECT_TRUE(log.contains(
        "[reminder] 紧急窗口创建失败，回退主窗 Modal: 紧急提醒窗口创建失败: no display"));
    const std::string label = "emergency-" + std::to_string(id);
    // The refused create stays in the list, followed by the same two calls a normal reminder
    // makes, so an urgent task is still seen when its window cannot open.
    EXPECT_EQ(desktop_->calls(),
              (std::vector<std::string>{"on-top:" + label, "create:" + label, "show-main:待办提醒",
                                        "attention-critical:main"}));
    ASSERT_EQ(desktop_->events().size(), 1u);
    EXPECT_EQ(desktop_->events()[0].payload["id"], id);
}

TEST_F(ReminderTest, OnlyOpenLiveTasksFireWhateverTheirColumnsHold) {
    // Every closed or deleted state gets two rows, one due through its offset and one through a
    // snooze, since either can yield an instant. All eight lie before 12:00 and would fire if
    // their state were ignored.
    for (const Row& r : {Row{.status = 1}, Row{.status = 2}, Row{.is_deleted = 1},
                         Row{.status = 1, .is_deleted = 1}}) {
        Row past = r;
        past.due_date = "2025-03-10 08:00";
        past.remind_before_minutes = 0;
        task(past);
        Row snoozed = r;
        snoozed.snooze_until = "2025-03-10 09:00:00";
        task(snoozed);
    }
    // Reminded already: pending again only through a snooze or a roll.
    task({.due_date = "2025-03-10 08:00",
          .remind_before_minutes = 0,
          .reminded_at = "2025-03-10 08:00:00"});
    tick();
    EXPECT_TRUE(desktop_->notifications().empty());
    // The one marked row is the task inserted with its mark; a mark on any of the other eight
    // would raise the count.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM tasks WHERE reminded_at IS NOT NULL"), 1);
    auto peeked = reminder::peek_next_due_at(*state_->db, "09:00:00");
    ASSERT_TRUE(peeked);
    // The peek must leave out the same tasks as the tick. An instant that no tick can clear would
    // hold the scheduler at its retry pause instead of letting it sleep.
    EXPECT_EQ(*peeked, std::nullopt);
}

TEST_F(ReminderTest, TaskClosedAfterTheDueReadIsNeitherMarkedNorShown) {
    // All three are due at 11:00 and so belong to the same tick. Closing two of them midway works
    // only if each row is checked again when it is marked, not just when the due list is read.
    for (const char* title : {"a", "b", "c"})
        task({.title = title, .due_date = "2025-03-10 11:00", .remind_before_minutes = 0});
    // While the first reminder is being shown, the user completes the other two.
    desktop_->on_notify([this] {
        // Picks out the tasks not yet shown: the mark is written before the notification, so the
        // one on display already has its own and stays open.
        exec("UPDATE tasks SET status = 1 WHERE reminded_at IS NULL");
        // Removes the hook after its first run, so the completion happens once.
        desktop_->on_notify({});
    });
    tick();
    EXPECT_EQ(desktop_->notifications().size(), 1u);
    EXPECT_EQ(desktop_->events().size(), 1u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM tasks WHERE reminded_at IS NOT NULL"), 1);
}

TEST_F(ReminderTest, FailedMarkSkipsThatTaskOnly) {
    test_support::LogCapture log;
    std::int64_t stuck = task({.title = "stuck", .snooze_until = "2025-03-10 11:00:00"});
    task({.title = "fine", .snooze_until = "2025-03-10 11:00:00"});
    // The trigger fires only for updates that name reminded_at on this one row, and its ABORT
    // undoes the whole statement. The other task is marked as usual.
    exec(
        "CREATE TRIGGER refuse_mark BEFORE UPDATE OF reminded_at ON tasks "
        "WHEN NEW.id = " +
        std::to_string(stuck) + " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    tick();
    // No mark, no notification: a task shown without its mark would come up again on every later
    // tick.
    EXPECT_EQ(desktop_->notification_titles(), std::vector<std::string>{"待办提醒：fine"});
    EXPECT_TRUE(log.contains("[reminder] 更新任务 " + std::to_string(stuck) + " 提醒状态失败: "));
    EXPECT_TRUE(log.contains("disk says no"));
    // The snooze outlives the failed mark, so the task is still due and a later tick can try it
    // again.
    EXPECT_EQ(text(stuck, "snooze_until"), "2025-03-10 11:00:00");
}

TEST_F(ReminderTest, UnreadableDueRowFailsTheTickAndChangesNothing) {
    task({.title = "fine", .snooze_until = "2025-03-10 11:00:00"});
    std::int64_t bad = task({.snooze_until = "2025-03-10 11:00:00"});
    // SQLite stores the text in the number column, and the failure comes only when the due row is
    // read back as an integer.
    exec("UPDATE tasks SET priority = 'high' WHERE id = ?1", bad);
    // Called directly because the fixture's tick() asserts success, and here the error is the
    // expected result.
    auto ticked = reminder::fire_due_reminders(app());
    EXPECT_FALSE(ticked);
    // The readable task stays silent too: the due rows are all read before the first one is marked
    // or shown, so one bad row stops the tick before it has any effect.
    EXPECT_TRUE(desktop_->notifications().empty());
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM tasks WHERE reminded_at IS NOT NULL"), 0);
}

}  // namespace
}  // namespace reminder_test
