/*
 * Follows up a finished phone session by storing its time and then handing the relay backend to
 * the scheduler, with a return at the first thing that is absent.
 */
#include "services/lan_server/after_sync.h"

#include "database/app_config.h"
#include "services/lan_server/server.h"
#include "services/lan_sync.h"
#include "services/task_wait.h"
#include "vl_core/log.h"

namespace velmora::services::lan_server {

void run_after_sync(const sync_v1_scheduler::SchedulerApp& app) {
    if (app.states == nullptr) return;
    auto state = task_wait::app_state(*app.states);
    if (!state) return;
    std::string now = sync_v1_scheduler::Clock::system().now_local();
    // A failure to store the time is logged and goes no further; the sync below does not depend on
    // it.
    if (auto stored = database::app_config::set_value(*state->db, kLastClientSyncKey, now); !stored)
        vl_core::log::warn(kLanSyncLogTarget, "[lan-sync] 记录手机同步时间失败: {}",
                           stored.error().display());
    auto id = lan_sync::read_backend_id(*state->db);
    if (!id) return;
    // A backend already in flight gets no second run from here.
    if (sync_v1_scheduler::is_syncing(state->sync_in_flight, *id)) return;
    vl_core::log::info(kLanSyncLogTarget, "[lan-sync] 手机同步完成，合并到本机（同步源 #{}）", *id);
    sync_v1_scheduler::spawn_background_sync(app, *id);
}

}  // namespace velmora::services::lan_server
