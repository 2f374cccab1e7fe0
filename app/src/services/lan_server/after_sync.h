// What the lease release runs after a phone session that wrote: the time of
// that session, then a background two-way sync of the relay backend, which
// carries the phone's changes from "lan-vault" into the database.
#pragma once

#include "services/sync_v1_scheduler.h"

namespace velmora::services::lan_server {

inline constexpr const char* kLastClientSyncKey = "lan_sync.last_client_sync";

// Records "lan_sync.last_client_sync" (local time) and, unless the relay
// backend is syncing already, starts its background sync. Without an
// application state, or without a relay backend id, it does nothing more.
void run_after_sync(const sync_v1_scheduler::SchedulerApp& app);

}  // namespace velmora::services::lan_server
