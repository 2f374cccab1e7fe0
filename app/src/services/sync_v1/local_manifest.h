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

// Change times go by the second, and a push may have given a note's version
// a time ahead of the clock (see below): an edit made here can then carry a
// time that is not later than the one its note was last synced with. The
// comparison with the store would take the store's version for the newer
// one (or the two for a conflict), the edit would reach neither the store
// nor the other devices, and the next pull would keep this device's own
// pushed version as a conflict copy. So every such edit (a live note whose
// hash is not the one last synced with the backend and whose time is not
// later than the last synced one) gets the time one second after the last
// synced one, in the database and in `local`, however many edits and syncs
// fell in one second. Only while the store still holds the version last
// synced (or no entry of the note): when another device has put a newer
// version there, the two versions are compared as they are. The number of
// notes moved; a failure is logged, and the notes not moved yet stay as
// they are.
std::size_t date_edits_after_last_sync(database::DbHandle& db, std::int64_t backend_id,
                                       SyncManifestV1& local, const SyncManifestV1& remote);

// The extension of the last path component, ASCII lower-cased; none when
// it has no ".", its only "." is its first byte, or it is "..".
std::optional<std::string> attachment_ext(std::string_view rel_path);

}  // namespace velmora::services::sync_v1::manifest
