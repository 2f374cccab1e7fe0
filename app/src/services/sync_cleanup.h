// Start-up removal of what cut-short snapshot downloads, uploads, imports and
// exports left: files named ".sync-tmp-..." in the data directory, the
// staging folder of imported assets, the partial copy of a database backup
// that an import was making ("app.db.bak-<ts>.tmp" and its "-journal"), and
// the partial package an export was writing beside its target, which the
// data directory's export record names.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace velmora::services::sync {

inline constexpr std::string_view kSyncTempPrefix = ".sync-tmp-";
inline constexpr std::string_view kImportAssetsStagingDir = ".sync-tmp-import-assets";

// An export of an earlier version built its package beside its target, as
// "<target>" + this, and renamed it onto the target; the archive writer wrote
// that file through a temporary "<target>.sync-tmp-partial.XXXXXX" of its
// own. What such an export left is still removed; an export now builds its
// package in the data directory (sync_package_writer.h).
inline constexpr std::string_view kExportPartialSuffix = ".sync-tmp-partial";
// The record of an export under way in the data directory: the path of its
// target, written (through the second name) before the partial package is
// and removed after it.
inline constexpr std::string_view kExportRecord = ".sync-tmp-export-target";
inline constexpr std::string_view kExportRecordTemp = ".sync-tmp-export-target.new";

// Removes what an export to `target` that was cut short left beside it: the
// partial package and the archive writer's temporary files of it (regular
// files only, each logged).
void remove_export_leftovers(const std::filesystem::path& target);

// Removes, from the top level of `data_dir` only, every regular file whose
// name begins with kSyncTempPrefix or is a partial database backup as
// above, and the entry named exactly kImportAssetsStagingDir (with
// everything below it). While the journal of an import that was cut short
// is there (it could not be finished yet), the staged files it may still
// need are left. The partial package of an export that its record names is
// removed beside its target, then the record. Returns the number of entries
// removed in the data directory; 0 when the folder cannot be listed. Every
// failure is logged and passed over.
std::size_t cleanup_orphan_temp_files(const std::filesystem::path& data_dir);

// "app.db.bak-" + a "%Y%m%d-%H%M%S" stamp + ".tmp" or ".tmp-journal": the
// copy of the live database that an import's backup makes before it renames
// it into place.
bool is_partial_database_backup(std::string_view name);

}  // namespace velmora::services::sync
