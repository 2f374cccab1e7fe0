// The folder writes of a sync pull: one remote folder created or updated by
// its stable_uuid, or one remote folder tombstone applied, each in a
// transaction of its own so a failing folder leaves nothing half-written.
#pragma once

#include <cstdint>
#include <optional>

#include "database/mod.h"
#include "error.h"
#include "services/sync_v1/manifest.h"

namespace velmora::database::sync_content {

inline constexpr const char* kLogTarget = "velmora_lib::database::sync_content";

// What a folder write did.
enum class FolderWrite { Applied, KeptNewerLocal };

// Creates the folder, or updates the one with that stable_uuid, under
// `parent` (none: the top level) and drops its tombstone. A parent inside
// the folder's own subtree would make a cycle: the folder goes to the top
// level instead, with a warning. A local folder changed later than the
// entry is kept as it is (a rename or move here is not undone).
Result<FolderWrite> upsert_folder(DbHandle& db,
                                  const services::sync_v1::manifest::FolderManifestEntry& entry,
                                  std::optional<std::int64_t> parent);

// Removes the folder (its notes and subfolders move to the top level) and
// records the tombstone with the entry's time; a folder that is unknown here
// still gets the tombstone. A local folder changed later than the tombstone
// is kept, and then no tombstone is recorded.
Result<FolderWrite> apply_folder_tombstone(
    DbHandle& db, const services::sync_v1::manifest::FolderManifestEntry& entry);

}  // namespace velmora::database::sync_content
