// The task reminder scheduler: the long-lived task that sleeps until the
// earliest pending reminder instant (at most 5 minutes at a time) or until a
// task change wakes it (AppState.reminder_wakeup), then runs one tick. A tick
// rolls repeating tasks whose next reminder has already passed, then fires
// every due reminder: it marks the task reminded, shows a desktop
// notification, and either calls the main window back and sends
// "task:reminder" to the UI, or, for an urgent task, opens an always-on-top
// reminder window of its own.
//
// The desktop is reached through the shared states' WindowShell and
// DesktopNotifier and the events sink; the present comes from a Clock, and
// the loop's waits go through a replaceable wait, so tests run it on a fixed
// present with recording stand-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "database/tasks.h"
#include "error.h"
#include "services/task_wait.h"
#include "services/tasks.h"
#include "state/events.h"
#include "state/registry.h"
#include "state/wake_signal.h"
#include "state/window_shell.h"

namespace velmora::services::task_reminder {

inline constexpr const char* kLogTarget = "velmora_lib::services::task_reminder";
// The longest sleep, and the sleep when the next instant is unknown.
inline constexpr std::chrono::milliseconds kLongestSleep{300'000};
// The shortest wait after a failed tick or one that left the next instant in
// the past: a reminder that cannot be handled is tried again at this pace
// instead of at once, over and over.
inline constexpr std::chrono::milliseconds kRetryPause{5'000};
inline constexpr const char* kReminderEvent = "task:reminder";
inline constexpr const char* kMainWindowReason = "待办提醒";

// What the scheduler reaches of the running program.
struct ReminderApp {
    const state::StateRegistry* states = nullptr;  // AppState, WindowShell, DesktopNotifier
    state::EventSink* events = nullptr;            // to every window; none: emits fail
    const tasks::Clock* clock = &tasks::Clock::system();
};

// ---- what a reminder shows ---------------------------------------------------------

// "待办提醒：{title}".
std::string notification_title(const database::tasks::Task& task);
// The description when there is one (even empty), else "截止 {due}" when the
// task has a due date, else empty.
std::string notification_body(const database::tasks::Task& task);
// "emergency-{id}".
std::string urgent_window_label(std::int64_t task_id);
// The urgent reminder window of the task: its own page, 560 x 380 (at least
// 420 x 300), centred, resizable, undecorated, above other windows, in the
// task bar, focused and visible.
state::WebviewWindowOptions urgent_window_options(std::int64_t task_id);

// ---- the wake computation ------------------------------------------------------------

// The earliest pending reminder instant as SQLite writes it, none when no
// task has one. Takes the connection lock itself.
Result<std::optional<std::string>> peek_next_due_at(database::DbHandle& db,
                                                    std::string_view all_day_time);

// The open, live repeating tasks with a due date and an offset that are not
// snoozed, in no order. Takes the connection lock itself.
Result<std::vector<database::tasks::Task>> list_recurring_reminder_tasks(database::DbHandle& db);

// The reminder instant of the task's next occurrence; none for a task that
// does not repeat, has no offset, or whose due date does not read, and when
// the series has no next occurrence.
std::optional<tasks::DateTime> next_recurring_reminder_at(const database::tasks::Task& task,
                                                          std::string_view all_day_time);

// How long to sleep before the next tick: until the earliest pending instant
// or the next reminder of a repeating task that was reminded already, 0 when
// that is not later than now, at most (and when unknown) kLongestSleep.
std::chrono::milliseconds next_sleep(const ReminderApp& app);

// ---- the tick ------------------------------------------------------------------------

// One tick. Fails only when the due tasks cannot be read; every other
// failure inside is logged and the tick goes on.
Result<void> fire_due_reminders(const ReminderApp& app);

// Calls the main window back with the reason "待办提醒" and asks for the
// user's attention on it; failures are ignored.
void alert_main_window(const ReminderApp& app);

// Sends "task:reminder" with the task to every window.
Result<void> emit_reminder_event(const ReminderApp& app, const database::tasks::Task& task);

// ---- the task --------------------------------------------------------------------------

// One wait of the loop: up to `duration` for `signal`, or until a stop
// request. The program's is task_wait::wait_signal.
using Wait = std::function<task_wait::WaitEnd(
    state::WakeSignal& signal, std::chrono::milliseconds duration, std::stop_token stop)>;

// The task: a start-up tick, then sleep and tick for ever. Returns only on a
// stop request (the program never makes one; tests do), or at once when no
// AppState is registered.
void run_scheduler(const ReminderApp& app, std::stop_token stop = {}, Wait wait = {});

}  // namespace velmora::services::task_reminder
