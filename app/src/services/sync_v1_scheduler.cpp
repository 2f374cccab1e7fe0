#include "services/sync_v1_scheduler.h"

#include "services/task_wait.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1_scheduler {

void run_scheduler(const state::StateRegistry& /*states*/, std::stop_token stop) {
    vl_core::log::info(kLogTarget, "[sync-v1-scheduler] 启动");
    // Each pass would sync the due backends; with no sync backend code in
    // this build a pass has nothing to do.
    while (task_wait::sleep_for(kTickInterval, stop)) {
    }
}

}  // namespace velmora::services::sync_v1_scheduler
