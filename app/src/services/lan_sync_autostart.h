// The start-up task of LAN sync: starts the LAN sync server when the user
// left it switched on ("lan_sync.enabled" is "1").
#pragma once

#include "services/sync_v1_scheduler.h"

namespace velmora {

// Runs once and returns; a failed start is logged, not retried.
void autostart_lan_sync(const services::sync_v1_scheduler::SchedulerApp& app);

}  // namespace velmora
