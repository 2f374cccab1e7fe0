// Restoring a snapshot package into the data directory of the running
// program (the caller has paused MCP over HTTP and released the live
// connection, commands/sync_hot_swap.h). The package is checked, its entries
// are unpacked into staging names beside the live data, the packaged database
// is validated, and only then are the asset folders and the database swapped
// in (services/sync_replace.h), with backups of what they replace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error.h"
#include "services/sync_file_ops.h"
#include "services/sync_package.h"
#include "services/sync_package_reader.h"

namespace velmora::services::sync {

struct ImportTarget {
    std::filesystem::path data_dir;
    std::filesystem::path database;  // the live database file
    bool overwrite = false;          // SyncMode::Overwrite: the scoped asset roots are replaced
};

// Imports the package `opened` (PackageReader::open_file or open_bytes; its
// failure is worded "解析 ZIP 失败: {}") and answers its manifest.
Result<SyncManifest> import_snapshot(const ImportTarget& target, Result<PackageReader> opened,
                                     const ImportEnv& env = {});

// Imports the package file at `source`: a plain archive read entry by entry,
// a sealed one read whole and opened in memory with `backup_password` (no
// decrypted file is written). A password given with a plain file is unused.
Result<SyncManifest> import_snapshot_file(const ImportTarget& target,
                                          const std::filesystem::path& source,
                                          const std::optional<std::string>& backup_password);

// Downloads the package `filename` of the account `config` (its password
// already resolved) into ".sync-tmp-pull.dl", opens a sealed one into
// ".sync-tmp-pull.zip" with `backup_password`, and imports it. Without
// `filename` this device's package is asked for, with ".enc" when a backup
// password is given. Both temporary files are gone on return.
Result<SyncManifest> pull_snapshot(const ImportTarget& target, const WebDavConfig& config,
                                   const std::optional<std::string>& filename,
                                   const std::optional<std::string>& backup_password);

}  // namespace velmora::services::sync
