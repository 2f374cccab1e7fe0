// A sleep that a stop request cuts short, for the long-lived watcher loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace velmora::util {

// Sleeps for `duration` or until a stop is requested; false when stopped.
template <class Rep, class Period>
bool sleep_unless_stopped(std::chrono::duration<Rep, Period> duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace velmora::util
