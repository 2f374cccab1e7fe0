// The rows of note_snapshots as the UI reads them: one version with its
// content, the content-free list of one series (a note's own text, or one
// embedded whiteboard file of it), the space the history takes, and the
// clearing of versions. Writing versions is services/snapshot.h.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::snapshots {

struct NoteSnapshot {
    std::int64_t id = 0;
    std::int64_t note_id = 0;
    std::string content;
    std::int64_t byte_size = 0;
    std::string reason;  // "auto", "manual" or "before_restore"
    std::string created_at;
};

struct NoteSnapshotMeta {
    std::int64_t id = 0;
    std::int64_t note_id = 0;
    std::int64_t byte_size = 0;
    std::string reason;
    std::string created_at;
};

struct SnapshotNoteUsage {
    std::int64_t note_id = 0;
    std::string title;
    std::string note_type;
    std::int64_t count = 0;      // versions of the note over all its series
    std::int64_t byte_size = 0;  // their summed sizes
};

struct SnapshotUsage {
    std::int64_t total_count = 0;
    std::int64_t total_bytes = 0;
    std::vector<SnapshotNoteUsage> top_notes;  // largest first, at most 10
};

inline constexpr std::int64_t kTopNotes = 10;

nlohmann::ordered_json to_json(const NoteSnapshot& s);
nlohmann::ordered_json to_json(const NoteSnapshotMeta& s);
nlohmann::ordered_json to_json(const std::vector<NoteSnapshotMeta>& list);
nlohmann::ordered_json to_json(const SnapshotUsage& u);

// The version with that id as stored, or none. The content of an encrypted
// note's version is sealed: readers open it through
// services::snapshot::read_snapshot (services/snapshot_seal.h).
Result<std::optional<NoteSnapshot>> get_snapshot(DbHandle& db, std::int64_t id);

// One series, newest first (created_at, then id); no target path = the
// note's own text. The path is compared exactly as stored.
Result<std::vector<NoteSnapshotMeta>> list_snapshots(DbHandle& db, std::int64_t note_id,
                                                     std::optional<std::string_view> target_path);

// Totals over the whole table and the ten notes whose versions take most.
Result<SnapshotUsage> snapshot_usage(DbHandle& db);

// Each answers the number of rows deleted.
Result<std::int64_t> clear_note_snapshots(DbHandle& db, std::int64_t note_id);
// Versions older than `days` days (local time); InvalidInput below 1.
Result<std::int64_t> clear_snapshots_older_than(DbHandle& db, std::int64_t days);
Result<std::int64_t> clear_all_snapshots(DbHandle& db);

}  // namespace velmora::database::snapshots
