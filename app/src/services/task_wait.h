// Waits of the long-lived background tasks: a timer, optionally cut short by
// the task's wake-up signal, and always by a stop request (the program never
// asks a task to stop; tests do).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "state/app_state.h"
#include "state/registry.h"
#include "state/wake_signal.h"

namespace velmora::services::task_wait {

enum class WaitEnd { Signal, Timeout, Stop };

// Waits up to `timeout` for `signal`; a stop request also ends the wait.
template <class Rep, class Period>
WaitEnd wait_signal(state::WakeSignal& signal, std::chrono::duration<Rep, Period> timeout,
                    std::stop_token stop) {
    if (stop.stop_requested()) return WaitEnd::Stop;
    std::stop_callback on_stop(stop, [&signal] { signal.notify(); });
    bool woken = signal.wait_for(timeout);
    if (stop.stop_requested()) return WaitEnd::Stop;
    return woken ? WaitEnd::Signal : WaitEnd::Timeout;
}

// Waits for `signal` without a time limit (or until a stop request).
inline WaitEnd wait_signal_forever(state::WakeSignal& signal, std::stop_token stop) {
    while (true) {
        WaitEnd end = wait_signal(signal, std::chrono::hours(24), stop);
        if (end != WaitEnd::Timeout) return end;
    }
}

// Sleeps `duration`; false when a stop request ended the sleep.
template <class Rep, class Period>
bool sleep_for(std::chrono::duration<Rep, Period> duration, std::stop_token stop) {
    state::WakeSignal never;
    return wait_signal(never, duration, stop) != WaitEnd::Stop;
}

// The registered AppState, or null before the set-up step registered it.
inline std::shared_ptr<state::AppState> app_state(const state::StateRegistry& states) {
    auto st = states.try_get<state::AppState>();
    if (!st || !st->db) return nullptr;
    return st;
}

}  // namespace velmora::services::task_wait
