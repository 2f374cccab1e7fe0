// The legacy scheduler on a clock of the test's own: countdowns, reload
// signals, the settings it reads, and the refusals of a push run with the
// event each source gets.
#include <thread>

#include "crypto/crypto.h"
#include "services/sync_scheduler.h"
#include "snapshot_fixture.h"
#include "vl_core/log.h"

namespace snapshot_test {
namespace {

namespace sched = velmora::services::sync_scheduler;
using velmora::services::task_wait::WaitEnd;
using namespace std::chrono_literals;

// Runs the scheduler loop with its timed wait replaced by a scripted one, so that countdowns of
// minutes finish at once. Each scripted step says how a wait ends and may change settings or send
// a signal before the loop continues; when the script is empty the wait answers Stop and the loop
// returns. The wait of a disabled scheduler does not pass through this hook, so those tests run
// the loop on a thread and steer it with the real signal or a stop request. Push runs are also
// called directly to check their refusals and events.
class SchedulerTest : public SnapshotTest {
  protected:
    sched::SchedulerApp app() {
        sched::SchedulerApp a{&invoker_.states(), &events_, "1.0"};
        a.wait = [this](velmora::state::WakeSignal& signal, std::chrono::minutes timeout,
                        std::stop_token) {
            std::lock_guard lock(mutex_);
            waits_.push_back(timeout);
            // A zero timeout polls for a pending signal without blocking. It runs before the hook,
            // so a signal sent by the hook is seen by the next wait, and the poll uses it up.
            stored_signal_.push_back(signal.wait_for(0ms));
            if (script_.empty()) return WaitEnd::Stop;
            // Copied out before the erase, because the hook is still needed after its script entry
            // is gone.
            auto [end, hook] = script_.front();
            script_.erase(script_.begin());
            // Runs with mutex_ held, so a hook must not lock it again: std::mutex is not
            // recursive.
            if (hook) hook();
            return end;
        };
        return a;
    }
    void set(const std::string& key, const std::string& value) {
        exec("INSERT OR REPLACE INTO app_config (key, value) VALUES (?1, ?2)", key, value);
    }
    std::vector<test_support::RecordedEvent> events() const { return events_.all(); }

