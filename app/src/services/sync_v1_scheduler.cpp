// The scheduler task, its passes over the backends, the failure back-off and
// the automatic two-way sync that the background syncs share.
#include "services/sync_v1_scheduler.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <limits>
#include <thread>

#include "database/sync_v1_backends.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/push.h"
#include "services/task_wait.h"
#include "services/tasks.h"
#include "util/local_time.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1_scheduler {

namespace db_sync = database::sync_v1;
namespace chr = std::chrono;

namespace {

// Ends each back-off a little early, so a tick that lands just short of the full time is not
// refused and put off by another whole tick. After one failure the wait is 55 s, which is below
// the 60 s tick.
constexpr chr::seconds kBackoffMargin{5};

// The time left of the backend's back-off, or none when it may sync.
std::optional<chr::steady_clock::duration> backoff_left(const SchedulerApp& app, std::int64_t id,
                                                        chr::seconds interval) {
    // When the table cannot be locked, the backend counts as having no back-off and is tried.
    auto table = app.failures->lock();
    if (!table) return std::nullopt;
    auto entry = (*table)->find(id);
    if (entry == (*table)->end()) return std::nullopt;
    // With an interval of 300 s and a count of 3, backoff_for gives 240 - 5 = 235 s; if the last
    // failure was 100 s ago, 135 s are left. The time comes from the monotonic clock, so setting
    // the wall clock neither shortens nor stretches the wait.
    auto left = backoff_for(entry->second.count, interval) -
                (app.clock->monotonic_now() - entry->second.last_failure);
    if (left <= chr::steady_clock::duration::zero()) return std::nullopt;
    return left;
}

// Drops the whole entry instead of lowering the count, so the next failure starts again at 1 with
// the shortest back-off.
void forget_failures(FailureTable& table, std::int64_t id) {
    if (auto entries = table.lock()) (*entries)->erase(id);
}

}  // namespace

// ---- failure table -------------------------------------------------------------

FailureTable& failure_counts() {
    // Built on first use and kept until the process ends. SchedulerApp points here by default, so
    // scheduler passes and background syncs add to the same counts unless another table is set.
    static FailureTable table;
    return table;
}

std::uint32_t record_failure(FailureTable& table, std::int64_t backend_id,
                             chr::steady_clock::time_point now) {
    auto entries = table.lock();
    // 0 means that nothing was counted; a recorded failure returns at least 1.
    if (!entries) return 0;
    // A backend not seen before gets a fresh entry with count 0 here, so its first failure returns
    // 1.
    FailureEntry& entry = (**entries)[backend_id];
    // Stops at the maximum, because wrapping round to 0 would bring a long-failing backend back to
    // the shortest wait.
    if (entry.count < std::numeric_limits<std::uint32_t>::max()) ++entry.count;
    entry.last_failure = now;
    return entry.count;
}

std::uint32_t record_failure(std::int64_t backend_id) {
    return record_failure(failure_counts(), backend_id, chr::steady_clock::now());
}

chr::seconds backoff_for(std::uint32_t failures, chr::seconds interval) {
    // The test for 0 keeps the unsigned subtraction from wrapping to a huge value. The cap of 16
    // bounds the shift: 60 s << 16 is 3,932,160 s, about 45 days.
    const std::uint32_t k = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
    const chr::seconds doubled{60LL << k};
    // For an interval of 300 s, failures 1 to 5 give 55, 115, 235, 295 and 295 s. The result stays
    // positive for intervals from effective_interval, which are 300 s or more.
    return std::min(interval, doubled) - kBackoffMargin;
}

// ---- due check -------------------------------------------------------------------

chr::seconds effective_interval(std::int64_t sync_interval_min) {
    // Beyond about a million years the product would overflow; such an
    // interval is as good as never.
    constexpr std::int64_t kMaxMinutes = std::numeric_limits<std::int64_t>::max() / 120;
    // Zero, negative and very small settings are raised to 5 minutes, so the result is at least
    // 300 s.
    const std::int64_t minutes = std::clamp<std::int64_t>(sync_interval_min, 5, kMaxMinutes);
    return chr::seconds{minutes * 60};
}

bool is_due(const std::optional<std::string>& last_push_ts, const std::string& now_local,
            chr::seconds interval) {
    if (!last_push_ts || last_push_ts->empty()) return true;
    // Both sides are local wall-clock texts, compared on the calendar
    // without a time zone.
    auto last = tasks::parse_date_time(*last_push_ts);
    if (!last) return true;
    auto now = tasks::parse_date_time(now_local);
    if (!now) return true;
    // With a last push at 10:00:00 and an interval of 300 s, 10:04:59 is not yet due and 10:05:00
    // is.
    return chr::seconds{tasks::seconds_between(*last, *now)} >= interval;
}

