// A wake-up signal for a sleeping scheduler: notify() cuts the current or the
// next wait short. Several notifications before a wait count as one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::state {

class WakeSignal {
  public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        cv_.notify_all();
    }

    // Waits until notified or the timeout passes; true when woken by notify().
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        bool woken = cv_.wait_for(lock, timeout, [&] { return pending_; });
        pending_ = false;
        return woken;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
};

}  // namespace velmora::state
