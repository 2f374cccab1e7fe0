// The reminder scheduler's loop, driven step by step: its waits go through a
// stand-in that records each duration asked for and answers as the test
// says (the timer ran out, or the wake-up signal, or a stop), so the loop is
// moved by events and the fixed clock, never by real time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "reminder_fixture.h"

namespace reminder_test {
namespace {

using std::chrono::milliseconds;
using velmora::services::task_wait::WaitEnd;

// The loop's waits. A wait whose signal already holds a permit ends at once
// with it; any other wait blocks until the test ends it.
class ScriptedWaits {
  public:
    struct Wait {
        milliseconds duration;
        WaitEnd end;
    };

    reminder::Wait as_wait() {
        return [this](velmora::state::WakeSignal& signal, milliseconds duration,
                      std::stop_token stop) {
            if (signal.wait_for(milliseconds(0))) return record(duration, WaitEnd::Signal);
            std::stop_callback on_stop(stop, [this] {
                std::lock_guard inner(mutex_);
                release_ = WaitEnd::Stop;
                changed_.notify_all();
            });
            std::unique_lock lock(mutex_);
            blocked_ = duration;
            changed_.notify_all();
            changed_.wait(lock, [this] { return release_.has_value(); });
            WaitEnd end = *release_;
            release_.reset();
            blocked_.reset();
            waits_.push_back({duration, end});
            changed_.notify_all();
            return end;
        };
    }

    // Waits until the loop is blocked in a wait; its duration.
    std::optional<milliseconds> blocked() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, test_support::kEventDeadline,
                               [this] { return blocked_.has_value(); }))
            return std::nullopt;
        return blocked_;
    }
    // Ends the blocked wait as if its timer ran out, and waits until the
    // loop has taken that answer.
    void time_out() {
        std::unique_lock lock(mutex_);
        const std::size_t before = waits_.size();
        release_ = WaitEnd::Timeout;
        changed_.notify_all();
        changed_.wait_for(lock, test_support::kEventDeadline,
                          [&] { return waits_.size() > before; });
    }
    std::vector<Wait> ended() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    WaitEnd record(milliseconds duration, WaitEnd end) {
        std::lock_guard lock(mutex_);
        waits_.push_back({duration, end});
        return end;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<milliseconds> blocked_;
    std::optional<WaitEnd> release_;
    std::vector<Wait> waits_;
};

class ReminderLoop : public ReminderTest {
  protected:
    void SetUp() override {
        ReminderTest::SetUp();
        vl_core::log::set_level(vl_core::log::Level::Debug);
    }
    void start() {
        loop_ = std::jthread([this](std::stop_token stop) {
            reminder::run_scheduler(app(), stop, waits_.as_wait());
        });
    }
    void TearDown() override {
        if (loop_.joinable()) {
            loop_.request_stop();
            loop_.join();
        }
        vl_core::log::set_level(vl_core::log::Level::Info);
        ReminderTest::TearDown();
    }

    ScriptedWaits waits_;
    std::jthread loop_;
};

TEST_F(ReminderLoop, StartUpTickFiresWhatIsPastThenSleepsUntilTheNextInstant) {
    test_support::LogCapture log;
    task({.title = "过期", .due_date = "2025-03-10 09:00", .remind_before_minutes = 0});
    task({.title = "稍后", .snooze_until = "2025-03-10 12:00:10"});
    start();
    EXPECT_EQ(waits_.blocked(), milliseconds(10'000));
    EXPECT_EQ(desktop_->notification_titles(), std::vector<std::string>{"待办提醒：过期"});
    EXPECT_TRUE(log.contains("[reminder] 调度器已启动（事件驱动模式）"));
    EXPECT_TRUE(log.contains("[reminder] 下次提醒 2025-03-10 12:00:10 (in 10s)"));

    // The timer runs out at the instant.
    set_now("2025-03-10 12:00:10");
    waits_.time_out();
    EXPECT_TRUE(test_support::wait_until([&] { return desktop_->notifications().size() == 2; }));
    EXPECT_EQ(waits_.blocked(), milliseconds(300'000));
    EXPECT_TRUE(log.contains("[reminder] sleep 唤醒（10s）"));
}

TEST_F(ReminderLoop, WakeUpGivenDuringATickIsKeptAndTheLoopRecomputes) {
    test_support::LogCapture log;
    task({.title = "a", .snooze_until = "2025-03-10 11:00:00"});
    // While the start-up tick shows its reminder, a command creates a task
    // due in two minutes and wakes the scheduler.
    desktop_->on_notify([this] {
        desktop_->on_notify({});
        task({.title = "b", .snooze_until = "2025-03-10 12:02:00"});
        state_->reminder_wakeup.notify();
        state_->reminder_wakeup.notify();  // several wake-ups count as one
    });
    start();
    // The first wait ends at once on the kept permit; the second is the new
    // task's, and no permit is left over for it.
    EXPECT_EQ(waits_.blocked(), milliseconds(120'000));
    ASSERT_EQ(waits_.ended().size(), 1u);
    EXPECT_EQ(waits_.ended()[0].end, WaitEnd::Signal);
    EXPECT_EQ(waits_.ended()[0].duration, milliseconds(120'000));
    EXPECT_TRUE(log.contains("[reminder] notify 唤醒（任务变更）"));
    EXPECT_EQ(desktop_->notifications().size(), 1u);
}

TEST_F(ReminderLoop, TickThatCannotClearAPastReminderIsRetriedAtAPace) {
    test_support::LogCapture log;
    std::int64_t stuck = task({.title = "stuck", .snooze_until = "2025-03-10 11:00:00"});
    exec("CREATE TRIGGER refuse_mark BEFORE UPDATE OF reminded_at ON tasks WHEN NEW.id = " +
         std::to_string(stuck) + " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    start();
    EXPECT_EQ(waits_.blocked(), reminder::kRetryPause);
    waits_.time_out();
    EXPECT_EQ(waits_.blocked(), reminder::kRetryPause);

    // A row the due read cannot take fails every tick.
    exec("DROP TRIGGER refuse_mark");
    exec("UPDATE tasks SET priority = 'high'");
    waits_.time_out();
    EXPECT_EQ(waits_.blocked(), reminder::kRetryPause);
    EXPECT_TRUE(log.contains("[reminder] tick 失败: "));
    EXPECT_TRUE(desktop_->notifications().empty());
}

TEST_F(ReminderLoop, FailedStartUpTickIsLoggedAndTheLoopGoesOn) {
    test_support::LogCapture log;
    std::int64_t bad = task({.snooze_until = "2025-03-10 11:00:00"});
    exec("UPDATE tasks SET priority = 'high' WHERE id = ?1", bad);
    start();
    EXPECT_EQ(waits_.blocked(), reminder::kRetryPause);
    EXPECT_TRUE(log.contains("[reminder] 启动 tick 失败: "));
}

}  // namespace
}  // namespace reminder_test
