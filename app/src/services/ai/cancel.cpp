// The cancel flag of services/ai/cancel.h.
#include "services/ai/cancel.h"

namespace velmora::services::ai {

void CancelSignal::cancel() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    // Under the lock: unsubscribe() waits for a wake-up that is running, so
    // its owner may free what the wake-up touches right after.
    for (auto& [id, wake] : wakes_) wake();
    cv_.notify_all();
}

bool CancelSignal::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void CancelSignal::wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return cancelled_; });
}

std::uint64_t CancelSignal::subscribe(std::function<void()> wake) const {
    std::lock_guard lock(mutex_);
    if (cancelled_) wake();
    std::uint64_t id = next_id_++;
    wakes_.emplace(id, std::move(wake));
    return id;
}

void CancelSignal::unsubscribe(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    wakes_.erase(id);
}

}  // namespace velmora::services::ai
