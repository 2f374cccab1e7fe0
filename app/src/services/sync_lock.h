// The one lock of the snapshot backup in the process. The package builds,
// downloads and imports use fixed temporary names in the data directory, and
// an import replaces the live data: push (command, scheduler, tray), export,
// pull and import each hold this lock from their first temporary file to
// their last removal (pull and import: the whole hot swap), so a second run
// waits for the first.
#pragma once

#include <mutex>

namespace velmora::services::sync {

// Waits for the lock and holds it until the guard is dropped.
[[nodiscard]] std::unique_lock<std::mutex> hold_snapshot_lock();

}  // namespace velmora::services::sync
