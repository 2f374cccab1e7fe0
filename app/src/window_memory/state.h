// The window memory's shared state: one per process, registered with the
// shell by the start-up placement and used from then on by the main window's
// event handler, the delayed save and the call-back of the window. All fields
// are guarded by `mutex`; it is held only to read or write them, never across
// a call into the shell, a sleep or file I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "window_memory/records.h"

namespace velmora::window_memory {

struct WindowMemoryState {
    using Clock = std::chrono::steady_clock;

    std::mutex mutex;

    // The label of the window it serves ("main").
    std::string label;
    // window-memory.json; none without a configuration folder (nothing is saved then).
    std::optional<std::filesystem::path> memory_path;
    // The configured minimum (logical width, height) of the main window.
    std::optional<std::pair<double, double>> min_size;
    // Receives every "[winpos]" text after it was logged; empty: none.
    std::function<void(const std::string&)> log_listener;
    // The monitor list text last seen (commands::window::describe_monitors).
    std::optional<std::string> last_topology;
    std::optional<Clock::time_point> minimized_at;
    std::optional<Clock::time_point> topology_changed_at;
    Memory memory;
    // Raised by every change of `memory` that is to be saved; a delayed save
    // writes only while its generation is still the current one.
    std::uint64_t generation = 0;
    // Delayed saves started and not yet over (written, failed or given up):
    // none means no write of the memory file is still to come.
    std::uint32_t pending_saves = 0;
    std::int32_t pending_settles = 0;
    // The minimised flag as last seen.
    bool was_minimized = false;
};

}  // namespace velmora::window_memory
