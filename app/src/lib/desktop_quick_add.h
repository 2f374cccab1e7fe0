// The small quick-add window ("快速记一笔") that a global shortcut and the tray
// open and close.
#pragma once

#include "error.h"
#include "shell/app.h"

namespace velmora::services::popout_window {

inline constexpr const char* kQuickAddLabel = "quick-add";

// Hides the quick-add window when it is visible, else brings it forward;
// creates it when there is none. Fails only when it cannot be created.
// Main thread.
Result<void> toggle_quick_add(shell::App& app);

}  // namespace velmora::services::popout_window
