// The pull: one backend's state brought into the local database without
// losing a local edit. It reads the remote manifest, refuses what it cannot
// apply safely (no manifest, a newer format, old hashes), reconciles the
// vault, compares with a fresh local manifest and applies folders,
// attachments, notes, deletions, the same-day daily merge, conflict copies
// and the content records in that order. It writes to the backend only to
// drop manifest entries whose note file is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/results.h"
#include "services/sync_v1/run_context.h"

namespace velmora::services::sync_v1::pull {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync_v1::pull";

// The highest manifest format this program reads.
inline constexpr std::uint32_t kSupportedManifestVersion = 1;

// The whole pull of the context's backend. Fatal failures (reading the
// manifest, the folder pairing, the local manifest, the remote state, a note
// file that cannot be fetched, a note or folder lookup, the pull time) end
// it with their error; what earlier steps wrote stays. Every other problem
// is one line of the result's errors.
Result<SyncPullResult> pull(const PullContext& ctx);

// At start: the link passes of the pulls that were killed before theirs,
// done on the notes as they are now, so that the links of those pulls'
// notes are whole before the next pull. Failures are only logged.
void finish_interrupted_link_passes(database::DbHandle& db);

// ---- conflict copies ----------------------------------------------------------

// A note changed on both sides since the last sync: the local hash and the
// last synced hash are both known, and the local hash differs from the last
// synced one and from the remote one.
bool is_conflict(const std::optional<std::string>& local_hash,
                 const std::optional<std::string>& last_synced_hash, std::string_view remote_hash);

// The file name stem of a note's conflict copy: the stable id with every "/"
// replaced by "_", so a copy can only land inside its directory.
std::string conflict_file_stem(std::string_view stable_id);

// Writes `text` as the note's one conflict copy in `dir` (created when
// missing), after removing its older copies. The file is replaced through a
// temporary name, never followed through a link.
Result<void> write_conflict_file(const std::filesystem::path& dir, std::string_view stable_id,
                                 std::string_view text);

// Deletes every ".md" file of `dir` whose stem is the note's stem or begins
// with it and "_"; a directory that cannot be listed and files that cannot
// be deleted are passed over.
void remove_old_conflict_files(const std::filesystem::path& dir, std::string_view stable_id);

// Deletes what a write of a copy left when the process was killed in the
// middle of it: the files "{stem}.md.{8 hex digits}.tmp" in `dir`. Nothing
// else writes there while a pull of the backend runs, so each such file is
// a leftover. A directory that cannot be listed and files that cannot be
// deleted are passed over.
void remove_conflict_leftovers(const std::filesystem::path& dir);

// The conflict copies one pull writes into one backend's folder. The folder
// is listed once, at the first copy, and that listing is kept up to date as
// copies are written, so n copies cost n writes and one listing rather than
// n listings. Each write does what write_conflict_file does, except that the
// copies reach the disk together, at the next flush.
class ConflictCopies {
  public:
    explicit ConflictCopies(std::filesystem::path dir);

    Result<void> write(std::string_view stable_id, std::string_view text);
    // Makes the copies written since the last flush last; nothing to do when
    // none was.
    Result<void> flush();

  private:
    void list_folder();
    void remember(const std::string& stem);

    std::filesystem::path dir_;
    bool made_ = false;
    bool listed_ = false;
    bool unflushed_ = false;
    // The stems of the ".md" files in the folder under each stem whose older
    // copies they are (see remove_old_conflict_files).
    std::unordered_map<std::string, std::vector<std::string>> copies_;
};

// ---- remote deletions -------------------------------------------------------------

// A batch of remote deletions is held back for the user's confirmation when
// it has at least this many notes and more than this share of the live ones.
inline constexpr std::uint64_t kMassDeleteMinimum = 20;
inline constexpr std::uint64_t kMassDeletePercent = 30;

// Whether `pending` deletions against `live` notes are held (never when the
// user allowed mass deletion). Exact integers, no division.
bool holds_mass_delete(std::uint64_t pending, std::uint64_t live, bool allow_mass_delete);

// ---- the manifest after the run ------------------------------------------------

// A remote note entry whose note file the backend does not have.
struct DanglingEntry {
    std::string stable_id;
    std::string content_hash;
};

// Removes the live note entries whose (stableId, contentHash) is dangling;
// tombstones and entries changed since stay, in their order. The number of
// entries removed.
std::size_t remove_dangling_entries(manifest::SyncManifestV1& manifest,
                                    std::span<const DanglingEntry> dangling);

// Re-reads the remote manifest, removes the dangling entries and writes it
// back when any was removed. Failures are lines in `errors`.
void prune_dangling_entries(Backend& backend, std::span<const DanglingEntry> dangling,
                            std::vector<std::string>& errors);

// (stableId, remote updatedAt) of every note that is live and alike on both
// sides (same hash and tags) but has a later local time, in local order.
std::vector<std::pair<std::string, std::string>> same_content_later_local(
    const manifest::SyncManifestV1& local, const manifest::SyncManifestV1& remote);

// Gives those notes the remote time, so the next push does not send a note
// that did not change. Failures are only logged.
void align_same_content_times(database::DbHandle& db, const manifest::SyncManifestV1& local,
                              const manifest::SyncManifestV1& remote);

}  // namespace velmora::services::sync_v1::pull
