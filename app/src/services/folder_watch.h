// The watched import folder: the long-lived task that scans the folder of the
// setting "folder_watch_dir" at a fixed interval while "folder_watch_enabled"
// is "1" and imports what it finds. The import is not part of this build:
// the task reads its settings at each pass and imports nothing.
#pragma once

#include <chrono>
#include <stop_token>

#include "state/registry.h"

namespace velmora::services::folder_watch {

inline constexpr const char* kLogTarget = "velmora_lib::services::folder_watch";
inline constexpr std::chrono::seconds kScanInterval{60};

// The task; returns only on a stop request.
void run_scheduler(const state::StateRegistry& states, std::stop_token stop = {});

}  // namespace velmora::services::folder_watch
