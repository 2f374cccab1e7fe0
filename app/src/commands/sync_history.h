// The snapshot backup's history rows under the sync commands' name, as the
// automatic push names them; the rows are services/sync_history.h.
#pragma once

#include "services/sync_history.h"

namespace velmora::commands::sync {

using services::sync::begin_history;
using services::sync::finish_history;
using services::sync::insert_history;
using services::sync::list_history;
using services::sync::record_history;
using services::sync::stats_json;
using services::sync::SyncHistoryItem;
using services::sync::update_history;

}  // namespace velmora::commands::sync
