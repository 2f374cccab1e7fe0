// The main window's placement at start-up: registers the window-memory
// state, loads window-memory.json (taking over the placement an older
// single-placement file left, when it lies on the primary monitor), and puts
// the still hidden main window at the placement saved for the monitors
// connected now. Nothing in it fails the start; whatever cannot be read or
// matched only means that less is restored.
#pragma once

#include "shell/app.h"
#include "shell/window.h"

namespace velmora::window_memory {

inline constexpr const char* kMemoryFile = "window-memory.json";
inline constexpr const char* kLegacyMonitorFile = ".window-monitor.json";
inline constexpr const char* kLegacyPlacementFile = "main-window-placement.json";

// Once per process, on the main thread, before the main window is shown.
void restore_main_window_at_startup(shell::App& app, shell::Window& main);

}  // namespace velmora::window_memory
