// The cancel flag of one AI generation: false at first, set once by the
// cancel command from another thread. A running request subscribes a wake-up
// so a transfer that waits on a silent service notices the flag at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace velmora::services::ai {

class CancelSignal {
  public:
    // Sets the flag and runs every subscribed wake-up; later calls do nothing.
    void cancel();
    bool cancelled() const;
    // Blocks until the flag is set (returns at once when it already is).
    void wait() const;

    // Runs `wake` on cancel (at once when already cancelled); the id undoes it.
    std::uint64_t subscribe(std::function<void()> wake) const;
    void unsubscribe(std::uint64_t id) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool cancelled_ = false;                                        // GUARDED_BY(mutex_)
    mutable std::uint64_t next_id_ = 1;                             // GUARDED_BY(mutex_)
    mutable std::map<std::uint64_t, std::function<void()>> wakes_;  // GUARDED_BY(mutex_)
};

}  // namespace velmora::services::ai
