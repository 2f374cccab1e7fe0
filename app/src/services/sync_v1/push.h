// The push: this device's changes published to one backend so that no
// device loses data and the store never announces what it lacks. It
// refreshes the attachment index, builds the local manifest, compares it
// with the remote one, deletes on the store the notes deleted here, uploads
// the changed notes in batches and the missing attachments, then merges the
// local manifest into the store's current one, writes it and reads it back.
// Notes and attachments that did not reach the store are left out of what
// is published, and an aborted note batch publishes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/results.h"
#include "services/sync_v1/run_context.h"
#include "vl_core/sqlite.h"

namespace velmora::services::sync_v1::push {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_v1::push";

// The whole push of the context's backend; the routine `run_push` receives.
// Fatal failures (the local manifest, reading the remote manifest, a newer
// manifest format, the remote-state reset, the folder pairing, the remote
// state, the row fetch, a tombstone's note lookup, the push time) end it
// with their error; what reached the store stays. Every other problem is one
// line of the result's errors; a manifest that could not be published is
// also the result's `manifest_error`.
Result<SyncPushResult> push(const PushContext& ctx);

// The failure text of a store whose manifest has a newer format than this
// program writes (merging into it would overwrite what it cannot read);
// none for a format it writes.
std::optional<std::string> newer_format_text(const manifest::SyncManifestV1& remote);

// The manifest that stands for a store without one.
manifest::SyncManifestV1 empty_remote_manifest(std::string_view app_version,
                                               std::string_view device);

// ---- note upload -------------------------------------------------------------------

// A live note's row as the upload reads it.
struct UploadRow {
    std::int64_t id = 0;
    std::string stable_uuid;
    std::string title;
    std::string content;
    std::string updated_at;
    std::optional<std::string> content_hash;
};

// One prepared note file.
struct PushUploadItem {
    std::string stable_id;
    std::string remote_path;
    std::string content_hash;
    std::string title;
    std::string body;
    std::string updated_at;        // the row's
    std::string entry_updated_at;  // the manifest entry's
    std::int64_t note_id = 0;
};

// The stableIds of the live entries, in order.
std::vector<std::string> live_upload_ids(std::span<const manifest::ManifestEntry> upload);

// Columns id, stable_uuid, title, content, updated_at, content_hash of the
// current row.
vl_core::sql::Result<UploadRow> read_upload_row(const vl_core::sql::Statement& row);

// The live rows of the ids under one hold of the lock, 900 ids a query.
inline constexpr std::size_t kFetchChunk = 900;
Result<std::unordered_map<std::string, UploadRow>> fetch_upload_rows(
    database::DbHandle& db, std::span<const std::string> stable_ids);

// Batch sizes and the bounds of the adaptive concurrency.
inline constexpr std::size_t kUploadChunk = 10;
inline constexpr unsigned kStartConcurrency = 4;
inline constexpr unsigned kMaxConcurrency = 8;
// Halved (not below 1) after a chunk with a busy answer, else raised by 2
// (not above 8).
unsigned next_concurrency(unsigned current, bool saw_busy);

// The items whose note the re-read remote manifest now holds in a newer
// version (another device pushed it meanwhile); they are taken out of
// `items` so its newer file is not overwritten. The stableIds dropped.
std::vector<std::string> drop_items_newer_on_remote(std::vector<PushUploadItem>& items,
                                                    const manifest::SyncManifestV1& remote);

// ---- manifest merge and verified write ------------------------------------------------

inline constexpr int kManifestAttempts = 3;
inline constexpr std::chrono::milliseconds kManifestRetryStep{300};

// SHA-256 hex over "{stableId}={contentHash};" of every entry by stableId,
// "|att|", then "{hash}," of every attachment by hash.
std::string manifest_fingerprint(const manifest::SyncManifestV1& manifest);

// The local manifest to publish (P) merged into the store's (R); `now` is
// the clock of generatedAt and of the tombstone and review-log cutoffs. A
// note entry names the file the store holds for it: one whose file this run
// wrote (its stableId in `written_notes`) names P's remote path, any other
// that R lists keeps R's, whichever side's content wins. A live entry of P
// whose file this run did not write announces only what the store holds:
// R's entry when R's names other content (or is a tombstone), nothing when
// R has none.
manifest::SyncManifestV1 merge_manifests(const manifest::SyncManifestV1& publish,
                                         const manifest::SyncManifestV1& remote, std::time_t now,
                                         const std::unordered_set<std::string>& written_notes = {});

// What the verified write needs besides the backend.
struct PublishInput {
    const manifest::SyncManifestV1& local;
    const std::unordered_set<std::string>& failed_notes;
    const std::unordered_set<std::string>& failed_attachments;
    // The notes whose file this run wrote under their local remote path.
    const std::unordered_set<std::string>& written_notes;
    bool aborted = false;
    std::int64_t backend_id = 0;
    std::string_view app_version;
    std::string_view device;
    // The wait between attempts (tests hand in a recorder).
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Re-reads, merges, writes and reads back up to three times; the manifest
// error when the store's manifest was not brought up to date.
std::optional<std::string> publish_manifest(Backend& backend, const PublishInput& input);

// ---- remote state ---------------------------------------------------------------------

// Deletes the sync_remote_state rows (of every backend) whose note is gone,
// or in the trash without a deletion time or since before now minus 30
// days. Failures are only logged.
void prune_remote_state(database::DbHandle& db, std::time_t now);

}  // namespace velmora::services::sync_v1::push
