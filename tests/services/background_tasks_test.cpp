// The background tasks as far as this build has them: their start lines, the
// legacy scheduler's closing of unfinished history rows and its countdown on
// the reload signal, the settings the start tasks and the trash read, and
// that every long-lived loop ends on a stop request.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "database/app_config.h"
#include "db_fixture.h"
#include "services/folder_watch.h"
#include "services/push_scheduler.h"
#include "services/sync_scheduler.h"
#include "services/sync_v1_scheduler.h"
#include "services/task_reminder.h"
#include "services/trash.h"
#include "state/app_state.h"
#include "state/registry.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace sched = velmora::services::sync_scheduler;

// Puts the test database into an AppState and registers that state, because the tasks under test
// are handed the registry and not a database. After SetUp the tests reach the database through
// db().
class BackgroundTasksTest : public test_support::DbTest {
  protected:
    void SetUp() override {
        // The base set-up has to run before db_ is moved into the state; from then on db_ no
        // longer holds the handle.
        DbTest::SetUp();
        state_ = std::make_shared<velmora::state::AppState>();
        state_->db = std::move(db_);
        states_.manage(state_);
    }
    velmora::database::DbHandle& db() { return *state_->db; }
    void set(const std::string& key, const std::string& value) {
        ASSERT_TRUE(velmora::database::app_config::set_value(db(), key, value));
    }
    // Returns -1 when the query fails, which no COUNT can produce. The lock is held only until the
    // return, so a task running on another thread is not kept waiting.
    std::int64_t scalar(const std::string& sql) {
        auto g = velmora::database::lock_conn(db());
        return (*g)->query_value<std::int64_t>(sql).value_or(-1);
    }
    // The row id is read under the same lock as the insert, so an insert from another thread
    // cannot come between the two.
    std::int64_t run_sql(const std::string& sql) {
        auto g = velmora::database::lock_conn(db());
        EXPECT_TRUE((*g)->execute(sql));
        return (*g)->last_insert_rowid();
    }

    std::shared_ptr<velmora::state::AppState> state_;
    velmora::state::StateRegistry states_;
};

TEST_F(BackgroundTasksTest, ClosingUnfinishedHistoryKeepsAnErrorAndStampsTheStart) {
    std::int64_t open_plain = run_sql(
        "INSERT INTO sync_history (direction, started_at) VALUES ('push', '2024-01-01 10:00:00')");
    std::int64_t open_error = run_sql(
        "INSERT INTO sync_history (direction, started_at, error) VALUES ('pull', "
        "'2024-01-02 10:00:00', 'boom')");
    // This row is already finished and must be neither counted nor changed.
    run_sql(
        "INSERT INTO sync_history (direction, started_at, finished_at, success) VALUES ('push', "
        "'2024-01-03 10:00:00', '2024-01-03 10:01:00', 1)");

    auto closed = sched::close_unfinished_history(db());
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, 2);
    auto g = velmora::database::lock_conn(db());
    auto rows =
        (*g)->query_rows<std::int64_t, std::string, std::int64_t, std::optional<std::string>>(
            "SELECT id, finished_at, success, error FROM sync_history ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    // The finish time is copied from started_at, not taken from the clock, so a run cut off long
    // ago does not appear to have lasted until now. A row without an error gets the standard text.
    EXPECT_EQ((*rows)[0],
              std::make_tuple(open_plain, std::string("2024-01-01 10:00:00"), std::int64_t(0),
                              std::optional<std::string>(sched::kUnfinishedError)));
    // An error recorded earlier is kept, since it says more than the standard text would.
    EXPECT_EQ((*rows)[1], std::make_tuple(open_error, std::string("2024-01-02 10:00:00"),
                                          std::int64_t(0), std::optional<std::string>("boom")));
    EXPECT_EQ(std::get<2>((*rows)[2]), 1);
}

TEST_F(BackgroundTasksTest, LegacySchedulerSettings) {
    struct Case {
        const char* enabled;
        const char* interval;
        bool on;
        std::uint64_t minutes;
        std::chrono::minutes countdown;
    };
    // Only the exact text "true" enables the scheduler; "1" and "TRUE" do not. An interval that is
    // not a number becomes 30, while a parsed one is kept as it is. The countdown alone has a
    // floor of 5 minutes: "+2" reads as 2 and "0" as 0, yet both wait 5 minutes.
    const Case cases[] = {
        {"true", "30", true, 30, 30min},  {"1", "30", false, 30, 30min},
        {"TRUE", "10", false, 10, 10min}, {"true", "+2", true, 2, 5min},
        {"true", "abc", true, 30, 30min}, {"true", "0", true, 0, 5min},
    };
    for (const Case& c : cases) {
        set("sync.auto_enabled", c.enabled);
        set("sync.auto_interval_min", c.interval);
        auto s = sched::read_schedule(db());
        EXPECT_EQ(s.enabled, c.on) << c.enabled;
        EXPECT_EQ(s.interval_min, c.minutes) << c.interval;
        EXPECT_EQ(sched::countdown(s), c.countdown) << c.interval;
    }
}

