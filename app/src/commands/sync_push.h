// The snapshot push guard under the sync commands' name, as the snapshot
// writer and the automatic push name it; the guard is
// services/sync_push_guard.h.
#pragma once

#include "services/sync_push_guard.h"

namespace velmora::commands::sync {

using services::sync::check_push_safety;
using services::sync::kLastPushNotesKey;
using services::sync::last_pushed_count;
using services::sync::live_note_count;
using services::sync::parse_stored_count;

}  // namespace velmora::commands::sync
