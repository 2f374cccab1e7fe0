// Writing snapshot packages: the archive of the database copy, the asset
// folders and settings.json with its manifest last; the push of this
// device's package to WebDAV and the export to a file, each optionally sealed
// with a backup password. Push and export hold the snapshot lock
// (sync_lock.h) for their whole run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "services/sync_package.h"

namespace velmora::services::sync {

inline constexpr std::string_view kTempDatabase = ".sync-tmp-app.db";
inline constexpr std::string_view kTempUpload = ".sync-tmp-upload.zip";
inline constexpr std::string_view kTempUploadSealed = ".sync-tmp-upload.zip.enc";
inline constexpr std::string_view kTempExport = ".sync-tmp-export.zip";
// The finished package of an export (sealed or not), made the target's.
inline constexpr std::string_view kTempExportPackage = ".sync-tmp-export-package";

// Writes a complete package into the new file `target`: app.db (a VACUUM
// INTO copy, through kTempDatabase, which is removed after the archive is
// closed), the files below vl_assets, pdfs and sources, settings.json and
// manifest.json, as the scope says. Every entry is Deflate, 0644, dated now
// in UTC; a file of 4 GiB or more fails with an Io error. A symbolic link
// below an asset folder that leads out of the data directory is skipped
// with a warning. The counts of what was stored. Does not take the snapshot
// lock.
Result<SyncStats> write_snapshot_zip(const std::filesystem::path& target,
                                     const std::filesystem::path& data_dir, database::DbHandle& db,
                                     const SyncScope& scope, std::string_view app_version);

// The WebDAV account of one push.
struct PushTarget {
    std::string url;
    std::string username;
    std::string password;  // the one to send (resolve_webdav_password)
};

// Builds, seals when `backup_password` is given (also when empty, which
// fails with "备份密码不能为空"), uploads as device_snapshot_name() (+ ".enc")
// streamed from disk, removes its temporary files on every path and, after a
// successful upload of a scope with notes, stores "sync.v0_last_push_notes".
// The caller has passed the safety check and begun the history row.
Result<SyncResult> push_snapshot(const std::filesystem::path& data_dir, database::DbHandle& db,
                                 const SyncScope& scope, std::string_view app_version,
                                 const PushTarget& target,
                                 const std::optional<std::string>& backup_password);

// Writes the package (sealed when `backup_password` is given) into the data
// directory (kTempExportPackage) and makes it the target's content as the
// user's file (util::move_user_file, owner-only): renamed into place when
// the target is new, written over it in place when it exists (keeping its
// owner, links and attributes, its mode less group and other bits), so a
// failed or killed export keeps an earlier file there whole. The target is
// recorded in the data directory (kExportRecord) while the export runs, and
// what an export of an earlier version left beside it (kExportPartialSuffix)
// is removed, by the next start or the next export to the same target.
Result<SyncResult> export_snapshot(const std::filesystem::path& data_dir, database::DbHandle& db,
                                   const SyncScope& scope, std::string_view app_version,
                                   const std::filesystem::path& target_path,
                                   const std::optional<std::string>& backup_password);

}  // namespace velmora::services::sync
