// The per-backend sync scheduler: the long-lived task that looks at the sync
// backends every 60 seconds and starts a two-way sync of each backend that is
// due. The backends and their sync runs are not part of this build: the task
// announces itself and keeps its 60-second rhythm, and its passes find
// nothing to run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "database/sync_v1_backends.h"
#include "services/sync_v1/backend.h"
#include "state/registry.h"

namespace velmora::services::sync_v1_scheduler {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_v1_scheduler";
inline constexpr std::chrono::seconds kTickInterval{60};

// The task; returns only on a stop request.
void run_scheduler(const state::StateRegistry& states, std::stop_token stop = {});

// The outcome of a run in the backend's row: "{operation} 失败: {failure}",
// or cleared after a success. A failed write is only logged.
void record_run_result(database::DbHandle& db, std::int64_t backend_id, std::string_view operation,
                       const std::optional<std::string>& failure);

// Stores the desktop addresses the LAN transport found anew during the run
// as the row's "hosts" (the configuration as loaded at the start of the run,
// secrets sealed again). Nothing for the other transports.
void persist_lan_hosts(database::DbHandle& db, const database::sync_v1::SyncBackend& row,
                       sync_v1::Backend& backend);

}  // namespace velmora::services::sync_v1_scheduler
