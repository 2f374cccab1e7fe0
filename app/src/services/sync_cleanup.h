// Start-up removal of what cut-short snapshot downloads, uploads and imports
// left in the data directory: files named ".sync-tmp-...", the staging
// folder of imported assets and the partial copy of a database backup that
// an import was making ("app.db.bak-<ts>.tmp" and its "-journal").
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace velmora::services::sync {

inline constexpr std::string_view kSyncTempPrefix = ".sync-tmp-";
inline constexpr std::string_view kImportAssetsStagingDir = ".sync-tmp-import-assets";

// Removes, from the top level of `data_dir` only, every regular file whose
// name begins with kSyncTempPrefix or is a partial database backup as
// above, and the entry named exactly kImportAssetsStagingDir (with
// everything below it). While the journal of an import that was cut short
// is there (it could not be finished yet), the staged files it may still
// need are left. Returns the number of
// entries removed; 0 when the folder cannot be listed. Every failure is
// logged and passed over.
std::size_t cleanup_orphan_temp_files(const std::filesystem::path& data_dir);

// "app.db.bak-" + a "%Y%m%d-%H%M%S" stamp + ".tmp" or ".tmp-journal": the
// copy of the live database that an import's backup makes before it renames
// it into place.
bool is_partial_database_backup(std::string_view name);

}  // namespace velmora::services::sync
