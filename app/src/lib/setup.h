// The set-up step the shell runs once on its main thread when the configured
// main window exists. It turns the built shell into the running program: it
// places and shows the main window, finishes a pending data-directory move,
// settles the data directory, takes the instance lock for good, opens (or
// recovers) the database, writes the discovery file, prepares the asset
// folders and native components, builds and registers AppState with the
// launch file, cleans up, merges same-day daily notes, starts the hand-over
// watcher, the shortcuts and tray, the eight background tasks and the
// database change watcher, and shows the window unless started minimised.
#pragma once

#include <string_view>

#include "error.h"

namespace velmora::shell {
class App;
}

namespace velmora::lib {

// `lock_name_prefix` is put in front of the instance lock's file name (empty
// in release builds). An error ends the start (the shell reports it as a
// fatal error). A database that cannot be used ends the process with status
// 1 after the user was told; the step then returns without error and the
// shell ends at once with that status.
Result<void> setup(shell::App& app, std::string_view lock_name_prefix);

// Test builds only (the WebDriver test program): called on the main thread
// at the end of a successful set-up step when set. Null in the program.
extern void (*extra_setup)(shell::App& app);

// Calls the main window back to the front (window_memory::glue's
// show_main_window); `reason` says why. From any thread: the window is
// touched on the main thread.
void show_main_window(shell::App& app, std::string_view reason);

}  // namespace velmora::lib
