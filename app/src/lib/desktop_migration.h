// The set-up step's data-directory migration: a move of the data that the
// user asked for in the UI is finished at the next start, before the data
// directory is resolved, behind a splash window.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {
class App;
}

namespace velmora::services::data_dir {

inline constexpr std::string_view kMigrationMarker = "migration.json";

// The status of the marker "migration.json" in `default_dir` ("pending",
// "in_progress", "crashed" or "done"); none when there is no marker or it
// cannot be read as one.
std::optional<std::string> read_migration_status(const std::filesystem::path& default_dir);

// Runs a pending migration. Moving the data is not part of this build: a
// marker that asks for work is reported and left as it is, and no data are
// moved. Never fails the start.
void run_startup_migration(shell::App& app, const std::filesystem::path& default_dir);

}  // namespace velmora::services::data_dir
