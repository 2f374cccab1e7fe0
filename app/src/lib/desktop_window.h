// The main window's event handling: the window memory kept up to date with
// the monitors, minimising and moves, resizes and scale changes passed to
// the size logic, and the close handshake with the UI (a close request is
// held back and announced as "app:close-requested"; the UI answers
// "app:close-ack" and ends the program itself; a watchdog ends it with code
// 0 when no answer came 5 s after the latest request). Also the monitor list
// texts kept in the window memory and written to its log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/window.h"
#include "window_memory/records.h"

namespace velmora::commands::window {

// Milliseconds since the epoch (util::now_millis()) before which resizes
// come from the program's own moves and resizes (start-up, scale changes,
// resets) and are kept out of the logical-size baseline.
inline std::atomic<std::uint64_t> resize_suppressed_until{0};

// The close handshake: every close request of the main window raises the
// generation and clears the acknowledgement; "app:close-ack" sets it. The
// listener for it is registered once.
inline std::atomic<std::uint64_t> close_generation{0};
inline std::atomic<bool> close_acked{false};
inline std::atomic<bool> close_ack_listening{false};
inline constexpr std::chrono::seconds kCloseWatchdogDelay{5};

// The handler of every window's events; only the window labelled "main" is
// handled. Main thread.
void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event);

// Per monitor "{name}@{x},{y},{w}x{h}" ("?" without a name), sorted in byte
// order and joined with "|": the text the memory compares to notice a change
// of the connected monitors.
std::string describe_monitors(const std::vector<window_memory::MonitorKey>& monitors);

// Per monitor, in the given order, "[主]" when it equals `primary` in all of
// name, position and size, then its monitor text; joined with ", ".
std::string describe_monitors_marked(const std::vector<window_memory::MonitorKey>& monitors,
                                     const std::optional<window_memory::MonitorKey>& primary);

}  // namespace velmora::commands::window
