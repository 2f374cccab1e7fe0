// The push scheduler on the real local clock (the due query compares on
// SQLite's own): the wait it computes, one pass over the due jobs with the
// module switch, and the loop: a job created due in seconds, a job missed
// while the program was closed, a job disabled during the wait, idle passes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "database/app_config.h"
#include "push_fixture.h"
#include "services/push/schedule.h"
#include "services/push_scheduler.h"

namespace {

using namespace push_test;
using namespace std::chrono_literals;
namespace scheduler = velmora::services::push::scheduler;
using velmora::services::push::PushApp;

// The tests either call next_wait and run_due_push_jobs directly, drive the loop with a fake wait
// that records the durations asked for, or start the real loop on thread_. The jobs share one
// model and one default answer, so a run that starts can succeed.
class PushScheduler : public PushTest {
  protected:
    // A fixed present would disagree with the times job_at writes, which are offsets from SQLite's
    // own 'now'.
    bool fixed_clock() const override { return false; }

    void SetUp() override {
        PushTest::SetUp();
        model_ = add_model(kOpenAi);
        fake_.set_default("POST", kOpenAi.path, answer_reply(kOpenAi, "晴"));
        // local_seconds_at changes TZ for the whole process, so the value found here is put back
        // in TearDown.
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    }
    void TearDown() override {
        // The loop's thread must have ended before the time zone changes under it and before the
        // base class takes down the state it works on.
        stop();
        vl_core::log::set_level(vl_core::log::Level::Info);
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        PushTest::TearDown();
    }

    PushApp app() { return PushApp{&invoker_.states(), &tasks::Clock::system()}; }

    // A due job written directly: next_run_at as SQLite's local clock puts it.
    std::int64_t job_at(const std::string& offset, const std::string& schedule = "08:30") {
        // add_job leaves next_run_at NULL, so the job is not due until the update below. The
        // offset decides when it is due; the schedule matters only for the run after that.
        const auto id = add_job("早报", model_);
        exec(
            "UPDATE push_jobs SET schedule_time = ?2, "
            "next_run_at = datetime('now', 'localtime', ?3) WHERE id = ?1",
            id, schedule, offset);
        return id;
    }
    std::optional<std::string> column(std::int64_t id, const std::string& name) {
        // A column name cannot be bound as a parameter, so it is joined into the text. A NULL in
        // the column comes back as nullopt.
        return value<std::optional<std::string>>("SELECT " + name + " FROM push_jobs WHERE id = ?1",
                                                 id);
    }
    std::int64_t run_count() { return value<std::int64_t>("SELECT COUNT(*) FROM push_run_logs"); }

    // The next run the scheduler must have written for a pass at `last_run_at`.
    std::optional<std::string> next_after(const std::string& last_run_at,
                                          const std::string& schedule = "08:30") {
        // Starts from the time the scheduler stored, not from a new reading of the clock, so a
        // second that passes in between cannot change the expected value.
        auto at = tasks::parse_date_time(last_run_at);
        EXPECT_TRUE(at) << last_run_at;
        return velmora::services::push::schedule_calc::next_run_at(schedule, "daily", std::nullopt,
                                                                   *at);
    }

    void start() {
        thread_ = std::jthread(
            [this](std::stop_token stop) { scheduler::run_push_scheduler(app(), stop); });
        // Tests change jobs right after start(), so it returns only once the loop has logged that
        // it runs.
        ASSERT_TRUE(test_support::wait_until(
            [&] { return logs_.contains("[push] 调度器已启动（事件驱动模式）"); }));
    }
    void stop() {
        // Lets TearDown call this again after a test has stopped the loop itself, or when none was
        // started.
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }

    // Moves the local clock (this process and SQLite read the same zone) so
    // that its seconds now read `second`: a whole minute is then that close.
    void local_seconds_at(int second) {
        const std::time_t utc = std::time(nullptr);
        // The seconds to move forward, always 0 to 59. With UTC at second 20 and 50 wanted the
        // shift is 30; at second 55 the difference is -5, which the added 60 turns into 55.
        const int shift = ((second - static_cast<int>(utc % 60)) % 60 + 60) % 60;
        // POSIX offsets count west of UTC: "-0:00:10" is 10 s ahead of UTC.
        setenv("TZ", fmt::format("VLT-0:{:02}:{:02}", shift / 60, shift % 60).c_str(), 1);
        tzset();
    }

