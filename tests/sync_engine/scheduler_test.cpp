// The background scheduler with its clocks and routines injected: the due
// check, the failure back-off over many ticks, the automatic two-way sync
// and its event, the in-flight guard, the guarded command runs, and what a
// push with a failed manifest step leaves in the backend's row.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <limits>
#include <thread>

#include "database/sync_v1_backends.h"
#include "db_helpers.h"
#include "engine_fixture.h"
#include "services/sync_v1/run.h"
#include "services/sync_v1_scheduler.h"
#include "state/registry.h"
#include "vl_core/log.h"

namespace {

using namespace std::chrono_literals;
namespace sv = velmora::services::sync_v1;
namespace sched = velmora::services::sync_v1_scheduler;
namespace db_sync = velmora::database::sync_v1;
using velmora::AppError;
using velmora::Result;

// A clock the test moves by hand.
struct FakeTime {
    // The two readings move independently. The due check compares the local text with the last
    // push, while the back-off measures on mono, so a test can let a back-off run out without
    // touching the calendar time.
    std::string local = "2024-05-01 08:00:00";
    std::chrono::steady_clock::time_point mono{};
    // The functions capture this, so they see later changes to the fields, and the FakeTime must
    // outlive each clock made from it. The sleep returns true at once, which tells the scheduler
    // loop to go on without real waiting.
    sched::Clock clock() {
        return {[this] { return local; }, [this] { return mono; },
                [](std::chrono::milliseconds, std::stop_token) { return true; }};
    }
};

// Keeps a failure table of its own, so the counts of one test do not reach another. The
// program-wide table behind sched::failure_counts() is a different one, and the command test below
// reads that instead.
class Scheduler : public ::testing::Test {
  protected:
    // The app is handed the registry, not the state itself, so the state must be registered before
    // a pass runs.
    void SetUp() override { states_.manage(device_.shared_state()); }

    // A new row has no last push time and is therefore due at once. All backends point to the same
    // folder, which does no harm because the routines are injected and do not use it.
    std::int64_t add_backend(bool enabled = true, bool auto_sync = true,
                             std::int64_t interval = 30) {
        db_sync::SyncBackendInput input;
        input.kind = db_sync::BackendKind::Local;
        input.name = "store";
        input.config_json = nlohmann::json{{"path", store_.path().string()}}.dump();
        input.enabled = enabled;
        input.auto_sync = auto_sync;
        input.sync_interval_min = interval;
        auto id = db_sync::insert_backend(device_.db(), input);
        EXPECT_TRUE(id) << id.error().display();
        return *id;
    }
    std::optional<std::string> last_error(std::int64_t id) {
        return test_support::query_value<std::optional<std::string>>(
            device_.db(), "SELECT last_error FROM sync_backends WHERE id = ?1", id);
    }
    // A backend without an entry counts as zero failures, so callers need not care whether a
    // success removes the entry or resets it.
    std::uint32_t failures_of(std::int64_t id) {
        auto table = failures_.lock();
        auto it = (*table)->find(id);
        return it == (*table)->end() ? 0 : it->second.count;
    }
    std::vector<nlohmann::ordered_json> triggered() {
        return device_.events().named(sched::kAutoTriggeredEvent);
    }

    // The result points into the fixture and must not outlive it. The call also refills clock_, so
    // a test that wants its own sleep copies clock_ after this call; before it, the functions in
    // clock_ are still empty.
    sched::SchedulerApp app(sched::Routines routines) {
        clock_ = time_.clock();
        return {&states_,   &device_.app(), &device_.events(), std::move(routines),
                &failures_, &clock_};
    }

