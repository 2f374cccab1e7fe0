// The start-up steps that work on the desktop: the main window's geometry and
// first show (set-up step 1), the global shortcuts and the tray (step 19).
#pragma once

namespace velmora::shell {
class App;
}
namespace velmora::state {
struct AppState;
}

namespace velmora::lib {

// Step 1: default size for the monitor, the start-up size corrections, the
// placement from window memory, the event time stamp, the logical-size
// baseline, then show. Does nothing without a window labelled "main".
void prepare_main_window(shell::App& app);

// Step 19: the five global shortcuts from their settings, then the tray icon
// with its menu and listeners. Failures are logged; nothing here fails.
void register_shortcuts_and_tray(shell::App& app, state::AppState& state);

}  // namespace velmora::lib
