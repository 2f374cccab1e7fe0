// The set-up step's data-directory migration: a move of the data that the
// user asked for in the UI is finished at the next start, before the data
// directory is resolved, behind a splash window that shows its progress.
#pragma once

#include <filesystem>

namespace velmora::shell {
class App;
}

namespace velmora::services::data_dir {

// Runs a pending or interrupted migration behind the splash window
// "migration-splash"; the work runs on a worker while the window keeps
// drawing. Never fails the start.
void run_startup_migration(shell::App& app, const std::filesystem::path& default_dir);

}  // namespace velmora::services::data_dir
