// Start-up removal of what cut-short snapshot downloads, uploads and imports
// left in the data directory: files named ".sync-tmp-..." and the staging
// folder of imported assets.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace velmora::services::sync {

inline constexpr std::string_view kSyncTempPrefix = ".sync-tmp-";
inline constexpr std::string_view kImportAssetsStagingDir = ".sync-tmp-import-assets";

// Removes, from the top level of `data_dir` only, every regular file whose
// name begins with kSyncTempPrefix and the entry named exactly
// kImportAssetsStagingDir (with everything below it). Returns the number of
// entries removed; 0 when the folder cannot be listed. Every failure is
// logged and passed over.
std::size_t cleanup_orphan_temp_files(const std::filesystem::path& data_dir);

}  // namespace velmora::services::sync
