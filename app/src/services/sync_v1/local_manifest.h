// The manifest of this device's database: every synced note with its v2
// hash, folder path and tags, the folders, the attachment contents, the
// vault record and the content lists, each sorted by stableId. Reads take
// the connection lock one statement at a time (the notes, folder rows and
// the count of notes without identity under one hold), so the lists are not
// one snapshot. A list that cannot be read is logged, left empty and marked
// unreadable; only the notes and folder rows fail the whole manifest.
#pragma once

#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/manifest.h"

namespace velmora::services::sync_v1::manifest {

// `now` gives the time of the cutoffs and of generatedAt.
Result<SyncManifestV1> compute_local_manifest(database::DbHandle& db, std::string_view app_version,
                                              std::string_view device,
                                              content_sync::NowFn now = content_sync::system_now);

// Change times go by the second, and a note edited here again within the
// second of the version last synced with the backend would carry that
// version's time: the comparison of the two would call them a conflict
// (or equal), and the edit would reach neither the store nor the other
// devices. The change time of every such note (a live note whose time is
// the one last synced and whose hash is not the one last synced) is moved
// one second on, in the database and in `local`, so that this device and
// every other one take the edit for the newer version. The number of notes
// moved; a failure is logged, and the notes not moved yet stay as they are.
std::size_t separate_same_second_edits(database::DbHandle& db, std::int64_t backend_id,
                                       SyncManifestV1& local);

// The extension of the last path component, ASCII lower-cased; none when
// it has no ".", its only "." is its first byte, or it is "..".
std::optional<std::string> attachment_ext(std::string_view rel_path);

}  // namespace velmora::services::sync_v1::manifest
