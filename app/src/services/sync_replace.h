// The replacing half of a snapshot import: the packaged database is checked,
// the asset folders and the database file of the live data directory are
// swapped for the staged ones with rotating backups of what they replace, and
// a failing step undoes the swaps before it. The database is never renamed
// over while open elsewhere: the live file is taken over as its sole user
// and the staged database copied into it in place, so a process that opens
// it meanwhile waits and then reads the new data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/sync_file_ops.h"
#include "services/sync_package.h"

namespace velmora::services::sync {

// Staging names at the top of the data directory.
inline constexpr std::string_view kStagedDatabase = ".sync-tmp-import-db";
inline constexpr std::string_view kStagedSettings = ".sync-tmp-import-settings";

// Backups kept of the database file and of each asset root.
inline constexpr std::size_t kBackupsKept = 3;

// The asset roots of the data directory, in the order an import treats them.
inline constexpr std::string_view kAssetRoots[] = {"vl_assets", "pdfs", "sources"};

// The refusal of a database newer than this program.
std::string newer_schema_text(std::int64_t version);

// One completed folder swap: the asset root and where its earlier folder went
// (none when there was none).
struct AssetSwap {
    std::string root;
    std::optional<std::filesystem::path> backup;
};

// An archive entry name that cannot leave the data directory: not empty, not
// starting with "/" or "\", and without "..", ":\", ":/" or NUL anywhere.
bool is_safe_entry_name(std::string_view name);

// validate_app_database on a staged database, worded for the import, with
// a schema newer than this program refused.
Result<std::int32_t> validate_staged_database(const std::filesystem::path& staged);

// The swaps of `roots` (in that order) before any is made: each live root
// that exists gets its backup name "<root>.bak-<ts>" (or "-<n>" appended
// when taken), one time stamp for all.
std::vector<AssetSwap> plan_asset_swaps(const std::filesystem::path& data_dir,
                                        const std::vector<std::string>& roots,
                                        const ImportEnv& env);

// Moves each live root of `planned` to its backup and the staged folder of
// ".sync-tmp-import-assets" into its place; an empty folder when the package
// had none. On failure the swaps done so far are undone.
Result<std::vector<AssetSwap>> swap_asset_roots(const std::filesystem::path& data_dir,
                                                const std::vector<AssetSwap>& planned,
                                                const ImportEnv& env);
// The same for `roots`, planned here.
Result<std::vector<AssetSwap>> swap_asset_roots(const std::filesystem::path& data_dir,
                                                const std::vector<std::string>& roots,
                                                const ImportEnv& env);

// Undoes `swaps` from last to first; failures are logged, never returned.
void rollback_asset_swaps(const std::filesystem::path& data_dir,
                          const std::vector<AssetSwap>& swaps, const ImportEnv& env);

// Keeps the newest kBackupsKept "<root>.bak-" folders of the data directory.
void prune_asset_backups(const std::filesystem::path& data_dir, std::string_view root,
                         const ImportEnv& env);

// Removes a staged database file with its "-wal" and "-shm" companions.
void remove_staged_database(FileOps& ops, const std::filesystem::path& staged);

// The backup name of the live database for this moment: "<file name>.bak-<ts>"
// beside it. "数据库路径异常，无法定位所在目录" / "数据库路径异常，无法生成备份名"
// when the path has no folder or its name is not UTF-8.
Result<std::filesystem::path> database_backup_path(const std::filesystem::path& live,
                                                   const ImportEnv& env);

// Backs the live database up at `backup`, takes it over as sole user and
// copies the staged database into it (a rename when there is no live file,
// and then no backup). The staged file is removed on every path; the backup
// stays, also when a later step fails. Older backups are not pruned here.
Result<void> replace_database_file(const std::filesystem::path& live,
                                   const std::filesystem::path& staged,
                                   const std::filesystem::path& backup, const ImportEnv& env);
// The same with the backup at database_backup_path.
Result<void> replace_database_file(const std::filesystem::path& live,
                                   const std::filesystem::path& staged, const ImportEnv& env);

// Keeps the newest kBackupsKept backups of the live database (each removed
// one with its "-wal" companion).
void prune_database_backups(const std::filesystem::path& live, const ImportEnv& env);

// Removes a database backup with its "-wal" companion.
void remove_database_backup(FileOps& ops, const std::filesystem::path& backup);

// Removes the stored WebDAV passwords of the database at `live` that this
// machine cannot unseal (they came from another machine). Never fails.
void purge_unreadable_webdav_passwords(const std::filesystem::path& live);

}  // namespace velmora::services::sync
