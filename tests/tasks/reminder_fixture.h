// Reminder tests on a real database file with the program's command table:
// task rows written directly with every column the scheduler reads, a clock
// fixed at a chosen present, and a desktop that records what the scheduler
// shows (notifications, window requests, events) and can refuse a window.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recording_desktop.h"
#include "services/task_reminder.h"
#include "services/tasks.h"
#include "state/desktop_notifier.h"
#include "state/events.h"
#include "state/window_shell.h"
#include "state_fixture.h"

namespace reminder_test {

namespace svc = velmora::services::tasks;
namespace reminder = velmora::services::task_reminder;
using velmora::state::WebviewWindowOptions;

using test_support::RecordingDesktop;

// A task row; columns left unset keep the schema's defaults.
struct Row {
    std::string title = "task";
    std::optional<std::string> description = {};
    std::int64_t priority = 1;
    std::int64_t status = 0;
    std::int64_t is_deleted = 0;
    std::optional<std::string> due_date = {};
    std::optional<std::int64_t> remind_before_minutes = {};
    std::optional<std::string> reminded_at = {};
    std::optional<std::string> snooze_until = {};
    std::string repeat_kind = "none";
    std::int64_t repeat_interval = 1;
    std::optional<std::int64_t> repeat_count = {};
    std::int64_t repeat_done_count = 0;
};

class ReminderTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        invoker_.states().manage<velmora::state::WindowShell>(desktop_);
        invoker_.states().manage<velmora::state::DesktopNotifier>(desktop_);
        set_now("2025-03-10 12:00:00");
    }

    std::int64_t task(const Row& r) {
        return exec(
            "INSERT INTO tasks (title, description, priority, status, is_deleted, due_date, "
            "remind_before_minutes, reminded_at, snooze_until, repeat_kind, repeat_interval, "
            "repeat_count, repeat_done_count) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
            r.title, r.description, r.priority, r.status, r.is_deleted, r.due_date,
            r.remind_before_minutes, r.reminded_at, r.snooze_until, r.repeat_kind,
            r.repeat_interval, r.repeat_count, r.repeat_done_count);
    }

    std::optional<std::string> text(std::int64_t id, const std::string& column) {
        return value<std::optional<std::string>>("SELECT " + column + " FROM tasks WHERE id = ?1",
                                                 id);
    }
    std::int64_t number(std::int64_t id, const std::string& column) {
        return value<std::int64_t>("SELECT " + column + " FROM tasks WHERE id = ?1", id);
    }

    // The fixed present, "YYYY-MM-DD HH:MM:SS" and the milliseconds past it.
    void set_now(const std::string& at, int millisecond = 0) {
        auto parsed = svc::parse_date_time(at);
        ASSERT_TRUE(parsed) << at;
        std::lock_guard lock(now_mutex_);
        now_ = svc::PreciseTime{*parsed, millisecond};
    }

    reminder::ReminderApp app() {
        return reminder::ReminderApp{&invoker_.states(), desktop_.get(), &clock_};
    }

    void tick() {
        auto ticked = reminder::fire_due_reminders(app());
        ASSERT_TRUE(ticked) << ticked.error().display();
    }

    // Whether a wake-up is pending for the scheduler; takes it.
    bool woken() { return state_->reminder_wakeup.wait_for(std::chrono::milliseconds(0)); }

    std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();

  private:
    svc::PreciseTime read_now() {
        std::lock_guard lock(now_mutex_);
        return now_;
    }

    std::mutex now_mutex_;
    svc::PreciseTime now_;
    svc::Clock clock_{[this] { return read_now().at; }, [this] { return read_now(); }};
};

}  // namespace reminder_test