    test_support::Device device_;
    test_support::TempDir store_;
    velmora::state::StateRegistry states_;
    sched::FailureTable failures_;
    FakeTime time_;
    sched::Clock clock_;
};

// Lets the Debug lines through while it lives.
struct DebugLines {
    // The initialiser runs before the constructor's body, so the old level is saved before it is
    // changed.
    vl_core::log::Level before = vl_core::log::level();
    DebugLines() { vl_core::log::set_level(vl_core::log::Level::Debug); }
    ~DebugLines() { vl_core::log::set_level(before); }
};

// The fixed 60 local notes reappear in the text about held deletions that the outcome test
// expects.
sv::PullRoutine pull_ok(std::uint64_t encrypted_skipped = 0, std::uint64_t held = 0) {
    return [=](const sv::PullContext&) {
        sv::SyncPullResult r;
        r.encrypted_skipped = encrypted_skipped;
        r.deletions_held = held;
        r.local_notes = 60;
        return Result<sv::SyncPullResult>(r);
    };
}
sv::PushRoutine push_ok() {
    return [](const sv::PushContext&) { return Result<sv::SyncPushResult>(sv::SyncPushResult{}); };
}

TEST(SchedulerDueCheck, IntervalsAndLastPushTimes) {
    // Minutes become seconds with a floor of five minutes: 3 would give 180 s and is raised to 300
    // s, as are zero and negative values, while 30 gives 1800 s.
    EXPECT_EQ(sched::effective_interval(0), 300s);
    EXPECT_EQ(sched::effective_interval(3), 300s);
    EXPECT_EQ(sched::effective_interval(-10), 300s);
    EXPECT_EQ(sched::effective_interval(30), 1800s);
    // Multiplying this value by 60 would overflow. The result must stay huge; a wrapped negative
    // number would be raised to 300 s and make the backend sync far too often.
    EXPECT_GT(sched::effective_interval(std::numeric_limits<std::int64_t>::max()), 1000000h);

    struct Case {
        std::optional<std::string> last;
        std::string now;
        std::int64_t interval_min;
        bool due;
    };
    // A last push time that is missing or cannot be read counts as due, so a damaged value cannot
    // stop a backend for good. The limit itself is included: with interval 0, taken as 300 s, 299
    // s is not due and 300 s is. In the leap day case 24 h 10 min have passed; a calendar without
    // that day would see 10 minutes and say not due.
    const Case cases[] = {
        {std::nullopt, "2024-05-01 08:00:00", 30, true},
        {"", "2024-05-01 08:00:00", 30, true},
        {"2024-05-01T07:00:00", "2024-05-01 07:00:01", 30, true},  // not the stored form
        {"yesterday", "2024-05-01 08:00:00", 30, true},
        {"2024-02-30 08:00:00", "2024-05-01 08:00:00", 30, true},  // no such day
        {"2024-05-01 08:00:00", "2024-05-01 08:04:59", 0, false},
        {"2024-05-01 08:00:00", "2024-05-01 08:05:00", 3, true},
        {"2024-05-01 08:00:00", "2024-05-01 08:05:00", -10, true},
        {"2024-05-01 08:00:00", "2024-05-01 08:29:59", 30, false},
        {"2024-05-01 08:00:00", "2024-05-01 08:30:00", 30, true},
        {"2024-04-30 23:50:00", "2024-05-01 00:20:00", 30, true},  // across a day
        {"2024-02-28 23:50:00", "2024-03-01 00:00:00", 30, true},  // leap day between
        // Clock set back: not due until the clock has passed the push by the interval.
        {"2024-05-01 09:00:00", "2024-05-01 08:00:00", 30, false},
        {"2024-05-01 09:00:00", "2024-05-01 09:29:59", 30, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sched::is_due(c.last, c.now, sched::effective_interval(c.interval_min)), c.due)
            << c.last.value_or("<none>") << " / " << c.now << " / " << c.interval_min;
    }
}

TEST(SchedulerBackoff, TableOfConsecutiveFailures) {
    // The wait is 60 s doubled with each further failure, less 5 s, and at most the interval less
    // 5 s. Failure 3 gives 240 − 5 = 235 s. Failure 6 would give 1920 − 5 = 1915 s and is cut to
    // 1795 s. The largest count must give the cap too, so the doubling may not overflow.
    const std::pair<std::uint32_t, std::int64_t> thirty_minutes[] = {
        {1, 55},   {2, 115},   {3, 235},
        {4, 475},  {5, 955},   {6, 1795},
        {7, 1795}, {17, 1795}, {std::numeric_limits<std::uint32_t>::max(), 1795}};
    for (auto [n, seconds] : thirty_minutes)
        EXPECT_EQ(sched::backoff_for(n, 1800s).count(), seconds) << n;
    // With a 300 s interval the third failure is still under the cap of 295 s; the fourth would be
    // 475 s.
    EXPECT_EQ(sched::backoff_for(3, 300s).count(), 235);
    EXPECT_EQ(sched::backoff_for(4, 300s).count(), 295);  // the cap: interval − 5 s

    sched::FailureTable table;
    auto t0 = std::chrono::steady_clock::time_point{} + 10s;
    EXPECT_EQ(sched::record_failure(table, 4, t0), 1u);
    EXPECT_EQ(sched::record_failure(table, 4, t0 + 1s), 2u);
    (*table.lock())->at(4).count = std::numeric_limits<std::uint32_t>::max() - 1;
    // The count stops at its largest value. Wrapping to zero would bring a backend that has failed
    // for very long back to the shortest wait.
    EXPECT_EQ(sched::record_failure(table, 4, t0 + 2s), std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(sched::record_failure(table, 4, t0 + 3s), std::numeric_limits<std::uint32_t>::max());
    // The time of the last failure still moves on when the count no longer can.
    EXPECT_EQ((*table.lock())->at(4).last_failure, t0 + 3s);
}

TEST_F(Scheduler, FirstPassComesAfterTheFirstSleepAndPassesRepeat) {
    add_backend();
    int pulls = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    auto a = app({[&](const sv::PullContext& ctx) {
                      ++pulls;
                      return pull_ok()(ctx);
                  },
                  push_ok()});
    // A copy, so that only the sleep is replaced and the time readings stay those of time_.
    sched::Clock clock = clock_;
    clock.sleep = [&](std::chrono::milliseconds d, std::stop_token) {
        // Checked at each sleep: the passes so far equal the sleeps already finished. At the first
        // sleep both are 0, which rules out a pass at start-up.
        EXPECT_EQ(pulls, static_cast<int>(sleeps.size()));  // no pass before the first sleep
        sleeps.push_back(d);
        // True for three sleeps and false for the fourth, which ends the loop. That gives four
        // recorded sleeps but three passes.
        return sleeps.size() <= 3;
    };
    // The app holds only a pointer, so the local clock must live until run_scheduler returns.
    a.clock = &clock;
    test_support::LogCapture logs;
    sched::run_scheduler(a);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, 60s));
    EXPECT_EQ(pulls, 3);  // due at every pass: the injected push never moves lastPushTs
    EXPECT_TRUE(logs.contains("[sync-v1-scheduler] 启动"));
}

