// The per-backend sync scheduler: the long-lived task that looks at the sync
// backends every 60 seconds and starts a two-way sync of each backend that is
// due. The backends and their sync runs are not part of this build: the task
// announces itself and keeps its 60-second rhythm, and its passes find
// nothing to run.
#pragma once

#include <chrono>
#include <stop_token>

#include "state/registry.h"

namespace velmora::services::sync_v1_scheduler {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_v1_scheduler";
inline constexpr std::chrono::seconds kTickInterval{60};

// The task; returns only on a stop request.
void run_scheduler(const state::StateRegistry& states, std::stop_token stop = {});

}  // namespace velmora::services::sync_v1_scheduler
