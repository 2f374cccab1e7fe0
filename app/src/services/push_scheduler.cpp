#include "services/push_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "database/app_config.h"
#include "services/push/run.h"
#include "services/push/schedule.h"
#include "state/runtime.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"

namespace velmora::services::push::scheduler {

namespace log = vl_core::log;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

std::shared_ptr<state::AppState> app_state(const PushApp& app) {
    return app.states ? task_wait::app_state(*app.states) : nullptr;
}

// A stored instant exactly as the program writes it, "YYYY-MM-DD HH:MM:SS".
std::optional<tasks::DateTime> parse_stored_instant(std::string_view text) {
    if (text.size() != 19) return std::nullopt;
    return tasks::parse_date_time(text);
}

std::string waited_text(nanoseconds waited) {
    return fmt::format("{}ms", std::chrono::duration_cast<milliseconds>(waited).count());
}

}  // namespace

nanoseconds next_wait(const PushApp& app) {
    auto st = app_state(app);
    if (!st) return kFallbackPoll;
    auto earliest = database::push::peek_next_push_run_at(*st->db);
    if (!earliest) {
        if (earliest.error().kind() != ErrorKind::Database) {
            log::warn(kLogTarget, "[push] peek_next_push_run_at 失败: {}, 退化为 5min 轮询",
                      earliest.error().display());
        }
        return kFallbackPoll;
    }
    if (!*earliest) return kFallbackPoll;
    auto at = parse_stored_instant(**earliest);
    if (!at) {
        log::warn(kLogTarget, "[push] 无法解析下次运行时刻: {}, 退化为 5min 轮询", **earliest);
        return kFallbackPoll;
    }
    const tasks::PreciseTime now = app.clock->now_precise();
    const std::int64_t ms = tasks::seconds_between(now.at, *at) * 1000 - now.millisecond;
    if (ms <= 0) return nanoseconds::zero();
    return std::min<nanoseconds>(milliseconds(ms), kFallbackPoll);
}

bool delivery_enabled(database::DbHandle& db) {
    auto stored = database::app_config::get_value(db, "enabled_views");
    if (!stored || !*stored) return true;
    auto views = vl_core::read_json_input(**stored);
    if (!views || !views->is_array()) return true;
    bool has_push = false;
    for (const auto& view : *views) {
        if (!view.is_string()) return true;
        if (view.get_ref<const std::string&>() == "push") has_push = true;
    }
    return has_push;
}

std::size_t run_due_push_jobs(const PushApp& app, const Spawn& spawn) {
    auto st = app_state(app);
    if (!st) return 0;
    auto due = database::push::list_due_push_jobs(*st->db);
    if (!due) {
        log::warn(kLogTarget, "[push] list_due_push_jobs 失败: {}", due.error().display());
        return 0;
    }
    if (due->empty()) return 0;
    const bool deliver = delivery_enabled(*st->db);
    if (deliver)
        log::info(kLogTarget, "[push] 命中 {} 条到点推送", due->size());
    else
        log::info(kLogTarget, "[push] 模块已关闭，静默推进 {} 条（不投递）", due->size());

    const tasks::DateTime now = app.clock->now();
    const std::string run_at = tasks::format_date_time(now);
    std::size_t advanced = 0;
    for (database::push::PushJob& job : *due) {
        auto next = schedule_calc::next_run_at(job.schedule_time, job.repeat_kind,
                                               job.repeat_weekdays, now);
        if (auto moved = database::push::advance_push_job(*st->db, job.id, run_at, next); !moved) {
            log::warn(kLogTarget, "[push] 推进推送 #{} 调度字段失败: {}", job.id,
                      moved.error().display());
            continue;
        }
        ++advanced;
        if (!deliver) continue;
        spawn([app, job = std::move(job)] { run_due_job_task(app, job); });
    }
    return advanced;
}

void run_due_job_task(const PushApp& app, const database::push::PushJob& job) {
    auto st = app_state(app);
    if (!st) return;
    run_push_job(app, *st->db, job);
}

void run_push_scheduler(const PushApp& app, std::stop_token stop, Wait wait) {
    if (!wait) {
        wait = [](state::WakeSignal& signal, nanoseconds duration, std::stop_token token) {
            return task_wait::wait_signal(signal, duration, token);
        };
    }
    log::info(kLogTarget, "[push] 调度器已启动（事件驱动模式）");
    auto st = app_state(app);
    if (!st) return;
    // The workers of the runs, made with the first run: a program whose jobs
    // never fall due keeps no idle threads for them. On a stop request its
    // destructor waits for the runs already started.
    std::optional<state::Runtime> runs;
    const Spawn spawn = [&runs](std::function<void()> task) {
        if (!runs) runs.emplace(kRunWorkers);
        runs->spawn(std::move(task));
    };

    run_due_push_jobs(app, spawn);
    bool came_up_empty = false;
    while (!stop.stop_requested()) {
        const nanoseconds computed = next_wait(app);
        nanoseconds duration = computed;
        if (came_up_empty && computed == nanoseconds::zero()) duration = kNothingDuePause;
        switch (wait(st->push_wakeup, duration, stop)) {
            case task_wait::WaitEnd::Stop:
                return;
            case task_wait::WaitEnd::Signal:
                log::debug(kLogTarget, "[push] notify 唤醒（推送变更）");
                break;
            case task_wait::WaitEnd::Timeout:
                log::debug(kLogTarget, "[push] sleep 唤醒（{}）", waited_text(duration));
                break;
        }
        came_up_empty = run_due_push_jobs(app, spawn) == 0 && computed == nanoseconds::zero();
    }
}

void run_push_scheduler(const state::StateRegistry& states, std::stop_token stop) {
    run_push_scheduler(push_app(&states), stop);
}

}  // namespace velmora::services::push::scheduler