TEST_F(Scheduler, TickSkipsWhatIsNotOnAndRunsDueBackendsInIdOrder) {
    // Ids 7 and 3 as in a table edited over time; the others are not on or not due.
    auto second = add_backend();
    // Created after the other backend but given the lower id below, so running in order of
    // creation would give 7 before 3 and fail the test.
    auto first = add_backend();
    test_support::exec_sql(device_.db(), "UPDATE sync_backends SET id = 7 WHERE id = ?1", second);
    test_support::exec_sql(device_.db(), "UPDATE sync_backends SET id = 3 WHERE id = ?1", first);
    add_backend(false, true);
    add_backend(true, false);
    auto recent = add_backend();
    // One minute before the fake clock's 08:00:00, far less than the 30 minute interval, so this
    // backend is on but not due.
    test_support::exec_sql(device_.db(),
                           "UPDATE sync_backends SET last_push_ts = '2024-05-01 07:59:00' "
                           "WHERE id = ?1",
                           recent);
    std::vector<std::string> order;
    auto a = app({[&](const sv::PullContext& ctx) {
                      order.push_back("pull " + std::to_string(ctx.backend_id));
                      return pull_ok()(ctx);
                  },
                  [&](const sv::PushContext& ctx) {
                      order.push_back("push " + std::to_string(ctx.backend_id));
                      return push_ok()(ctx);
                  }});
    test_support::LogCapture logs;
    ASSERT_TRUE(sched::tick(a));
    // Beyond the id order, this shows that a backend's push has ended before the next backend's
    // pull begins.
    EXPECT_EQ(order, (std::vector<std::string>{"pull 3", "push 3", "pull 7", "push 7"}));
    EXPECT_TRUE(logs.contains("[sync-v1-scheduler] backend #3 (store) 到期，开始双向同步"));

    // No backends at all: a pass that does nothing.
    test_support::exec_sql(device_.db(), "DELETE FROM sync_backends");
    order.clear();
    ASSERT_TRUE(sched::tick(a));
    EXPECT_TRUE(order.empty());
}

