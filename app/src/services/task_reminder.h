// The task reminder scheduler: the long-lived task that sleeps until the next
// due reminder or its wake-up signal (AppState.reminder_wakeup), polling every
// 5 minutes when it cannot compute the next time. Reminders themselves are
// not part of this build, so the next time is never known: the task waits on
// its signal with the 5-minute fallback and its passes fire nothing.
#pragma once

#include <chrono>
#include <stop_token>

#include "state/registry.h"

namespace velmora::services::task_reminder {

inline constexpr const char* kLogTarget = "velmora_lib::services::task_reminder";
inline constexpr std::chrono::seconds kFallbackPoll{300};

// The task; returns only on a stop request.
void run_scheduler(const state::StateRegistry& states, std::stop_token stop = {});

}  // namespace velmora::services::task_reminder
