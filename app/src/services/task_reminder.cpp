#include "services/task_reminder.h"

#include "services/task_wait.h"
#include "vl_core/log.h"

namespace velmora::services::task_reminder {

using task_wait::WaitEnd;

void run_scheduler(const state::StateRegistry& states, std::stop_token stop) {
    vl_core::log::info(kLogTarget, "[reminder] 调度器已启动（事件驱动模式）");
    auto st = task_wait::app_state(states);
    if (!st) return;
    while (true) {
        switch (task_wait::wait_signal(st->reminder_wakeup, kFallbackPoll, stop)) {
            case WaitEnd::Stop:
                return;
            case WaitEnd::Signal:
                vl_core::log::debug(kLogTarget, "[reminder] notify 唤醒（任务变更）");
                break;
            case WaitEnd::Timeout:
                vl_core::log::debug(kLogTarget, "[reminder] sleep 唤醒（{}s）",
                                    kFallbackPoll.count());
                break;
        }
    }
}

}  // namespace velmora::services::task_reminder