TEST_F(Scheduler, BackendThatKeepsFailingIsRetriedAtGrowingIntervals) {
    auto id = add_backend();
    bool failing = true;
    std::vector<int> attempts;
    int tick_no = 0;
    auto a = app({[&](const sv::PullContext&) -> Result<sv::SyncPullResult> {
                      // tick_no is captured by reference, so each attempt is stored with the
                      // simulated minute in which it happened.
                      attempts.push_back(tick_no);
                      if (failing)
                          return velmora::fail(AppError::custom("503 Service Unavailable"));
                      return sv::SyncPullResult{};
                  },
                  push_ok()});
    DebugLines debug_lines;
    test_support::LogCapture logs;
    // Each round is one simulated minute. The local time stands still and no push time is stored,
    // so the backend is due in every round and only the back-off holds it back.
    for (; tick_no < 100; ++tick_no) {
        ASSERT_TRUE(sched::tick(a));
        time_.mono += 60s;
    }
    // The first failure, at minute 0, holds for 55 s, so minute 1 tries again. The second holds
    // for 115 s, which leads to minute 3. From the sixth, at minute 31, the cap of 1795 s applies
    // and the gap stays 30 minutes: 61, then 91. The next try would be at 121, after the loop.
    EXPECT_EQ(attempts, (std::vector<int>{0, 1, 3, 7, 15, 31, 61, 91}));
    EXPECT_EQ(failures_of(id), 8u);
    EXPECT_TRUE(logs.contains("backend #" + std::to_string(id) + " 处于失败退避期，约"));
    EXPECT_TRUE(
        logs.contains("pull 失败（连续第 8 次，自动重试将逐次拉长间隔）: 503 Service "
                      "Unavailable（跳过 push）"));

    // A success resets the count at once; the next failure backs off 55 s again.
    time_.mono += 1800s;
    // The clock was moved on by 1800 s because the eighth failure holds for up to 1795 s;
    // otherwise this tick would be skipped and no success could occur.
    failing = false;
    attempts.clear();
    ASSERT_TRUE(sched::tick(a));
    EXPECT_EQ(failures_of(id), 0u);
    failing = true;
    // The first round fails and holds for 55 s, so the second, 60 s later, tries and fails again.
    // That holds for 115 s, and the third round, only 60 s on, makes no attempt.
    for (int i = 0; i < 3; ++i) {
        time_.mono += 60s;
        ASSERT_TRUE(sched::tick(a));
    }
    EXPECT_EQ(attempts.size(), 3u);  // the success, a failure, one 60 s later, then held back
    EXPECT_EQ(failures_of(id), 2u);
}