// ---- the clock and the routines --------------------------------------------------

const Clock& Clock::system() {
    // SchedulerApp keeps a plain pointer to this object, so it has to be static and outlive every
    // user.
    static const Clock clock{[] { return util::now_local_string(); },
                             [] { return chr::steady_clock::now(); },
                             [](chr::milliseconds duration, std::stop_token stop) {
                                 return task_wait::sleep_for(duration, stop);
                             }};
    return clock;
}

Routines Routines::program() {
    return Routines{sync_v1::pull::pull, sync_v1::push::push};
}

// ---- the task and its passes -------------------------------------------------------

void run_scheduler(const SchedulerApp& app, std::stop_token stop) {
    vl_core::log::info(kLogTarget, "[sync-v1-scheduler] 启动");
    // The sleep comes first, so the first pass starts 60 s after the task does, and a long pass
    // delays the next one by its own length. A stop request is noticed here and not during a pass,
    // since tick does not receive the token.
    while (app.clock->sleep(kTickInterval, stop)) {
        auto pass = tick(app);
        // A failed pass is logged and the loop goes on, which makes the next tick the retry.
        if (!pass)
            vl_core::log::warn(kLogTarget, "[sync-v1-scheduler] tick 异常: {}", pass.error());
    }
}

std::expected<void, std::string> tick(const SchedulerApp& app) {
    // Looked up afresh on each pass, so a scheduler started before the state is ready picks it up
    // on a later tick.
    auto st = task_wait::app_state(*app.states);
    if (!st) return std::unexpected(std::string("应用状态尚未就绪"));
    auto backends = db_sync::list_backends(*st->db);
    if (!backends) return std::unexpected(backends.error().display());
    // Read once and used for all backends of the pass. One that falls due while an earlier backend
    // is syncing waits for the next pass.
    const std::string now = app.clock->now_local();
    for (const auto& backend : *backends) {
        if (!backend.enabled || !backend.auto_sync) continue;
        const chr::seconds interval = effective_interval(backend.sync_interval_min);
        if (!is_due(backend.last_push_ts, now, interval)) continue;
        // Needed besides is_due, which looks at the last push time alone: a backend whose sync
        // fails without a new push time would be due again at every tick.
        if (auto left = backoff_left(app, backend.id, interval)) {
            vl_core::log::debug(kLogTarget,
                                "[sync-v1-scheduler] backend #{} 处于失败退避期，约 {} 秒后再试",
                                backend.id, chr::duration_cast<chr::seconds>(*left).count());
            continue;
        }
        vl_core::log::info(kLogTarget, "[sync-v1-scheduler] backend #{} ({}) 到期，开始双向同步",
                           backend.id, backend.name);
        // Blocks until this backend is done, so a slow one holds up those after it. The outcome is
        // not returned, and a failed sync does not end the pass.
        auto_sync_backend(app, backend.id);
    }
    return {};
}

// ---- the automatic two-way sync ------------------------------------------------------

