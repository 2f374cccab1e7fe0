// Permit hand-over of the FIFO semaphore.
#include "services/sync_v1/fifo_semaphore.h"

namespace velmora::services::sync_v1 {

void FifoSemaphore::enqueue(Waiter waiter) {
    bool granted;
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && (available_ == 0 || !waiters_.empty())) {
            waiters_.push_back(std::move(waiter));
            return;
        }
        granted = !closed_;
        if (granted) --available_;
    }
    waiter(granted);
}

void FifoSemaphore::release() {
    Waiter next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        // The permit passes straight to the first waiter, so a newcomer
        // cannot take it in between.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next(true);
}

void FifoSemaphore::close() {
    std::deque<Waiter> refused;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        refused.swap(waiters_);
    }
    for (auto& waiter : refused) waiter(false);
}

}  // namespace velmora::services::sync_v1