TEST_F(Scheduler, TwoWaySyncOutcomesAndTheirEvent) {
    struct Case {
        const char* name;
        sv::PullRoutine pull;
        sv::PushRoutine push;
        bool pushes;
        bool ok;
        std::optional<std::string> error;
        std::uint64_t encrypted_skipped;
        std::optional<std::string> last_error;
    };
    auto failing_pull = [](const sv::PullContext&) -> Result<sv::SyncPullResult> {
        return velmora::fail(AppError::custom("远端 manifest 解析失败: x"));
    };
    // Throws where the routine above returns an error. The sync has to turn both into a failed
    // outcome with an event, but only the returned error reaches the backend's row.
    auto throwing_pull = [](const sv::PullContext&) -> Result<sv::SyncPullResult> {
        throw std::runtime_error("boom");
    };
    auto failing_push = [](const sv::PushContext&) -> Result<sv::SyncPushResult> {
        return velmora::fail(AppError::io_text("disk full"));
    };
    // The routine itself succeeds and returns a record, yet a set manifest_error makes the whole
    // sync count as failed.
    auto manifest_failed_push = [](const sv::PushContext&) -> Result<sv::SyncPushResult> {
        sv::SyncPushResult r;
        r.uploaded = 2;
        r.manifest_error = "批量上传中止";
        return r;
    };
    auto throwing_push = [](const sv::PushContext&) -> Result<sv::SyncPushResult> {
        throw std::runtime_error("bang");
    };
    // Made from the 25 held deletions and the 60 local notes that pull_ok reports.
    const std::string hold =
        "远端要求删除 25 篇笔记（本机共 60 篇），数量异常已暂停；请在「设置 → 同步」手动拉取并确认";
    // A pull that holds deletions back still counts as a success, and the push goes ahead. What is
    // left in last_error depends on the push: a clean push leaves it null, a failed manifest step
    // puts its own text there, and a push that throws does not write, so the pull's hold text
    // stays. After a failed pull the push is not run, and the event reports 0 skipped entries.
    std::vector<Case> cases{
        {"ok", pull_ok(2), push_ok(), true, true, std::nullopt, 2, std::nullopt},
        {"held deletions still succeed", pull_ok(0, 25), push_ok(), true, true, std::nullopt, 0,
         std::nullopt},
        {"pull fails", failing_pull, push_ok(), false, false,
         "pull 失败: 远端 manifest 解析失败: x", 0, "pull 失败: 远端 manifest 解析失败: x"},
        {"pull throws", throwing_pull, push_ok(), false, false, "pull 失败: pull task panic: boom",
         0, std::nullopt},
        {"push fails", pull_ok(3), failing_push, true, false, "push 失败: IO 错误: disk full", 3,
         "push 失败: IO 错误: disk full"},
        {"push manifest step fails", pull_ok(1, 25), manifest_failed_push, true, false,
         "push 失败: 批量上传中止", 1, "push 失败: 批量上传中止"},
        {"push throws", pull_ok(0, 25), throwing_push, true, false,
         "push 失败: push task panic: bang", 0, hold},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend for each case, so the failure count starts at 0 and last_error is empty.
        auto id = add_backend(false, false);  // flags are not consulted here
        bool pushed = false;
        auto push = c.push;
        // Removes the events of the previous case; the check for exactly one event relies on it.
        device_.events().clear();
        sched::auto_sync_backend(app({c.pull,
                                      [&](const sv::PushContext& ctx) {
                                          pushed = true;
                                          return push(ctx);
                                      }}),
                                 id);
        EXPECT_EQ(pushed, c.pushes);
        auto events = triggered();
        ASSERT_EQ(events.size(), 1u);
        nlohmann::ordered_json want{{"backendId", id},
                                    {"ok", c.ok},
                                    {"error", c.error ? nlohmann::ordered_json(*c.error) : nullptr},
                                    {"encryptedSkipped", c.encrypted_skipped}};
        // Comparing the dumped text fixes the order of the fields too, since ordered_json keeps
        // it.
        EXPECT_EQ(events[0].dump(), want.dump());
        EXPECT_EQ(failures_of(id), c.ok ? 0u : 1u);
        EXPECT_EQ(last_error(id), c.last_error);
        // The in-flight place must be free after every outcome, thrown exceptions included, or the
        // backend would never sync again.
        EXPECT_FALSE(sched::is_syncing(device_.state().sync_in_flight, id));
    }
}

