/*
 * Pushes snapshots on a repeating countdown and reports each push that gets past the app state
 * lookup as an event. The task first closes history rows left open, then loops: it reads the
 * schedule from the database, waits, and runs a push when the wait times out. Since the settings
 * are read again on each round, a reload signal only has to end the wait for new values to take
 * effect. The push run takes a source name, which picks the event and tags the log lines, so other
 * callers can share it.
 */
#include "services/sync_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "services/sync_history.h"
#include "services/sync_passwords.h"
#include "services/sync_push_guard.h"
#include "database/app_config.h"
#include "services/sync_package_writer.h"
#include "services/task_wait.h"
#include "state/app_state.h"
#include "vl_core/log.h"

namespace velmora::services::sync_scheduler {

namespace log = vl_core::log;
using task_wait::WaitEnd;

namespace {

// Folds a failed read into "not set", so callers handle one empty case and can't tell the two
// apart.
std::optional<std::string> setting(database::DbHandle& db, std::string_view key) {
    auto value = database::app_config::get_value(db, key);
    if (!value) return std::nullopt;
    return *value;
}

void emit(const SchedulerApp& app, std::string_view source, const nlohmann::ordered_json& payload) {
    if (!app.events) return;
    app.events->emit(source == kTraySource ? "sync:manual-push-result" : "sync:auto-triggered",
                     payload);
}

void emit_failure(const SchedulerApp& app, std::string_view source, std::string_view error) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["success"] = false;
    payload["error"] = error;
    emit(app, source, payload);
}

}  // namespace

// COALESCE keeps an error the row already has. A failed lock or statement goes back to the caller.
Result<std::int64_t> close_unfinished_history(database::DbHandle& db) {
    auto conn = TRY(database::lock_conn(db));
    return TRY(
        conn->execute("UPDATE sync_history SET finished_at = started_at, success = 0, "
                      "error = COALESCE(error, ?1) WHERE finished_at IS NULL",
                      kUnfinishedError));
}

Schedule read_schedule(database::DbHandle& db) {
    Schedule schedule;
    // The comparison is with an engaged optional, so a missing setting is unequal and leaves the
    // schedule off; "True" or "1" do too.
    schedule.enabled = setting(db, "sync.auto_enabled") == std::optional<std::string>("true");
    if (auto text = setting(db, "sync.auto_interval_min"))
        schedule.interval_min = services::sync::parse_stored_count(*text).value_or(30);
    return schedule;
}

std::chrono::minutes countdown(const Schedule& schedule) {
    // A hundred years: longer waits would overflow the timer's nanoseconds.
    constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 60;
    // The clamp runs on the unsigned value, before it becomes signed minutes, so a huge setting
    // cannot turn negative. 0 or 3 gives 5, 30 stays 30, and the cap of 52,560,000 minutes is
    // about 3.15e18 ns, below the 64-bit limit of about 9.22e18.
    return std::chrono::minutes(std::clamp<std::uint64_t>(schedule.interval_min, 5, kLongest));
}

