// The set-up steps that tidy what a snapshot run cut short left in the data
// directory: an import that had begun to replace the live data, before the
// database is opened, and the temporary sync files.
#pragma once

#include <cstddef>
#include <filesystem>

namespace velmora::lib {

// services::sync::recover_interrupted_import on the data directory: run
// before the database is opened, so that the start sees the old data or the
// imported data in full. Its failures are logged there and never stop the
// start.
void recover_snapshot_import(const std::filesystem::path& data_dir);

// services::sync::cleanup_orphan_temp_files on the data directory, with the
// start-up line when something was removed. Returns the number removed.
std::size_t cleanup_sync_temp_files(const std::filesystem::path& data_dir);

}  // namespace velmora::lib
