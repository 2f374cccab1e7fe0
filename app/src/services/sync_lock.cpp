/*
 * Hands out one process-wide mutex as a guard that unlocks on destruction.
 */
#include "services/sync_lock.h"

namespace velmora::services::sync {

std::unique_lock<std::mutex> hold_snapshot_lock() {
    static std::mutex snapshot_mutex;
    return std::unique_lock<std::mutex>(snapshot_mutex);
}

}  // namespace velmora::services::sync
