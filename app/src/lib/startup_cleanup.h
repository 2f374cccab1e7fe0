// The set-up step's clean-up of temporary sync files left in the data
// directory by a snapshot run that was cut short.
#pragma once

#include <cstddef>
#include <filesystem>

namespace velmora::lib {

// services::sync::cleanup_orphan_temp_files on the data directory, with the
// start-up line when something was removed. Returns the number removed.
std::size_t cleanup_sync_temp_files(const std::filesystem::path& data_dir);

}  // namespace velmora::lib
