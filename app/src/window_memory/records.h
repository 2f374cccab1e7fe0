// The records of the main window's memory: one saved placement per
// combination of monitors, kept in window-memory.json in the configuration
// folder. The older single-placement files (.window-monitor.json,
// main-window-placement.json) hold one Placement. All positions and sizes are
// physical pixels.
//
// Reading is strict: every field is required, no field may appear twice, the
// numbers must fit their types, and the text must be one JSON value with
// nothing but white space after it. A file that fails any of this counts as
// absent, never as half-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::window_memory {

// A monitor as remembered. Comparing with == asks for equal keys: all five
// fields, two absent names counting as equal.
struct MonitorKey {
    std::optional<std::string> name;
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;

    bool operator==(const MonitorKey&) const = default;
};

// Where the window stood: its outer top-left corner relative to the
// monitor's, its outer size, and whether it was maximised (the other fields
// then hold where it returns to when restored).
struct Placement {
    MonitorKey monitor;
    std::int32_t rel_x = 0, rel_y = 0;
    std::uint32_t w = 0, h = 0;
    bool maximized = false;

    bool operator==(const Placement&) const = default;

    // One Placement object; the error says what is wrong.
    static std::expected<Placement, std::string> deserialize(std::string_view text);
};

struct Slot {
    Placement placement;
    std::uint64_t used = 0;  // the memory's clock when this slot was last stored

    bool operator==(const Slot&) const = default;
};

// The memory keeps at most this many layouts; the least recently stored goes.
inline constexpr std::size_t kMaxLayouts = 16;

struct Memory {
    std::map<std::string, Slot> layouts;  // by combination key, in byte order
    std::uint64_t clock = 0;

    bool operator==(const Memory&) const = default;

    // A Memory object {"layouts", "clock"} (other keys are ignored), or the
    // two values as a two-element array in that order.
    static std::expected<Memory, std::string> deserialize(std::string_view text);

    // Compact JSON: {"layouts":{...},"clock":n}, the fields of each record in
    // their fixed order.
    std::string serialize() const;

    // Stores `placement` under `key` with a new clock value, replacing an
    // earlier slot; then drops the least recently stored layout (the first
    // in key order among equals) while more than kMaxLayouts are kept.
    void remember(const std::string& key, const Placement& placement);
};

}  // namespace velmora::window_memory
