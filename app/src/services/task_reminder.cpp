/*
 * Runs the reminder loop over the shared AppState: run_scheduler ticks once at start, then
 * alternates between next_sleep, which works out the wait, and fire_due_reminders, which is the
 * tick. A tick first moves overdue repeating tasks forward, then reads the due tasks, marks each
 * in the database and shows the ones it could mark. Window, notifier and event sink are looked up
 * when needed and may be absent, in which case the tick goes on with what is left. The helpers
 * take no connection lock of their own, because the database calls they make do so.
 */
#include "services/task_reminder.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "database/app_config.h"
#include "database/task_reminders.h"
#include "state/app_state.h"
#include "state/desktop_notifier.h"
#include "vl_core/log.h"

namespace velmora::services::task_reminder {

namespace log = vl_core::log;
namespace db_tasks = database::tasks;
using std::chrono::milliseconds;

namespace {

constexpr const char* kMainWindowLabel = "main";

// A sleep as the log shows it: "300s", "1.5s", "250ms".
std::string compact_duration(milliseconds duration) {
    const auto ms = duration.count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    // Three decimals, then the trailing zeros go: 1500 gives "1.500" and ends as "1.5". The
    // trimming stops before the point because whole seconds have returned above, so one decimal is
    // not zero.
    std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
    while (text.back() == '0') text.pop_back();
    return text + "s";
}

// Null without a registry or a registered shell, so callers test the result before they use it.
std::shared_ptr<state::WindowShell> window_shell(const ReminderApp& app) {
    return app.states ? app.states->try_get<state::WindowShell>() : nullptr;
}

// task_wait::app_state also gives null when the AppState has no database, so callers may
// dereference db after testing this one pointer.
std::shared_ptr<state::AppState> app_state(const ReminderApp& app) {
    return app.states ? task_wait::app_state(*app.states) : nullptr;
}

// Without a notifier this does nothing, and the window or event part of the reminder still
// follows.
void show_notification(const ReminderApp& app, const db_tasks::Task& task) {
    auto notifier = app.states ? app.states->try_get<state::DesktopNotifier>() : nullptr;
    if (notifier) notifier->notify(notification_title(task), notification_body(task));
}

// The window is called back before the event goes out. A failed emit is logged and not repeated,
// since the task is already marked reminded by then.
void alert_and_emit(const ReminderApp& app, const db_tasks::Task& task) {
    alert_main_window(app);
    if (auto sent = emit_reminder_event(app, task); !sent)
        log::warn(kLogTarget, "[reminder] emit 事件失败: {}", sent.error().display());
}

// The urgent window of the task: raised when it is open, else built; the
// main window and the event when it cannot be built.
void open_urgent_window(const ReminderApp& app, const db_tasks::Task& task) {
    auto shell = window_shell(app);
    const std::string label = urgent_window_label(task.id);
    std::optional<std::string> refusal;
    // refusal stays empty as long as one of the steps works, and otherwise carries the reason into
    // the fallback below. The true result of set_always_on_top doubles as the test for an open
    // window, so a second window with the same label is not requested.
    if (!shell) {
        refusal = "没有窗口服务";
    } else if (shell->set_always_on_top(label, true)) {
        shell->bring_to_front(label);
    } else if (auto created = shell->create_window(urgent_window_options(task.id)); !created) {
        refusal = created.error();
    }
    if (!refusal) {
        log::info(kLogTarget, "[reminder] 紧急任务 {} 已打开全屏窗口", task.id);
        return;
    }
    const std::string error = fmt::format("紧急提醒窗口创建失败: {}", *refusal);
    log::warn(kLogTarget, "[reminder] 紧急窗口创建失败，回退主窗 Modal: {}", error);
    alert_and_emit(app, task);
}

// Moves every repeating task whose next reminder has passed to the latest
// such occurrence, counting the occurrences passed over.
void roll_overdue_series(database::DbHandle& db, std::string_view all_day,
                         const tasks::DateTime& now) {
    auto listed = list_recurring_reminder_tasks(db);
    if (!listed) {
        log::warn(kLogTarget, "[reminder] 滚动未处理的循环任务失败: {}", listed.error().display());
        return;
    }
    for (const db_tasks::Task& task : *listed) {
        // The same three conditions as in next_recurring_reminder_at. They also guard the
        // dereferences of due_date and remind_before_minutes below.
        if (task.repeat_kind == "none" || !task.remind_before_minutes || !task.due_date) continue;
        auto due = tasks::split_due(*task.due_date);
        if (!due) continue;
        // The walk keeps the last occurrence whose reminder has passed. With a daily task due
        // 2024-05-01 09:00, offset 0 and now 2024-05-04 10:00, it accepts the 2nd, 3rd and 4th and
        // stops at the 5th, so base is 2024-05-04 and count has grown by 3.
        tasks::Date base = due->date;
        std::int32_t count = task.repeat_done_count;
        bool moved = false;
        bool readable = true;
        // Each step moves the date forward within the calendar's range, so
        // the walk ends at the latest at its last day.
        while (auto next = tasks::next_occurrence(task, base, count)) {
            auto instant =
                tasks::reminder_time(*next, due->time_part, all_day, *task.remind_before_minutes);
            // An instant that cannot be computed drops the whole walk, so the row stays as it was
            // even if earlier steps had moved base.
            if (!instant) {
                readable = false;
                break;
            }
            // A reminder that falls exactly on now counts as passed.
            if (*instant > now) break;
            base = *next;
            count = tasks::count_up(count);
            moved = true;
        }
        // When the very next occurrence is still ahead nothing is written, which keeps reminded_at
        // and the snooze of the task as they are.
        if (!readable || !moved) continue;
        const std::string next_due = tasks::join_due(base, due->time_part);
        log::info(kLogTarget, "[reminder] 循环任务 {} 未处理，滚到 {}", task.id, next_due);
        // A due text is always passed here, so this takes the rolling branch and does not complete
        // the task. That branch clears reminded_at, which makes the occurrence pending again for
        // the due query later in the same tick.
        if (auto rolled = tasks::complete_or_roll_occurrence(db, task.id, next_due, count); !rolled)
            log::warn(kLogTarget, "[reminder] 滚动循环任务 {} 失败: {}", task.id,
                      rolled.error().display());
    }
}

}  // namespace

// ---- what a reminder shows ---------------------------------------------------------

std::string notification_title(const db_tasks::Task& task) {
    return fmt::format("待办提醒：{}", task.title);
}

std::string notification_body(const db_tasks::Task& task) {
    if (task.description) return *task.description;
    if (task.due_date) return fmt::format("截止 {}", *task.due_date);
    return {};
}

// The label is both the key for finding an open window and the name given to a new one, so a task
// has one urgent window at a time. Changing the format here changes both uses together.
std::string urgent_window_label(std::int64_t task_id) {
    return fmt::format("emergency-{}", task_id);
}

state::WebviewWindowOptions urgent_window_options(std::int64_t task_id) {
    state::WebviewWindowOptions options;
    options.label = urgent_window_label(task_id);
    options.url = fmt::format("index.html#/emergency-reminder/{}", task_id);
    options.title = "紧急待办提醒";
    options.width = 560;
    options.height = 380;
    options.min_width = 420;
    options.min_height = 300;
    options.center = true;
    options.resizable = true;
    options.decorations = false;
    options.always_on_top = true;
    options.skip_taskbar = false;
    options.focus = true;
    options.visible = true;
    return options;
}

// ---- the wake computation ------------------------------------------------------------

Result<std::optional<std::string>> peek_next_due_at(database::DbHandle& db,
                                                    std::string_view all_day_time) {
    return database::task_reminders::next_due_at(db, all_day_time);
}

Result<std::vector<db_tasks::Task>> list_recurring_reminder_tasks(database::DbHandle& db) {
    return database::task_reminders::recurring_reminder_tasks(db);
}

// Steps once from the stored due date, not from the present, so the result may lie in the past. A
// daily task due "2024-05-01 09:00" with an offset of 30 gives 2024-05-02 08:30.
std::optional<tasks::DateTime> next_recurring_reminder_at(const db_tasks::Task& task,
                                                          std::string_view all_day_time) {
    if (task.repeat_kind == "none" || !task.remind_before_minutes || !task.due_date)
        return std::nullopt;
    auto due = tasks::split_due(*task.due_date);
    if (!due) return std::nullopt;
    auto next = tasks::next_occurrence(task, due->date, task.repeat_done_count);
    if (!next) return std::nullopt;
    return tasks::reminder_time(*next, due->time_part, all_day_time, *task.remind_before_minutes);
}

milliseconds next_sleep(const ReminderApp& app) {
    auto st = app_state(app);
    if (!st) return kLongestSleep;
    database::DbHandle& db = *st->db;
    const std::string all_day = database::app_config::all_day_reminder_time(db);

    auto peeked = peek_next_due_at(db, all_day);
    if (!peeked) {
        log::warn(kLogTarget, "[reminder] peek_next_due_at 失败: {}, 退化为 5min 轮询",
                  peeked.error().display());
        return kLongestSleep;
    }
    std::optional<tasks::DateTime> next;
    // The outer value is the Result, the inner one the optional text: no text means no pending
    // reminder, which is not an error.
    if (*peeked) {
        next = tasks::parse_date_time(**peeked);
        if (!next) {
            log::warn(kLogTarget, "[reminder] 无法解析下次提醒时刻: {}, 退化为 5min 轮询",
                      **peeked);
            return kLongestSleep;
        }
    }

    // A failure here is logged without returning, so the sleep still follows the pending instant
    // found above.
    if (auto recurring = list_recurring_reminder_tasks(db); !recurring) {
        log::warn(kLogTarget, "[reminder] list_recurring_reminder_tasks 失败: {}",
                  recurring.error().display());
    } else {
        for (const db_tasks::Task& task : *recurring) {
            // A task that has not been reminded yet still waits for its current occurrence, which
            // the peeked instant stands for. Its next occurrence matters once reminded_at is set.
            if (!task.reminded_at) continue;
            auto at = next_recurring_reminder_at(task, all_day);
            if (at && (!next || *at < *next)) next = at;
        }
    }
    if (!next) return kLongestSleep;

    const tasks::PreciseTime now = app.clock->now_precise();
    // The instants are whole seconds, so the milliseconds already gone in the current second are
    // taken off. From 09:00:00.250 to 09:00:10 this gives 10000 - 250 = 9750; without it the wake
    // would come 250 ms late.
    const std::int64_t delta_ms =
        tasks::seconds_between(now.at, *next) * 1000 - static_cast<std::int64_t>(now.millisecond);
    // An instant already reached gives zero, which run_scheduler raises to kRetryPause.
    if (delta_ms <= 0) return milliseconds(0);
    // A distant instant is approached in slices of at most kLongestSleep, and each slice reads the
    // clock anew, so a changed system time is noticed within that span.
    const milliseconds sleep = std::min(milliseconds(delta_ms), kLongestSleep);
    log::debug(kLogTarget, "[reminder] 下次提醒 {} (in {})", tasks::format_date_time(*next),
               compact_duration(sleep));
    return sleep;
}

// ---- the tick ------------------------------------------------------------------------

Result<void> fire_due_reminders(const ReminderApp& app) {
    auto st = app_state(app);
    if (!st) return fail(AppError::custom("应用状态尚未就绪"));
    database::DbHandle& db = *st->db;
    const std::string all_day = database::app_config::all_day_reminder_time(db);
    // One reading of the clock serves the rolling, the query and the mark, so all three agree on
    // what is due.
    const tasks::DateTime now = app.clock->now();
    const std::string now_text = tasks::format_date_time(now);

    // Rolling comes before the query, so that a series left alone for days reminds once for its
    // latest passed occurrence and not for an outdated one.
    roll_overdue_series(db, all_day, now);

    auto due = TRY(database::task_reminders::due_reminder_tasks(db, all_day, now_text));
    if (!due.empty()) log::info(kLogTarget, "[reminder] 命中 {} 条待提醒任务", due.size());
    for (const db_tasks::Task& task : due) {
        // The mark is written before anything is shown. A task that cannot be marked is skipped
        // and stays pending for a later tick; showing it first would repeat the reminder on every
        // retry.
        auto marked = database::task_reminders::mark_reminded(db, task.id, now_text);
        if (!marked) {
            log::warn(kLogTarget, "[reminder] 更新任务 {} 提醒状态失败: {}", task.id,
                      marked.error().display());
            continue;
        }
        // Completed, abandoned, deleted or reminded by someone else since
        // the read: its reminder is no longer pending.
        if (!*marked) {
            log::debug(kLogTarget, "[reminder] 任务 {} 已不再待提醒，跳过", task.id);
            continue;
        }
        show_notification(app, task);
        // Priority 0 is the urgent level and gets its own window. Other values go through the main
        // window.
        if (task.priority != 0) {
            alert_and_emit(app, task);
        } else {
            open_urgent_window(app, task);
        }
    }
    return {};
}

void alert_main_window(const ReminderApp& app) {
    auto shell = window_shell(app);
    if (!shell) return;
    shell->show_main_window(kMainWindowReason);
    shell->request_user_attention(kMainWindowLabel, state::UserAttention::Critical);
}

// The missing sink is the one failure reported. What happens to the event after emit is not known
// here.
Result<void> emit_reminder_event(const ReminderApp& app, const db_tasks::Task& task) {
    if (!app.events) return fail(AppError::custom("没有可接收事件的窗口"));
    app.events->emit(kReminderEvent, db_tasks::to_json(task));
    return {};
}

// ---- the task --------------------------------------------------------------------------

void run_scheduler(const ReminderApp& app, std::stop_token stop, Wait wait) {
    // An empty Wait selects the real one. The lambda is needed because wait_signal is a template
    // and cannot be stored in a std::function by name alone.
    if (!wait) {
        wait = [](state::WakeSignal& signal, milliseconds duration, std::stop_token token) {
            return task_wait::wait_signal(signal, duration, token);
        };
    }
    log::info(kLogTarget, "[reminder] 调度器已启动（事件驱动模式）");
    // Held for the whole run, so the reference to reminder_wakeup given to wait stays valid. Each
    // next_sleep and tick looks the state up again for itself.
    auto st = app_state(app);
    if (!st) return;
    bool failed = false;
    // Handles reminders that came due before the loop started, without waiting for a first sleep
    // to end.
    if (auto ticked = fire_due_reminders(app); !ticked) {
        log::warn(kLogTarget, "[reminder] 启动 tick 失败: {}", ticked.error().display());
        failed = true;
    }
    while (!stop.stop_requested()) {
        milliseconds sleep = next_sleep(app);
        // Raises the sleep to at least kRetryPause after a failure or when the instant has passed:
        // 0 or 2000 ms become 5000, while 60000 stays. Without this a reminder that cannot be
        // marked would spin the loop. A short sleep after a good tick is left alone, so it wakes
        // on time.
        if (failed || sleep.count() == 0) sleep = std::max(sleep, kRetryPause);
        switch (wait(st->reminder_wakeup, sleep, stop)) {
            case task_wait::WaitEnd::Stop:
                return;
            // A signal ends the retry pause early as well, and the tick below then runs at once.
            case task_wait::WaitEnd::Signal:
                log::debug(kLogTarget, "[reminder] notify 唤醒（任务变更）");
                break;
            case task_wait::WaitEnd::Timeout:
                log::debug(kLogTarget, "[reminder] sleep 唤醒（{}）", compact_duration(sleep));
                break;
        }
        // Cleared before each tick, so a single success ends the retry pace.
        failed = false;
        if (auto ticked = fire_due_reminders(app); !ticked) {
            log::warn(kLogTarget, "[reminder] tick 失败: {}", ticked.error().display());
            failed = true;
        }
    }
}

}  // namespace velmora::services::task_reminder