// The checks come before the history row is begun, so a refused run leaves an event and a log line
// but no row.
void run_push(const SchedulerApp& app, std::string_view source) {
    namespace csync = services::sync;
    auto st = app.states ? task_wait::app_state(*app.states) : nullptr;
    if (!st) return;
    // This reference points into the app state, so st has to stay alive until the run ends.
    database::DbHandle& db = *st->db;
    const std::string url = setting(db, "sync.webdav_url").value_or("");
    const std::string user = setting(db, "sync.webdav_username").value_or("");
    // A failed settings read also ends up here, because it was turned into an empty string above.
    if (url.empty() || user.empty()) {
        constexpr std::string_view kMissing = "WebDAV URL 或用户名未配置";
        log::warn(kLogTarget, "[sync-scheduler/{}] {}, 跳过", source, kMissing);
        return emit_failure(app, source, kMissing);
    }
    // Two layers: the outer result fails when the password can't be read, the inner one is empty
    // when none is stored. Each has its own message.
    auto password = csync::load_webdav_password(db, user);
    if (!password) {
        std::string text = password.error().display();
        log::error(kLogTarget, "[sync-scheduler/{}] 读取密码失败: {}", source, text);
        return emit_failure(app, source, text);
    }
    if (!*password) {
        constexpr std::string_view kNoPassword = "未保存 WebDAV 密码";
        log::warn(kLogTarget, "[sync-scheduler/{}] {}, 跳过", source, kNoPassword);
        return emit_failure(app, source, kNoPassword);
    }
    if (auto refusal =
            csync::check_push_safety(csync::live_note_count(db), csync::last_pushed_count(db))) {
        std::string text = fmt::format(
            "{}，为防止覆盖云端备份已跳过推送；确需推送请到「设置 → 同步」手动操作", *refusal);
        log::warn(kLogTarget, "[sync-scheduler/{}] {}，已拒绝推送", source, text);
        return emit_failure(app, source, text);
    }
    // A stored backup password that no longer opens stops the run: the
    // package is never pushed in the clear instead.
    auto backup = csync::load_backup_password(db);
    if (!backup) {
        std::string text = backup.error().display();
        log::error(kLogTarget, "[sync-scheduler/{}] 读取密码失败: {}", source, text);
        return emit_failure(app, source, text);
    }
    // History is best effort: without a row the push still runs, and failed updates are ignored,
    // so the reported outcome is that of the push itself.
    auto row = csync::begin_history(db, "push");
    auto result = services::sync::push_snapshot(st->data_dir, db, services::sync::SyncScope::all(),
                                                app.app_version, {url, user, **password}, *backup);
    if (result) {
        log::info(kLogTarget, "[sync-scheduler/{}] 推送成功 (notes={}, assets_size={})", source,
                  result->stats.notes_count, result->stats.assets_size);
        if (row) {
            auto stats = csync::stats_json(result->stats);
            (void)csync::update_history(db, *row, true, std::nullopt,
                                        stats ? *stats : std::string("{}"));
        }
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        payload["success"] = true;
        payload["stats"] = services::sync::to_json(result->stats);
        return emit(app, source, payload);
    }
    std::string text = result.error().display();
    log::error(kLogTarget, "[sync-scheduler/{}] 推送失败: {}", source, text);
    if (row) (void)csync::update_history(db, *row, false, text, "{}");
    emit_failure(app, source, text);
}

void run_scheduler(const SchedulerApp& app, std::stop_token stop) {
    log::info(kLogTarget, "[sync-scheduler] 启动");
    auto st = app.states ? task_wait::app_state(*app.states) : nullptr;
    if (!st) return;  // started before AppState exists only by mistake: nothing to schedule
    // Done before the first countdown; a failure here is logged and does not keep the schedule
    // from running.
    auto closed = close_unfinished_history(*st->db);
    if (!closed) {
        log::warn(kLogTarget, "[sync-scheduler] 收尾未完成的同步历史失败: {}",
                  closed.error().display());
    } else if (*closed > 0) {
        log::info(kLogTarget, "[sync-scheduler] 已收尾 {} 条未完成的同步历史记录", *closed);
    }

    while (!stop.stop_requested()) {
        Schedule schedule = read_schedule(*st->db);
        if (!schedule.enabled) {
            log::debug(kLogTarget, "[sync-scheduler] 未启用，等待配置变更…");
            // There is no timeout while disabled. A signal leads back to the top, where the
            // settings are read again.
            if (task_wait::wait_signal_forever(st->legacy_sync_wakeup, stop) == WaitEnd::Stop)
                return;
            continue;
        }
        log::info(kLogTarget, "[sync-scheduler] 已启用，间隔 {} 分钟，下次触发倒计时中",
                  schedule.interval_min);
        // A signal drops the time already waited: the next round starts a full countdown with the
        // new settings.
        switch (app.wait(st->legacy_sync_wakeup, countdown(schedule), stop)) {
            case WaitEnd::Stop:
                return;
            case WaitEnd::Signal:
                log::info(kLogTarget, "[sync-scheduler] 收到重载信号");
                break;
            case WaitEnd::Timeout:
                // The push runs on this task and takes no stop token, so a stop request is noticed
                // after it returns. The next countdown also starts only then, and a failed push
                // waits for that one too.
                run_push(app, kSchedulerSource);
                break;
        }
    }
}

}  // namespace velmora::services::sync_scheduler