    EventRecorder events_;
    std::mutex mutex_;
    std::vector<std::chrono::minutes> waits_;
    std::vector<bool> stored_signal_;
    std::vector<std::pair<WaitEnd, std::function<void()>>> script_;
};

TEST_F(SchedulerTest, CountdownsReloadsAndAScheduledRun) {
    set("sync.auto_enabled", "true");
    set("sync.auto_interval_min", "2");
    script_ = {
        // The first countdown runs out: a push with no account configured.
        {WaitEnd::Timeout, [this] { state_->legacy_sync_wakeup.notify(); }},
        // The signal sent during that run ends the next wait at once; the
        // settings are read again.
        {WaitEnd::Signal, [this] { set("sync.auto_interval_min", "+7"); }},
        {WaitEnd::Signal, [this] { set("sync.auto_interval_min", "abc"); }},
    };
    test_support::LogCapture logs;
    // Runs on the test's own thread and returns once the three scripted steps are used up and the
    // fourth wait answers Stop.
    sched::run_scheduler(app());
    // An interval of 2 is raised to 5 minutes, and it is still 2 at the second wait. "+7" is read
    // as 7, and "abc" falls back to 30.
    EXPECT_EQ(waits_, (std::vector<std::chrono::minutes>{5min, 5min, 7min, 30min}));
    // The notify from the first hook comes after the first poll, so the second wait finds it; the
    // third finds nothing left.
    EXPECT_EQ(stored_signal_, (std::vector<bool>{false, true, false, false}));
    EXPECT_TRUE(logs.contains("[sync-scheduler] 已启用，间隔 2 分钟，下次触发倒计时中"));
    EXPECT_TRUE(logs.contains("[sync-scheduler] 收到重载信号"));
    EXPECT_TRUE(logs.contains("[sync-scheduler/scheduler] WebDAV URL 或用户名未配置, 跳过"));
    auto sent = events();
    // One countdown ran out and two waits ended by signal, so a single event shows that a reload
    // does not start a push.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "sync:auto-triggered");
    EXPECT_EQ(sent[0].payload.dump(), R"({"success":false,"error":"WebDAV URL 或用户名未配置"})");
}

TEST_F(SchedulerTest, OnlyTrueEnablesAndOnlyTheSignalWakesADisabledTask) {
    // The disabled wait is logged at debug level.
    vl_core::log::set_level(vl_core::log::Level::Debug);
    // The destructor puts the level back even when a failed ASSERT leaves the test early.
    struct RestoreLevel {
        ~RestoreLevel() { vl_core::log::set_level(vl_core::log::Level::Info); }
    } restore;
    for (const char* value : {"", "1", "TRUE"}) {
        // The empty value stands for a missing setting: nothing is written in that pass.
        if (*value) set("sync.auto_enabled", value);
        test_support::LogCapture logs;
        std::jthread task([this](std::stop_token stop) { sched::run_scheduler(app(), stop); });
        // Waits until the task has reached the disabled branch; stopping it sooner could leave
        // waits_ empty without proving anything. The log capture is new in each pass, so an
        // earlier line cannot satisfy it.
        ASSERT_TRUE(test_support::wait_until(
            [&] { return logs.contains("[sync-scheduler] 未启用，等待配置变更…"); }));
        task.request_stop();
        task.join();
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(waits_.empty()) << value;
    }
    test_support::LogCapture logs;
    std::jthread task([this](std::stop_token stop) { sched::run_scheduler(app(), stop); });
    ASSERT_TRUE(test_support::wait_until(
        [&] { return logs.contains("[sync-scheduler] 未启用，等待配置变更…"); }));
    set("sync.auto_enabled", "true");
    // The setting is stored before the signal is sent, because the task reads its settings again
    // when it wakes.
    ok("sync_scheduler_reload");
    ASSERT_TRUE(test_support::wait_until([&] {
        std::lock_guard lock(mutex_);
        return !waits_.empty();
    }));
    task.join();  // the script is empty: the wait answers Stop
    // No interval was stored in this test, so the countdown uses the default of 30 minutes.
    EXPECT_EQ(waits_.front(), 30min);
}

TEST_F(SchedulerTest, RefusedRunsReportTheirTextAndWriteNoRow) {
    // A secret encrypted under another machine's key cannot be opened with this one's, which gives
    // the last case a stored backup password that fails to decrypt.
    auto key = velmora::crypto::machine_key_for_host("another-machine");
    std::string secret = "x";
    auto foreign = velmora::crypto::encrypt_bytes(
        key, {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
    ASSERT_TRUE(foreign);
    struct Case {
        // The steps build on one another and nothing is reset between cases, so each row removes
        // the previous obstacle and meets the next; reordering the rows would change the errors.
        // In the last one 4 notes against 8 is exactly half, which passes the safety check and
        // lets the run reach the backup password.
        std::function<void()> arrange;
        std::string_view source;
        std::string event;
        std::string error;
    } cases[] = {
        {[] {}, sched::kTraySource, "sync:manual-push-result", "WebDAV URL 或用户名未配置"},
        {[this] {
             set("sync.webdav_url", "http://127.0.0.1:1/dav");
             set("sync.webdav_username", "u");
         },
         sched::kSchedulerSource, "sync:auto-triggered", "未保存 WebDAV 密码"},
        {[this] {
             ok("sync_save_webdav_password", {{"username", "u"}, {"password", "p"}});
         },
         sched::kTraySource, "sync:manual-push-result",
         "本机没有任何笔记，为防止覆盖云端备份已跳过推送；确需推送请到「设置 → 同步」手动操作"},
        {[this] {
             for (int i = 0; i < 4; ++i)
                 exec("INSERT INTO notes (title, content) VALUES ('n', '')");
             set("sync.v0_last_push_notes", "10");
         },
         sched::kTraySource, "sync:manual-push-result",
         "本机笔记数（4）比上次推送（10）少了一半以上，为防止覆盖云端备份已跳过推送；确需推送请到「"
         "设置 → 同步」手动操作"},
        {[&] {
             set("sync.v0_last_push_notes", "8");
             set("sync.backup_pw_enc", velmora::crypto::base64_encode(*foreign));
         },
         sched::kSchedulerSource, "sync:auto-triggered", "解密失败（可能密钥或数据损坏）"},
    };
    for (const auto& c : cases) {
        c.arrange();
        std::size_t before = events().size();
        sched::run_push(app(), c.source);
        auto sent = events();
        ASSERT_EQ(sent.size(), before + 1) << c.error;
        EXPECT_EQ(sent.back().name, c.event);
        EXPECT_EQ(sent.back().payload["success"], false);
        EXPECT_TRUE(sent.back().payload["error"].get<std::string>().starts_with(c.error))
            << sent.back().payload.dump();
        EXPECT_FALSE(sent.back().payload.contains("stats"));
        // The total stays 0 through all five runs, so even the failed decryption ends before a
        // history row is written.
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sync_history"), 0) << c.error;
    }
    EXPECT_TRUE(temp_leftovers(data_dir()).empty());
}

}  // namespace
}  // namespace snapshot_test