    test_support::LogCapture logs_;
    std::int64_t model_ = 0;
    // Empty when TZ was not set at all, which TearDown restores by unsetting it rather than by
    // setting an empty text.
    std::optional<std::string> saved_tz_;
    // Declared last and so destroyed first: a jthread asks its thread to stop and joins it, which
    // must happen while the log capture still exists.
    std::jthread thread_;
};

TEST_F(PushScheduler, TheWaitFollowsTheEarliestEnabledNextRun) {
    EXPECT_EQ(scheduler::next_wait(app()), scheduler::kFallbackPoll);  // no job

    // Three days overdue but switched off, so it must not pull the wait down to zero.
    const auto disabled = job_at("-3 days");
    exec("UPDATE push_jobs SET enabled = 0 WHERE id = ?1", disabled);
    const auto soon = job_at("+10 seconds");
    const auto wait = scheduler::next_wait(app());
    // next_run_at holds whole seconds and time passes between the insert and this call, so the
    // wait is somewhat under ten seconds; the lower bound leaves room for that.
    EXPECT_GT(wait, 8s);
    EXPECT_LE(wait, 10s);

    exec(
        "UPDATE push_jobs SET next_run_at = datetime('now', 'localtime', '+2 hours') WHERE id = ?1",
        soon);
    EXPECT_EQ(scheduler::next_wait(app()), scheduler::kFallbackPoll);  // capped

    const auto past = job_at("-3 days");  // the computer slept
    EXPECT_EQ(scheduler::next_wait(app()), 0ns);

    // As text, a date sorts before "soon". The other job's time is therefore cleared as well, or
    // it would be picked as the earliest and the unreadable one never parsed.
    exec("UPDATE push_jobs SET next_run_at = 'soon' WHERE id = ?1", past);
    exec("UPDATE push_jobs SET next_run_at = NULL WHERE id = ?1", soon);
    EXPECT_EQ(scheduler::next_wait(app()), scheduler::kFallbackPoll);
    EXPECT_TRUE(logs_.contains("[push] 无法解析下次运行时刻: soon, 退化为 5min 轮询"));

    // An error while reading the next time also ends in the five-minute wait, so the loop lives on
    // and tries again.
    poison_db();
    EXPECT_EQ(scheduler::next_wait(app()), scheduler::kFallbackPoll);
    EXPECT_TRUE(logs_.contains(
        "[push] peek_next_push_run_at 失败: poisoned lock: another task failed inside, 退化为 5min "
        "轮询"));
}

TEST_F(PushScheduler, APassAdvancesEveryDueJobAndStartsItsRun) {
    const auto missed = job_at("-3 days");
    const auto due = job_at("-1 minutes", "23:59");
    const auto later = job_at("+1 hours");
    const auto paused = job_at("-1 minutes");
    exec("UPDATE push_jobs SET enabled = 0 WHERE id = ?1", paused);
    add_job("无效时间", model_);  // next_run_at NULL: never taken

    // Keeps the tasks instead of running them, so the test can look at the state between the end
    // of the pass and the start of its runs.
    std::vector<std::function<void()>> started;
    const scheduler::Spawn spawn = [&](std::function<void()> task) {
        started.push_back(std::move(task));
    };
    EXPECT_EQ(scheduler::run_due_push_jobs(app(), spawn), 2u);
    EXPECT_TRUE(logs_.contains("[push] 命中 2 条到点推送"));
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(run_count(), 0);  // the pass does not wait for its runs
    for (auto& task : started) task();
    EXPECT_EQ(run_count(), 2);

    const auto taken = column(missed, "last_run_at");
    ASSERT_TRUE(taken);
    EXPECT_EQ(column(due, "last_run_at"), taken);  // one instant per pass
    EXPECT_EQ(column(missed, "next_run_at"), next_after(*taken));
    EXPECT_EQ(column(due, "next_run_at"), next_after(*taken, "23:59"));
    // Both texts have the fixed form year to second, so comparing them as strings compares the
    // times.
    EXPECT_GT(*column(missed, "next_run_at"), *taken);
    EXPECT_FALSE(column(later, "last_run_at"));
    EXPECT_FALSE(column(paused, "last_run_at"));

    // Nothing due now: no log line at all.
    logs_.clear();
    EXPECT_EQ(scheduler::run_due_push_jobs(app(), spawn), 0u);
    EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(PushScheduler, TheModuleSwitchDecidesDelivery) {
    struct Case {
        std::optional<std::string> views;
        bool delivered;
    };
    // Delivery is off only for a list made up of strings that lacks "push". A missing value,
    // broken JSON, an object or a list with a number in it leaves it on. The name is compared with
    // its case, so "Push" does not count.
    const Case cases[] = {
        {std::nullopt, true},
        {R"(["notes","push"])", true},
        {"not json", true},
        {R"({"push":false})", true},
        {R"(["notes",1])", true},
        {R"(["notes","tasks"])", false},
        {"[]", false},
        {R"(["Push"])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.views.value_or("<absent>"));
        exec("DELETE FROM app_config WHERE key = 'enabled_views'");
        if (c.views) {
            ASSERT_TRUE(
                velmora::database::app_config::set_value(*state_->db, "enabled_views", *c.views));
        }
        EXPECT_EQ(scheduler::delivery_enabled(*state_->db), c.delivered);
    }

    // Off: due jobs are advanced silently and no run starts.
    const auto id = job_at("-1 minutes");
    // The last case of the table left ["Push"] stored, so the module is off from here on; a case
    // added after it must keep delivery off too.
    std::size_t spawned = 0;
    // The pass counts the jobs it advanced, not the runs it started: one here, with no task handed
    // over.
    EXPECT_EQ(scheduler::run_due_push_jobs(app(), [&](std::function<void()>) { ++spawned; }), 1u);
    EXPECT_EQ(spawned, 0u);
    EXPECT_TRUE(logs_.contains("[push] 模块已关闭，静默推进 1 条（不投递）"));
    EXPECT_TRUE(column(id, "last_run_at"));
    EXPECT_GT(*column(id, "next_run_at"), *column(id, "last_run_at"));
    EXPECT_EQ(run_count(), 0);
}

TEST_F(PushScheduler, AJobWhoseScheduleCannotBeWrittenIsNotRunAndStaysDue) {
    const auto id = job_at("-1 minutes");
    // Fires for updates that set last_run_at, so job_at could be repeated while the scheduler's
    // own update fails.
    exec(
        "CREATE TRIGGER frozen BEFORE UPDATE OF last_run_at ON push_jobs "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    std::size_t spawned = 0;
    // Advancing comes before running. A job run without being advanced would still be due and
    // would run again on each pass.
    EXPECT_EQ(scheduler::run_due_push_jobs(app(), [&](std::function<void()>) { ++spawned; }), 0u);
    EXPECT_EQ(spawned, 0u);
    EXPECT_TRUE(logs_.contains(
        fmt::format("[push] 推进推送 #{} 调度字段失败: 数据库错误: disk is full", id)));
    EXPECT_FALSE(column(id, "last_run_at"));

    // The loop retries it at a calm pace instead of at once, over and over.
    std::vector<std::chrono::nanoseconds> waits;
    // Takes the place of the real wait: it records the duration and returns at once. Two timeouts
    // let two passes happen, and the third call ends the loop, as the empty stop token never will.
    scheduler::Wait wait = [&](velmora::state::WakeSignal&, std::chrono::nanoseconds d,
                               std::stop_token) {
        waits.push_back(d);
        return waits.size() <= 2 ? velmora::services::task_wait::WaitEnd::Timeout
                                 : velmora::services::task_wait::WaitEnd::Stop;
    };
    scheduler::run_push_scheduler(app(), {}, wait);
    // The overdue job makes the first wait zero. Each pass then advances nothing though the job is
    // still due, so the pause replaces another zero.
    EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{0ns, scheduler::kNothingDuePause,
                                                            scheduler::kNothingDuePause}));
    EXPECT_EQ(run_count(), 0);
}

TEST_F(PushScheduler, IdlePassesWaitFiveMinutesAndLogNothingAboveDebug) {
    vl_core::log::set_level(vl_core::log::Level::Debug);
    std::vector<std::chrono::nanoseconds> waits;
    scheduler::Wait wait = [&](velmora::state::WakeSignal&, std::chrono::nanoseconds d,
                               std::stop_token) {
        waits.push_back(d);
        return waits.size() <= 3 ? velmora::services::task_wait::WaitEnd::Timeout
                                 : velmora::services::task_wait::WaitEnd::Stop;
    };
    scheduler::run_push_scheduler(app(), {}, wait);
    // Three waits that time out, each followed by a pass with nothing to do, and the fourth that
    // ends the loop.
    EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>(4, scheduler::kFallbackPoll));
    std::size_t above_debug = 0;
    for (const auto& line : logs_.lines()) {
        if (line.target.starts_with("velmora_lib::services::push") &&
            line.level > vl_core::log::Level::Debug)
            ++above_debug;
    }
    EXPECT_EQ(above_debug, 1u);  // the start line
    // One line for each wait that timed out and none for the one that ended in Stop; 300000 ms are
    // the five minutes.
    EXPECT_EQ(logs_.count("[push] sleep 唤醒（300000ms）"), 3u);
}

TEST_F(PushScheduler, AJobCreatedDueInSecondsWakesItRunsOnceAndMovesToTomorrow) {
    vl_core::log::set_level(vl_core::log::Level::Debug);
    // Puts the next whole minute about ten seconds away, as a schedule has no seconds and the test
    // would otherwise wait up to a minute. The zone is changed before the loop starts reading it.
    local_seconds_at(50);
    start();  // nothing scheduled: a five-minute wait

    // Adding a minute and dropping the seconds gives the next whole minute: at 12:00:50 this is
    // 12:01:50, so the schedule is "12:01" and the job is due in ten seconds.
    std::time_t in_a_minute = std::time(nullptr) + 60;
    std::tm local{};
    localtime_r(&in_a_minute, &local);
    const std::string at = fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
    // The command is used here because it wakes the waiting loop. A row written by job_at would go
    // unnoticed until the five minutes are over.
    const auto id =
        ok("create_push_job",
           {{"input",
             {{"name", "早报"}, {"prompt", "p"}, {"schedule_time", at}, {"model_id", model_}}}})
            .get<std::int64_t>();
    const auto due = column(id, "next_run_at");
    ASSERT_TRUE(due);

    // If the minute turns before the time is computed, the job is due almost a full minute later;
    // 90 seconds cover that too.
    ASSERT_TRUE(test_support::wait_until([&] { return run_count() == 1; }, 90s));
    EXPECT_TRUE(logs_.contains("[push] notify 唤醒（推送变更）"));
    // Equal to the second: the loop takes the job within the very second it falls due.
    EXPECT_EQ(column(id, "last_run_at"), due);
    auto due_at = tasks::parse_date_time(*due);
    ASSERT_TRUE(due_at);
    EXPECT_EQ(column(id, "next_run_at"),
              tasks::format_date_time(
                  {*tasks::add_days(due_at->date, 1), due_at->hour, due_at->minute, 0}));
    // The wait after the wake-up was the seconds left, not the rest of five minutes.
    bool waited_seconds = false;
    for (const auto& m : logs_.messages()) {
        if (!m.starts_with("[push] sleep 唤醒（")) continue;
        const auto ms = std::stoll(m.substr(std::string("[push] sleep 唤醒（").size()));
        // The job is at most a minute away, so 70 seconds leave some slack and still rule out the
        // 300000 ms of an idle wait.
        waited_seconds = waited_seconds || (ms > 0 && ms <= 70'000);
    }
    EXPECT_TRUE(waited_seconds);
    stop();
    EXPECT_EQ(run_count(), 1);
    EXPECT_EQ(desktop_->notifications().size(), 1u);
}

TEST_F(PushScheduler, AJobMissedWhileClosedRunsOnceAtStart) {
    // Stored before the loop starts, so its first pass finds the job. Three missed days give one
    // run, as the next time is computed from the present and not from the missed one.
    const auto id = job_at("-3 days");
    start();
    ASSERT_TRUE(test_support::wait_until([&] { return run_count() == 1; }));
    stop();
    EXPECT_EQ(run_count(), 1);
    const auto taken = column(id, "last_run_at");
    ASSERT_TRUE(taken);
    EXPECT_EQ(column(id, "next_run_at"), next_after(*taken));
}

TEST_F(PushScheduler, DisablingDuringTheWaitTakesEffect) {
    vl_core::log::set_level(vl_core::log::Level::Debug);
    // Three seconds leave time for the loop to start and for the job to be switched off before it
    // falls due.
    const auto id = job_at("+3 seconds");
    const auto due = column(id, "next_run_at");
    start();
    EXPECT_EQ(ok("set_push_job_enabled", {{"id", id}, {"enabled", false}}), true);
    ASSERT_TRUE(
        test_support::wait_until([&] { return logs_.contains("[push] notify 唤醒（推送变更）"); }));
    // Past the job's time by a second on SQLite's clock, the job has not run.
    ASSERT_TRUE(test_support::wait_until([&] {
        return value<std::int64_t>(
                   "SELECT datetime('now', 'localtime') > datetime(?1, '+1 seconds')", *due) == 1;
    }));
    // Joining the loop first makes the count below final: no later pass can add a run.
    stop();
    EXPECT_EQ(run_count(), 0);
    EXPECT_FALSE(column(id, "last_run_at"));
}

}  // namespace