void auto_sync_backend(const SchedulerApp& app, std::int64_t backend_id) {
    // Background syncs come here without going through tick, so the state is checked again.
    // Returning at this point counts no failure and sends no event.
    auto st = app.states ? task_wait::app_state(*app.states) : nullptr;
    if (!st || app.app == nullptr) {
        vl_core::log::warn(kLogTarget, "[sync-v1-scheduler] backend #{} 无法同步：应用状态尚未就绪",
                           backend_id);
        return;
    }
    // Held until the function returns, so it covers pull and push together and no other guarded
    // run of this backend can slip in between them.
    auto guard = try_begin_sync(in_flight_set(st), backend_id);
    // Being busy is not a failure: the table stays as it is and no event goes out.
    if (!guard) {
        vl_core::log::info(kLogTarget,
                           "[sync-v1-scheduler] backend #{} 已在同步中，跳过本次（等下个周期）",
                           backend_id);
        return;
    }
    const sync_v1::RunEnv env{*app.app, *st, app.events};
    // Takes the time when the failure is counted and not when the sync began, so a long run that
    // fails still gets its full back-off.
    auto count_failure = [&] {
        return record_failure(*app.failures, backend_id, app.clock->monotonic_now());
    };

    // run_task turns an exception into an error value, so a run that throws takes the same path
    // below as one that returns an error: counted, logged and reported.
    auto pulled = run_task<sync_v1::SyncPullResult>("pull task panic: ", [&] {
        // The false is allow_mass_delete. Only guarded_pull lets its caller choose that value; the
        // automatic sync keeps it off.
        return sync_v1::run_pull(env, backend_id, false, app.routines.pull);
    });
    if (!pulled) {
        const std::uint32_t n = count_failure();
        vl_core::log::warn(kLogTarget,
                           "[sync-v1-scheduler] backend #{} pull "
                           "失败（连续第 {} 次，自动重试将逐次拉长间隔）: {}（跳过 push）",
                           backend_id, n, pulled.error());
        // A failed pull has no result to read a count from, hence the 0.
        emit_auto_triggered(app.events, backend_id, false,
                            fmt::format("pull 失败: {}", pulled.error()), 0);
        return;
    }
    vl_core::log::info(kLogTarget,
                       "[sync-v1-scheduler] backend #{} pull 完成: 下载 {} / 删本地 {} / 冲突 {}",
                       backend_id, pulled->downloaded, pulled->deleted_local, pulled->conflicts);
    // Kept from the pull because both events sent after the push report it.
    const std::uint64_t encrypted_skipped = pulled->encrypted_skipped;

    auto pushed = run_task<sync_v1::SyncPushResult>(
        "push task panic: ", [&] { return sync_v1::run_push(env, backend_id, app.routines.push); });
    // A push whose manifest step failed left the store behind: a failure
    // for the back-off too, so a busy server is not asked again every minute.
    std::optional<std::string> push_failure;
    // Merges two kinds of failure: a push that returned an error, and one that finished but
    // carries a manifest_error. Entries in pushed->errors are neither; they show up in the log as
    // a number, and the sync still counts as successful.
    if (!pushed) {
        push_failure = pushed.error();
    } else if (pushed->manifest_error) {
        push_failure = pushed->manifest_error;
    }
    if (push_failure) {
        const std::uint32_t n = count_failure();
        vl_core::log::warn(kLogTarget,
                           "[sync-v1-scheduler] backend #{} push 失败（连续第 {} 次）: {}",
                           backend_id, n, *push_failure);
        emit_auto_triggered(app.events, backend_id, false,
                            fmt::format("push 失败: {}", *push_failure), encrypted_skipped);
        return;
    }
    vl_core::log::info(kLogTarget,
                       "[sync-v1-scheduler] backend #{} 双向同步完成: 上传 {} / 跳过 {} / 错误 {}",
                       backend_id, pushed->uploaded, pushed->skipped, pushed->errors.size());
    // Reached only when both halves succeeded. A good pull followed by a failed push therefore
    // keeps the earlier count and adds to it.
    forget_failures(*app.failures, backend_id);
    emit_auto_triggered(app.events, backend_id, true, std::nullopt, encrypted_skipped);
}

void spawn_background_sync(const SchedulerApp& app, std::int64_t backend_id) {
    // The thread is detached, so app is captured by copy and the caller's object may go away. The
    // copy still holds plain pointers, and what they point to must outlive the sync.
    std::thread([app, backend_id] {
        // Linux allows at most 15 characters in a thread name; a longer one is refused.
        pthread_setname_np(pthread_self(), "sync-v1-bg");
        // An exception that leaves a thread's function ends the whole process through
        // std::terminate, so everything is caught here.
        try {
            auto_sync_backend(app, backend_id);
        } catch (const std::exception& e) {
            vl_core::log::error(kLogTarget, "[sync-v1-scheduler] backend #{} 后台同步异常终止: {}",
                                backend_id, e.what());
        } catch (...) {
            vl_core::log::error(kLogTarget, "[sync-v1-scheduler] backend #{} 后台同步异常终止",
                                backend_id);
        }
    }).detach();
}

void emit_auto_triggered(state::EventSink* events, std::int64_t backend_id, bool ok,
                         const std::optional<std::string>& error, std::uint64_t encrypted_skipped) {
    if (events == nullptr) return;
    nlohmann::ordered_json payload;
    payload["backendId"] = backend_id;
    payload["ok"] = ok;
    // Writes an explicit null on success, so the key is present in every event.
    payload["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    payload["encryptedSkipped"] = encrypted_skipped;
    // An exception from a listener would otherwise pass through auto_sync_backend and tick and end
    // the scheduler loop, as neither of them catches it.
    try {
        events->emit(kAutoTriggeredEvent, payload);
    } catch (...) {
        // The UI misses one notice; the sync itself is done.
    }
}

}  // namespace velmora::services::sync_v1_scheduler
