// The in-flight guard of the sync scheduler module and the guarded runs of
// the pull and push commands: one sync of a backend at a time, whoever
// starts it.
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "services/sync_v1_scheduler.h"

namespace velmora::services::sync_v1_scheduler {

std::shared_ptr<InFlightSet> in_flight_set(const std::shared_ptr<state::AppState>& state) {
    return std::shared_ptr<InFlightSet>(state, &state->sync_in_flight);
}

InFlightGuard& InFlightGuard::operator=(InFlightGuard&& other) noexcept {
    if (this != &other) {
        release();
        set_ = std::move(other.set_);
        backend_id_ = other.backend_id_;
    }
    return *this;
}

InFlightGuard::~InFlightGuard() {
    release();
}

void InFlightGuard::release() {
    if (!set_) return;
    // The set's lock is only poisoned by a holder that threw inside it, and
    // nothing does; should it happen, the id stays and the backend reads as
    // busy rather than running two syncs at once.
    if (auto ids = set_->lock()) (*ids)->erase(backend_id_);
    set_.reset();
}

std::optional<InFlightGuard> try_begin_sync(std::shared_ptr<InFlightSet> set,
                                            std::int64_t backend_id) {
    {
        auto ids = set->lock();
        if (!ids || !(*ids)->insert(backend_id).second) return std::nullopt;
    }
    return InFlightGuard(std::move(set), backend_id);
}

bool is_syncing(InFlightSet& set, std::int64_t backend_id) {
    auto ids = set.lock();
    return !ids || (*ids)->contains(backend_id);
}

namespace {

// The run under the guard; an exception out of it is the run's abnormal end.
template <class R, class Run>
sync_v1::RunResult<R> run_guarded(std::shared_ptr<InFlightSet> set, std::int64_t backend_id,
                                  std::string_view abnormal_prefix, Run&& run) {
    auto guard = try_begin_sync(std::move(set), backend_id);
    if (!guard) return std::unexpected(std::string(kBusyText));
    return run_task<R>(abnormal_prefix, std::forward<Run>(run));
}

}  // namespace

sync_v1::RunResult<sync_v1::SyncPullResult> guarded_pull(const sync_v1::RunEnv& env,
                                                         std::shared_ptr<InFlightSet> set,
                                                         std::int64_t backend_id,
                                                         bool allow_mass_delete,
                                                         const sync_v1::PullRoutine& routine) {
    return run_guarded<sync_v1::SyncPullResult>(
        std::move(set), backend_id, "拉取任务异常终止: ", [&] {
            return sync_v1::run_pull(env, backend_id, allow_mass_delete, routine);
        });
}

sync_v1::RunResult<sync_v1::SyncPushResult> guarded_push(const sync_v1::RunEnv& env,
                                                         std::shared_ptr<InFlightSet> set,
                                                         std::int64_t backend_id,
                                                         const sync_v1::PushRoutine& routine) {
    return run_guarded<sync_v1::SyncPushResult>(
        std::move(set), backend_id,
        "推送任务异常终止: ", [&] { return sync_v1::run_push(env, backend_id, routine); });
}

}  // namespace velmora::services::sync_v1_scheduler