TEST_F(Scheduler, BackendAlreadySyncingIsSkippedWithoutEventOrCount) {
    auto id = add_backend();
    // Stands for a run started elsewhere, for instance by a command, that is still under way.
    auto guard = sched::try_begin_sync(sched::in_flight_set(device_.shared_state()), id);
    ASSERT_TRUE(guard);
    bool ran = false;
    auto a = app({[&](const sv::PullContext& ctx) {
                      ran = true;
                      return pull_ok()(ctx);
                  },
                  push_ok()});
    test_support::LogCapture logs;
    // Meeting a busy backend is not an error of the pass.
    ASSERT_TRUE(sched::tick(a));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(triggered().empty());
    // A counted failure here would put the backend into back-off although nothing went wrong with
    // it.
    EXPECT_EQ(failures_of(id), 0u);
    EXPECT_TRUE(logs.contains("[sync-v1-scheduler] backend #" + std::to_string(id) +
                              " 已在同步中，跳过本次（等下个周期）"));
    guard.reset();
    ASSERT_TRUE(sched::tick(a));  // tried again at a later tick
    EXPECT_TRUE(ran);
}

TEST_F(Scheduler, UnreadableBackendListFailsTheTickAndTheTaskGoesOn) {
    test_support::exec_sql(device_.db(), "DROP TABLE sync_remote_state");
    test_support::exec_sql(device_.db(), "DROP TABLE sync_backends");
    auto a = app({pull_ok(), push_ok()});
    // The pass returns the database error to its caller. The loop below logs that same text and
    // carries on.
    auto pass = sched::tick(a);
    ASSERT_FALSE(pass);
    EXPECT_NE(pass.error().find("数据库错误"), std::string::npos) << pass.error();

    int sleeps = 0;
    sched::Clock clock = clock_;
    // True twice and then false, so the loop makes two passes. Two log lines show that the first
    // failed pass did not end it.
    clock.sleep = [&](std::chrono::milliseconds, std::stop_token) { return ++sleeps <= 2; };
    a.clock = &clock;
    test_support::LogCapture logs;
    sched::run_scheduler(a);
    EXPECT_EQ(logs.count("[sync-v1-scheduler] tick 异常: " + pass.error()), 2u);
}

TEST(InFlight, OneGuardPerBackendAndReleaseOnEveryPath) {
    auto state = std::make_shared<velmora::state::AppState>();
    auto set = sched::in_flight_set(state);
    EXPECT_FALSE(sched::is_syncing(*set, 1));
    {
        auto guard = sched::try_begin_sync(set, 1);
        ASSERT_TRUE(guard);
        EXPECT_TRUE(sched::is_syncing(*set, 1));
        // The refused call yields an empty optional, and discarding it must not free the place
        // held by the first guard.
        EXPECT_FALSE(sched::try_begin_sync(set, 1));
        auto other = sched::try_begin_sync(set, 2);  // another backend runs in parallel
        EXPECT_TRUE(other);
        // Ownership passes to moved, which keeps the place until the block ends. Resetting the old
        // guard right after must change nothing.
        auto moved = std::move(*guard);
        guard.reset();
        EXPECT_TRUE(sched::is_syncing(*set, 1));  // a moved-from guard releases nothing
    }
    EXPECT_FALSE(sched::is_syncing(*set, 1));
    EXPECT_FALSE(sched::is_syncing(*set, 2));

    // A guard keeps the state alive after everyone else dropped it.
    auto guard = sched::try_begin_sync(set, 5);
    // A weak_ptr can watch the state without keeping it alive, so expired() tells whether the
    // guard is the last owner.
    std::weak_ptr<velmora::state::AppState> weak = state;
    state.reset();
    // The set shares ownership of the state and has to be dropped too, or it would keep the state
    // alive and the check would prove nothing about the guard.
    set.reset();
    EXPECT_FALSE(weak.expired());
    // The guard has to take its id out of the set before it gives up the state that contains the
    // set.
    guard.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(InFlight, OfManyCallersAtOnceExactlyOneGetsTheGuard) {
    auto state = std::make_shared<velmora::state::AppState>();
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        // Releases all threads together, so that they really compete for the place and do not
        // arrive one by one.
        std::barrier start(kThreads);
        std::atomic<int> winners{0};
        // Keeps the winner's guard until the round is over. If a thread dropped its guard on
        // leaving, the place would be free again and a later thread could win as well. Each thread
        // writes only its own slot, so no lock is needed.
        std::vector<std::optional<sched::InFlightGuard>> held(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                held[t] = sched::try_begin_sync(sched::in_flight_set(state), 9);
                if (held[t]) ++winners;
            });
        }
        for (auto& t : threads) t.join();
        // Backend 9 can be used in every round because held is destroyed at the round's end and
        // frees it.
        ASSERT_EQ(winners.load(), 1) << round;
    }
}

