// The state one pull shares between its steps (notes, deletions, conflict
// pairs), built by the pull routine and dropped when it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/links.h"
#include "database/mod.h"
#include "database/sync_v1.h"
#include "database/sync_v1_pull.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/manifest.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/results.h"
#include "services/sync_v1/run_context.h"

namespace velmora::services::sync_v1::pull {

// What a pull keeps in memory of the local notes and folders while it
// writes its notes: the titles their links are resolved by, and the folders
// their paths name. Forgotten when anyone else wrote between two of its
// batches, and when one of its own writes is undone.
struct HeldLookups {
    database::links::TitleIndex titles;
    // A folder path (not empty) and the folder it names.
    std::unordered_map<std::string, std::int64_t> folder_paths;

    void forget() {
        titles.invalidate();
        folder_paths.clear();
    }
    // At the start of a hold of the connection.
    void check(database::Connection& conn) {
        if (titles.check(conn)) folder_paths.clear();
    }
    // At the end of a hold, after the pull's own writes.
    void mark(database::Connection& conn) { titles.mark(conn); }
};

// How the links of the notes one pull writes are resolved: by the titles of
// the notes as the pull goes (the local ones and those written so far). A
// link whose title no note had yet may name a note that the pull writes
// later, and a title may pass to a note written later: once every note is
// in, those links are resolved again, so that the rows do not depend on the
// order in which the notes came.
//
// Until that pass is done the backend's pulls owe it, and a mark that says
// so is written with the notes, in the transaction of the first batch that
// writes any: a pull killed before its pass leaves the mark, and the next
// pull (or the next start) derives the links of the backend's notes anew.
// A pull that ends without some of its notes leaves a mark too, so that the
// pull that brings them links the notes here to them.
struct PullLinks {
    // The normal form of each title that found no note, with the notes
    // whose links named it.
    std::unordered_map<std::string, std::vector<std::int64_t>> unresolved;
    // The notes this pull wrote.
    std::vector<std::int64_t> written;
    // What the backend's pulls owed when this one began.
    std::optional<database::sync_v1::LinksOwed> owed_before;
    // Whether a committed batch of this pull has marked its pass as owed.
    bool marked = false;
    // Whether a note of this pull's download list was not brought in.
    bool notes_left = false;
};

// What a pull does with the store's version of a note that is here.
enum class Verdict {
    // Written over the note.
    Take,
    // Kept as a conflict copy beside the note: changed on both sides.
    Conflict,
    // Nothing: the store holds the version this device last synced, and the
    // note was edited here since; the edit goes up with the next push.
    Keep,
};

struct PullRun {
    PullRun(const PullContext& context, SyncPullResult& run_result)
        : ctx(context), result(run_result), conflict_copies(context.conflict_dir) {}

    const PullContext& ctx;
    SyncPullResult& result;
    // The conflict copies of this run, in the backend's conflict folder.
    ConflictCopies conflict_copies;
    // Whether encrypted notes may be applied (the vault matches).
    bool encrypted_allowed = false;
    std::vector<DanglingEntry> dangling;
    // The local manifest's note entries by stableId.
    std::unordered_map<std::string_view, const manifest::ManifestEntry*> local;
    // What was last synced with this backend, by note id.
    std::unordered_map<std::int64_t, database::sync_v1::RemoteStateRow> remote_state;
    HeldLookups held;
    PullLinks links;

    const manifest::ManifestEntry* local_entry(std::string_view stable_id) const {
        auto it = local.find(stable_id);
        return it == local.end() ? nullptr : it->second;
    }
    // What becomes of the note `note_id`, here, when the store's version
    // `entry` comes, whose file gives the note the hash `taken_hash`.
    Verdict verdict(std::int64_t note_id, const manifest::ManifestEntry& entry,
                    std::string_view taken_hash) const;
};

// Fetches and applies the notes to download. A backend error, a failing
// note lookup and a failing folder lookup or creation end the pull.
Result<void> apply_remote_notes(PullRun& run, std::span<const manifest::ManifestEntry> notes);

// Resolves again the links of the notes written that named a title no note
// had when they were written, or a note that has lost its title since; or,
// when an earlier pull owes its pass (see PullLinks), derives the links of
// every note synced with the backend anew. Then records what stays owed.
// Failures are only logged: the links stay as they were written, and the
// mark that the pass is owed stays.
void link_pulled_notes(PullRun& run);

// Moves the notes the remote deleted to the trash, unless edited here since
// the last sync or held back by the mass-delete guard. A failing lookup ends
// the pull.
Result<void> apply_remote_deletions(PullRun& run,
                                    std::span<const manifest::ManifestEntry> tombstones,
                                    bool allow_mass_delete);

// Writes the conflict copies of notes changed on both sides at the same time.
void write_conflict_pairs(
    PullRun& run,
    std::span<const std::pair<manifest::ManifestEntry, manifest::ManifestEntry>> pairs);

// The remote path of a manifest entry, when it may be used; else one line
// in `errors` and false.
bool remote_path_usable(const manifest::ManifestEntry& entry, std::vector<std::string>& errors);

}  // namespace velmora::services::sync_v1::pull
