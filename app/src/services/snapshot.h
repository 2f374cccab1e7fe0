// Automatic note snapshots: before a note's text (or an embedded whiteboard
// file inside it) is overwritten, the text being replaced is kept in
// note_snapshots, at most once per ten minutes and only when it changed. The
// newest 30 snapshots are kept per (note, target path); a note's own text and
// each embedded file are counted apart. Nothing here fails a caller's save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::snapshot {

inline constexpr const char* kLogTarget = "velmora_lib::services::snapshot";

inline constexpr int kKeepPerTarget = 30;
// Texts above this size are not snapshotted automatically.
inline constexpr std::size_t kMaxAutoBytes = 4194304;
// An automatic snapshot waits this long after the newest one of its pair.
inline constexpr double kMinIntervalSeconds = 600.0;

struct LatestSnapshot {
    std::string content_hash;
    double age_seconds = 0;  // local time now minus the stored local time
};

// The newest snapshot of (note, target path); no target path = the note's
// own text. Newest by created_at, then by id.
Result<std::optional<LatestSnapshot>> latest_snapshot_info(
    database::DbHandle& db, std::int64_t note_id, std::optional<std::string_view> target_path);
Result<std::optional<LatestSnapshot>> latest_snapshot_info(
    database::Connection& conn, std::int64_t note_id, std::optional<std::string_view> target_path);

// The note's stored text when it may be snapshotted: none for a missing,
// unreadable or encrypted note and for a text of white space only.
std::optional<std::string> current_snapshot_content(database::DbHandle& db, std::int64_t note_id);
std::optional<std::string> current_snapshot_content(database::Connection& conn,
                                                    std::int64_t note_id);

// Inserts one snapshot and prunes the pair to its newest 30. A failed
// insert is the answer (and a warning); a failed prune only warns. For a
// version someone asked for, who must learn that it was not kept.
Result<void> write_snapshot(database::DbHandle& db, std::int64_t note_id, std::string_view text,
                            std::string_view reason, std::optional<std::string_view> target_path);
// As write_snapshot, for the versions taken on the way of another write,
// which goes on without them: false when the insert failed.
bool insert_snapshot(database::DbHandle& db, std::int64_t note_id, std::string_view text,
                     std::string_view reason, std::optional<std::string_view> target_path);
// The same on a connection the caller holds (insert and prune then share
// the caller's transaction).
bool insert_snapshot(database::Connection& conn, std::int64_t note_id, std::string_view text,
                     std::string_view reason, std::optional<std::string_view> target_path);

// The automatic snapshot of a note's own text; call it before overwriting
// the text.
void auto_snapshot(database::DbHandle& db, std::int64_t note_id);

// The snapshot taken before a note's text is replaced by another device's
// version: as auto_snapshot, but without the ten-minute wait and the size
// limit, since the text being replaced may exist nowhere else. Skipped only
// when the newest snapshot already holds the same text. On a connection the
// caller holds, so that the snapshot is committed with the writes that
// replace the text.
void snapshot_before_replace(database::Connection& conn, std::int64_t note_id);

// The automatic snapshot of an embedded whiteboard file, given the file's
// current text, before the file is overwritten.
void auto_snapshot_embedded(database::DbHandle& db, std::int64_t note_id,
                            std::string_view target_path, std::string_view current_text);

}  // namespace velmora::services::snapshot