TEST_F(Scheduler, CommandRunsAreRefusedWhileBusyAndReleaseAfterAnAbnormalEnd) {
    auto id = add_backend();
    auto set = sched::in_flight_set(device_.shared_state());
    auto env = device_.env();
    // Reads the program-wide table, which lives as long as the process. The test therefore
    // compares the count before and after and does not expect zero.
    auto program_failures = [&] {
        auto table = sched::failure_counts().lock();
        auto it = (*table)->find(id);
        return it == (*table)->end() ? 0u : it->second.count;
    };
    const auto failures_before = program_failures();
    {
        auto held = sched::try_begin_sync(set, id);
        auto pull = sched::guarded_pull(env, set, id, false, pull_ok());
        ASSERT_FALSE(pull);
        EXPECT_EQ(pull.error(), "该同步源正在同步中，请等当前同步结束再试");
        auto push = sched::guarded_push(env, set, id, push_ok());
        ASSERT_FALSE(push);
        EXPECT_EQ(push.error(), "该同步源正在同步中，请等当前同步结束再试");
        // Only the held backend is refused; a push of another one goes through the same set at the
        // same time.
        EXPECT_TRUE(sched::guarded_push(env, set, add_backend(), push_ok()));
    }
    auto thrown = sched::guarded_pull(env, set, id, true,
                                      [](const sv::PullContext&) -> Result<sv::SyncPullResult> {
                                          throw std::runtime_error("boom");
                                      });
    ASSERT_FALSE(thrown);
    // An exception from the routine comes back as an error text and does not leave guarded_pull.
    // The wording is different from that of the automatic sync.
    EXPECT_EQ(thrown.error(), "拉取任务异常终止: boom");
    auto failed =
        sched::guarded_push(env, set, id, [](const sv::PushContext&) -> Result<sv::SyncPushResult> {
            throw std::runtime_error("bang");
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "推送任务异常终止: bang");
    // Not refused as busy right after; and no back-off counted by commands.
    bool allowed = false;
    // Success here also proves that the two runs that threw gave their place back. The flag must
    // reach the routine through its context, which allowed records.
    auto again = sched::guarded_pull(env, set, id, true, [&](const sv::PullContext& ctx) {
        allowed = ctx.allow_mass_delete;
        return pull_ok()(ctx);
    });
    EXPECT_TRUE(again);
    EXPECT_TRUE(allowed);
    EXPECT_EQ(program_failures(), failures_before);
}

TEST_F(Scheduler, PushWithFailedManifestStepReturnsItsRecordAndRecordsTheFailure) {
    auto id = add_backend();
    auto outcome = sv::run_push(device_.env(), id, [](const sv::PushContext&) {
        sv::SyncPushResult r;
        r.uploaded = 3;
        r.errors.push_back("批量上传中止");
        r.manifest_error = "批量上传中止";
        return Result<sv::SyncPushResult>(r);
    });
    // The push keeps its record of what was uploaded although the manifest step failed. The
    // failure is visible in the backend's row and in the record's errors.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->uploaded, 3u);
    EXPECT_EQ(last_error(id), "push 失败: 批量上传中止");
    // manifest_error is for the callers in the program; the JSON form of the record leaves it out.
    EXPECT_FALSE(sv::to_json(*outcome).contains("manifestError"));

    // A run whose row was deleted meanwhile: nothing to update, nothing logged.
    test_support::LogCapture logs;
    auto gone = sv::run_push(device_.env(), id, [&](const sv::PushContext&) {
        // Deletes the row from inside the routine, after the run has begun and before its result
        // is recorded.
        test_support::exec_sql(device_.db(), "DELETE FROM sync_backends WHERE id = ?1", id);
        return Result<sv::SyncPushResult>(sv::SyncPushResult{});
    });
    EXPECT_TRUE(gone);
    EXPECT_FALSE(logs.contains("记录同步结果失败"));
}

}  // namespace
