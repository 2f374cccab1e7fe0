#include "services/push_scheduler.h"

#include "services/task_wait.h"
#include "vl_core/log.h"

namespace velmora::services::push::scheduler {

using task_wait::WaitEnd;

void run_push_scheduler(const state::StateRegistry& states, std::stop_token stop) {
    vl_core::log::info(kLogTarget, "[push] 调度器已启动（事件驱动模式）");
    auto st = task_wait::app_state(states);
    if (!st) return;
    while (true) {
        switch (task_wait::wait_signal(st->push_wakeup, kFallbackPoll, stop)) {
            case WaitEnd::Stop:
                return;
            case WaitEnd::Signal:
                vl_core::log::debug(kLogTarget, "[push] notify 唤醒（推送变更）");
                break;
            case WaitEnd::Timeout:
                vl_core::log::debug(kLogTarget, "[push] sleep 唤醒（{}s）", kFallbackPoll.count());
                break;
        }
    }
}

}  // namespace velmora::services::push::scheduler
