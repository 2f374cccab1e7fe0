// Restoring a snapshot package into the data directory of the running
// program (the caller has paused MCP over HTTP and released the live
// connection, commands/sync_hot_swap.h). The package is checked and every
// entry it may bring is unpacked into staging names beside the live data,
// below them and through no link, within the bounds its listing declares
// and the room on the disk; the packaged database is validated. Only a
// package that passed every check changes live files: the asset folders
// and the database are swapped in (services/sync_replace.h) with backups of
// what they replace, under a journal (services/sync_import_journal.h) that
// lets the next start finish or undo an import that was killed part way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "services/sync_file_ops.h"
#include "services/sync_package.h"
#include "services/sync_package_reader.h"

namespace velmora::services::sync {

// The package a pull downloads.
inline constexpr std::string_view kTempPullDownload = ".sync-tmp-pull.dl";

struct ImportTarget {
    std::filesystem::path data_dir;
    std::filesystem::path database;  // the live database file
    bool overwrite = false;          // SyncMode::Overwrite: the scoped asset roots are replaced
};

// Imports the package `opened` (PackageReader::open_file or open_bytes; its
// failure is worded "解析 ZIP 失败: {}") and answers its manifest. In merge
// mode the package's files join the live folders: a file already there
// stays as it is, and one whose place a link or a folder holds is skipped.
// The backup of the live database is part of the import: an import undone
// (here or by the next start) takes it away again, and the older backups
// are pruned only once the import has taken place.
Result<SyncManifest> import_snapshot(const ImportTarget& target, Result<PackageReader> opened,
                                     const ImportEnv& env = {});

// Imports the package file at `source`: a plain archive read entry by entry,
// a sealed one opened with `backup_password` (its tag checked first, the
// archive then read from the unnamed copy of its ciphertext that the check
// made in the data directory, no deciphered copy written). A password given
// with a plain file is unused.
Result<SyncManifest> import_snapshot_file(const ImportTarget& target,
                                          const std::filesystem::path& source,
                                          const std::optional<std::string>& backup_password,
                                          const ImportEnv& env = {});

// Downloads the package `filename` of the account `config` (its password
// already resolved) into kTempPullDownload, opens a sealed one there with
// `backup_password` as import_snapshot_file does, and imports it. Without
// `filename` this device's package is asked for, with ".enc" when a backup
// password is given. The download is gone on return.
Result<SyncManifest> pull_snapshot(const ImportTarget& target, const WebDavConfig& config,
                                   const std::optional<std::string>& filename,
                                   const std::optional<std::string>& backup_password);

// Finishes or undoes an import of `data_dir` that was cut short (its
// journal is there) and logs what was done: finished when the new database
// had been put in place, else undone, the data directory as it was before.
// Nothing happens without a journal. An error (logged) when the journal
// cannot be read or the outcome cannot be told; the journal then stays.
Result<void> recover_interrupted_import(const std::filesystem::path& data_dir,
                                        const ImportEnv& env = {});

}  // namespace velmora::services::sync
