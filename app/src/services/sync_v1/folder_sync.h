// Folder identity pairing on the first sync: two devices that built the
// same folder tree on their own gave the same folder two identities. A
// local folder with the same name under the corresponding parent as a remote
// folder, whose own identity the remote does not know, takes the remote
// identity, so the comparison does not create every folder twice. Also the
// parent-first order of folder entries that pairing and pull use.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "services/sync_v1/manifest.h"

namespace velmora::services::sync_v1::folder_sync {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_v1::folder_sync";

// The number of local folders whose stable_uuid changed. The folder rows
// are read under one hold of the lock and each update runs under its own,
// without a transaction: a failing update returns its error and leaves the
// earlier ones in place. An empty remote list does not touch the database.
Result<std::int64_t> adopt_remote_folder_uuids(
    database::DbHandle& db, std::span<const manifest::FolderManifestEntry> remote);

// The entries, each once, so that every folder comes after its parent: by
// depth (a parent outside the list counts as the top level; a cycle stops
// at the list's size), then by stableId byte-wise.
std::vector<std::reference_wrapper<const manifest::FolderManifestEntry>> order_folders_parent_first(
    std::span<const manifest::FolderManifestEntry> entries);

// A pull's step for the folders the comparison takes from the remote: live
// ones created or updated parents first, then the tombstones. Each folder
// is written in its own transaction; a folder that fails adds one line to
// `errors` and the others go on.
void apply_remote_folders(database::DbHandle& db,
                          std::span<const manifest::FolderManifestEntry> folders,
                          std::vector<std::string>& errors);

}  // namespace velmora::services::sync_v1::folder_sync
