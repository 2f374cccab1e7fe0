// Process-wide values of the main window's event handling and the monitor
// list texts kept in the window memory and written to its log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "window_memory/records.h"

namespace velmora::commands::window {

// Set once at start-up to the moment the start-up geometry settles
// (util::now_millis() + 2000); window events before it come from the program's own
// start-up moves and resizes.
inline std::atomic<std::uint64_t> WINDOW_EVENT_TIMESTAMP{0};

// Per monitor "{name}@{x},{y},{w}x{h}" ("?" without a name), sorted in byte
// order and joined with "|": the text the memory compares to notice a change
// of the connected monitors.
std::string describe_monitors(const std::vector<window_memory::MonitorKey>& monitors);

// Per monitor, in the given order, "[主]" when it equals `primary` in all of
// name, position and size, then its monitor text; joined with ", ".
std::string describe_monitors_marked(const std::vector<window_memory::MonitorKey>& monitors,
                                     const std::optional<window_memory::MonitorKey>& primary);

}  // namespace velmora::commands::window
