// The state one push shares between its steps: the result record, the notes
// and attachments that did not reach the store (left out of the published
// manifest), whether the note batch was aborted, and the remote state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/sync_v1.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/push.h"
#include "services/sync_v1/results.h"
#include "services/sync_v1/run_context.h"

namespace velmora::services::sync_v1::push {

struct PushRun {
    explicit PushRun(const PushContext& context) : ctx(context) {}
    const PushContext& ctx;
    SyncPushResult result;
    std::unordered_set<std::string> failed_notes;
    std::unordered_set<std::string> failed_attachments;
    // The notes whose file reached the store in this run.
    std::unordered_set<std::string> written_notes;
    bool aborted = false;
    // This backend's sync_remote_state rows by note id, as at step 9.
    std::unordered_map<std::int64_t, database::sync_v1::RemoteStateRow> remote_state;
    std::unordered_map<std::string, UploadRow> rows;
    // The attachment index as read at the start (see announce_attachments).
    std::optional<std::vector<database::sync_v1::AttachmentRow>> attachment_rows;
};

// A live upload entry turned into an item, or one line in `errors` and the
// note in the failed set (so its entry is not announced).
void prepare_upload(PushRun& run, const manifest::ManifestEntry& entry,
                    std::vector<PushUploadItem>& items);

// The batches of note files; sets the aborted flag when the store stopped
// a batch early.
void upload_notes(PushRun& run, std::span<const PushUploadItem> items);

// The deletion of one local tombstone at position `index` of `total`. A
// failing note lookup ends the push.
Result<void> delete_remote(PushRun& run, const manifest::ManifestEntry& entry, std::size_t index,
                           std::size_t total);

// Reads the attachment index (just refreshed) and tells the store how many
// attachments upload_attachments will ask it about, so that it can start
// finding out while the notes are worked on.
void announce_attachments(PushRun& run);

// Every attachment of the index that the store lacks, hashed as it is read.
void upload_attachments(PushRun& run);

}  // namespace velmora::services::sync_v1::push
