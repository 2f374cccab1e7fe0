// The pure computations of the window memory: the key of a combination of
// monitors, recognising a saved monitor among the connected ones, and where
// and how big the window goes on it. Physical pixels throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "window_memory/records.h"

namespace velmora::window_memory::logic {

// A live monitor as a key (its name, position and whole size).
MonitorKey key_of(const shell::Monitor& monitor);

// Each monitor's size as "{w}x{h}", sorted in byte order, joined with "+";
// names and positions take no part. Empty for no monitors.
std::string combo_key(const std::vector<MonitorKey>& monitors);

// The same physical monitor: a (present) name equal to the other's with the
// same size, or the same position and size.
bool same_monitor(const MonitorKey& a, const MonitorKey& b);

// The live monitor a saved key stands for, in three passes over the live
// monitors in their order: same name and size; same position and size; same
// name. A monitor without a name never matches by name.
std::optional<MonitorKey> find_monitor(const MonitorKey& saved,
                                       const std::vector<MonitorKey>& live);

// (min(w, A.width), min(h, A.height)) where A is the work area of the first
// live monitor whose key equals `target`, or target's own size when none does.
std::pair<std::uint32_t, std::uint32_t> fit_size(const std::vector<shell::Monitor>& live,
                                                 const MonitorKey& target, std::uint32_t w,
                                                 std::uint32_t h);

// An offset r of a window of extent s on a monitor of extent m: 0 when the
// window does not fit (m - s <= 0), else r kept within [-16, m - s + 16], so
// the window hangs over an edge by at most 16 pixels.
std::int32_t clamp_offset(std::int32_t r, std::int32_t s, std::int32_t m);

// The outer top-left corner for a window of (w, h) at offset (rel_x, rel_y)
// on `target`, with each offset clamped against the monitor's full size.
std::pair<std::int32_t, std::int32_t> place_position(const MonitorKey& target, std::int32_t rel_x,
                                                     std::int32_t rel_y, std::uint32_t w,
                                                     std::uint32_t h);

}  // namespace velmora::window_memory::logic