TEST_F(BackgroundTasksTest, LegacySchedulerClosesHistoryThenCountsDownOnItsSignal) {
    run_sql(
        "INSERT INTO sync_history (direction, started_at) VALUES ('push', '2024-01-01 10:00:00')");
    set("sync.auto_enabled", "true");
    set("sync.auto_interval_min", "15");
    // Capturing starts before the thread does, so its first lines are not missed. Being declared
    // first, the capture also outlives the task: if an assertion ends the test early, the jthread
    // destructor requests a stop and joins while the capture still exists.
    test_support::LogCapture logs;
    std::jthread task([this](std::stop_token stop) {
        sched::run_scheduler({.states = &states_, .app_version = {}}, stop);
    });

    // The line comes from another thread, hence the wait. It is logged after the start line and
    // the closing of history, so the checks below need no wait of their own.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return logs.contains("已启用，间隔 15 分钟，下次触发倒计时中"); }));
    EXPECT_TRUE(logs.contains("[sync-scheduler] 启动"));
    EXPECT_TRUE(logs.contains("[sync-scheduler] 已收尾 1 条未完成的同步历史记录"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_history WHERE finished_at IS NULL"), 0);

    // A reload re-reads the settings: now disabled, the task waits for the next signal.
    set("sync.auto_enabled", "false");
    // The setting is written before the signal; the other way round the task could wake and read
    // the old value.
    state_->legacy_sync_wakeup.notify();
    ASSERT_TRUE(
        test_support::wait_until([&] { return logs.contains("[sync-scheduler] 收到重载信号"); }));
    task.request_stop();
    task.join();
    // Checked after the join, when the task can log nothing more.
    EXPECT_FALSE(logs.contains("推送成功"));
}

TEST_F(BackgroundTasksTest, TrashPurgeDays) {
    auto days = velmora::services::trash::read_auto_purge_days(db());
    ASSERT_TRUE(days);
    // With no row stored the default is 30 days.
    EXPECT_EQ(*days, 30u);
    // Surrounding spaces and a plus sign are accepted, and 0 is kept as a value of its own. A
    // number can still be turned down: "14" parses but gives 30, just as "x" and the empty text
    // do.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"0", 0}, {" 7 ", 7}, {"+90", 90}, {"30", 30}, {"14", 30}, {"x", 30}, {"", 30}};
    for (auto [text, expected] : cases) {
        set("trash.auto_purge_days", text);
        // 999 stands for a failed read, as no case expects it.
        EXPECT_EQ(velmora::services::trash::read_auto_purge_days(db()).value_or(999), expected)
            << text;
    }
    // Reading the setting writes nothing.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_config WHERE key = 'trash.auto_purge_since'"), 0);
}

TEST_F(BackgroundTasksTest, LongLivedTasksAnnounceThemselvesAndEndOnAStopRequest) {
    // Brings the differently shaped entry points to one signature, so a single loop can start and
    // stop them all.
    struct Task {
        const char* start_line;  // null: the task has none
        std::function<void(std::stop_token)> body;
    };
    const Task tasks[] = {
        {"[sync-v1-scheduler] 启动",
         [this](std::stop_token s) {
             velmora::services::sync_v1_scheduler::run_scheduler({&states_}, s);
         }},
        {"[reminder] 调度器已启动（事件驱动模式）",
         [this](std::stop_token s) {
             velmora::services::task_reminder::run_scheduler({&states_}, s);
         }},
        {"[folder-watch] 调度器已启动（每 60s 扫一次）",
         [this](std::stop_token s) { velmora::services::folder_watch::run_scheduler(states_, s); }},
        {nullptr,
         [this](std::stop_token s) {
             velmora::services::trash::auto_purge_task(
                 states_, velmora::services::trash::Clock::system(), s);
         }},
        {"[push] 调度器已启动（事件驱动模式）",
         [this](std::stop_token s) {
             velmora::services::push::scheduler::run_push_scheduler(states_, s);
         }},
    };
    for (const Task& t : tasks) {
        // A fresh capture for each task keeps a line logged by an earlier one from satisfying this
        // wait.
        test_support::LogCapture logs;
        // std::jthread passes its own stop token to the body, and request_stop() below acts on
        // that token.
        std::jthread thread(t.body);
        // Without a start line there is nothing to wait for, so the stop may be requested before
        // the body has even begun; the task must end in that case too.
        if (t.start_line) {
            EXPECT_TRUE(test_support::wait_until([&] { return logs.contains(t.start_line); }))
                << t.start_line;
        }
        // Each of these tasks first waits a minute or longer: an end well
        // within that came from the stop request, not from a timer.
        auto asked = std::chrono::steady_clock::now();
        thread.request_stop();
        thread.join();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, test_support::kEventDeadline)
            << (t.start_line ? t.start_line : "the trash task") << " ran on after the stop request";
    }
    // The wake-up signals still cut a wait short.
    test_support::LogCapture logs;
    velmora::state::WakeSignal& wakeup = state_->reminder_wakeup;
    // The level is lowered to Debug before the thread starts, for the wake-up line awaited below,
    // and set back to Info once the thread has been joined.
    vl_core::log::set_level(vl_core::log::Level::Debug);
    std::jthread reminder([this](std::stop_token s) {
        velmora::services::task_reminder::run_scheduler({&states_}, s);
    });
    // Waiting for the start line first makes sure the signal reaches a task that is already
    // running.
    ASSERT_TRUE(test_support::wait_until([&] { return logs.contains("[reminder] 调度器已启动"); }));
    wakeup.notify();
    EXPECT_TRUE(test_support::wait_until(
        [&] { return logs.contains("[reminder] notify 唤醒（任务变更）"); }));
    reminder.request_stop();
    reminder.join();
    vl_core::log::set_level(vl_core::log::Level::Info);
}

}  // namespace
