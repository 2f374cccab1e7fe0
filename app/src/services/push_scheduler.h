// The AI push-job scheduler: the long-lived task that sleeps until the
// earliest next run of the enabled push jobs or its wake-up signal
// (AppState.push_wakeup), polling every 5 minutes when that time cannot be
// read. Running push jobs is not part of this build: the task waits on its
// signal with the 5-minute fallback and runs no job.
#pragma once

#include <chrono>
#include <stop_token>

#include "state/registry.h"

namespace velmora::services::push::scheduler {

inline constexpr const char* kLogTarget = "velmora_lib::services::push::scheduler";
inline constexpr std::chrono::seconds kFallbackPoll{300};

// The task; returns only on a stop request.
void run_push_scheduler(const state::StateRegistry& states, std::stop_token stop = {});

}  // namespace velmora::services::push::scheduler
