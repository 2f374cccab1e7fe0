// The row readers of the local manifest's statements: each reads the
// columns of one statement, in its order, into a record. Collecting readers
// end their statement at the first failure (the caller gets that error and
// no records); skipping readers drop a row that cannot be read and end
// quietly when stepping fails. Text columns of the notes, folder tree, note
// tag and task statements are read through the repairing readers of
// database/text_health.h; those of the content statements strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/tasks.h"
#include "services/sync_v1/manifest.h"
#include "vl_core/sqlite.h"

namespace velmora::services::sync_v1::manifest {

using vl_core::sql::Statement;

// One note of kNotesSql.
struct ManifestNoteRow {
    std::int64_t id = 0;
    std::string stable_uuid;
    std::string title;
    std::optional<std::string> content_hash;
    std::string updated_at;
    std::optional<std::int64_t> folder_id;
    std::int64_t is_deleted = 0;
    std::optional<std::string> deleted_at;
    std::int64_t is_encrypted = 0;
    std::optional<std::vector<std::uint8_t>> encrypted_blob;
    std::int64_t is_daily = 0;
    std::optional<std::string> daily_date;
    std::int64_t is_hidden = 0;
    std::string note_type;
    std::optional<std::string> folder_moved_at;
    std::optional<std::string> created_at;
};

struct ManifestFolderRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> parent_id;
    std::string name;
    std::optional<std::string> stable_uuid;
};

struct NoteTag {
    std::int64_t note_id = 0;
    std::string name;
};

// ?1: the cutoff of deleted notes.
inline constexpr const char* kNotesSql =
    "SELECT id, stable_uuid, title, content_hash, updated_at, folder_id, is_deleted, deleted_at,\n"
    "is_encrypted, encrypted_blob, is_daily, daily_date, is_hidden, note_type,\n"
    "folder_moved_at, created_at\n"
    "FROM notes\n"
    "WHERE stable_uuid IS NOT NULL\n"
    "AND (is_deleted = 0 OR (is_deleted = 1 AND deleted_at IS NOT NULL AND deleted_at >= ?1))";
inline constexpr const char* kFolderRowsSql =
    "SELECT id, parent_id, name, stable_uuid FROM folders";
inline constexpr const char* kNoteTagsSql =
    "SELECT nt.note_id, t.name\n"
    "FROM note_tags nt\n"
    "JOIN tags t ON t.id = nt.tag_id\n"
    "ORDER BY nt.note_id, t.name";
// Every path of the attachment index with its content's hash, by hash and
// then by path.
inline constexpr const char* kAttachmentPathsSql =
    "SELECT sha256_hex, local_rel_path FROM note_attachments\n"
    "ORDER BY sha256_hex, local_rel_path";
inline constexpr const char* kTasksSql =
    "SELECT id, title, description, priority, important, status, due_date,\n"
    "completed_at, created_at, updated_at, remind_before_minutes, reminded_at,\n"
    "repeat_kind, repeat_interval, repeat_weekdays, repeat_until,\n"
    "repeat_count, repeat_done_count, source_batch_id, category_id,\n"
    "parent_task_id, kanban_stage, project_id, start_date,\n"
    "stable_uuid, is_deleted\n"
    "FROM tasks\n"
    "ORDER BY id ASC";
inline constexpr const char* kFolderEntriesSql =
    "SELECT f.stable_uuid, COALESCE(f.updated_at, f.created_at), f.name, p.stable_uuid,\n"
    "f.sort_order, f.color\n"
    "FROM folders f LEFT JOIN folders p ON p.id = f.parent_id\n"
    "WHERE f.stable_uuid IS NOT NULL";
inline constexpr const char* kNoteTemplatesSql =
    "SELECT stable_uuid, COALESCE(updated_at, created_at), name, description, content\n"
    "FROM note_templates WHERE stable_uuid IS NOT NULL";
inline constexpr const char* kPromptsSql =
    "SELECT stable_uuid, updated_at, title, description, prompt, output_mode, icon,\n"
    "builtin_code, sort_order, enabled\n"
    "FROM prompt_templates WHERE stable_uuid IS NOT NULL";
// ?1: the review-log cutoff.
inline constexpr const char* kReviewLogsSql =
    "SELECT l.stable_uuid, c.stable_uuid, l.rating, l.state, l.due, l.stability,\n"
    "l.difficulty, l.elapsed_days, l.last_elapsed_days, l.scheduled_days, l.review\n"
    "FROM card_review_logs l JOIN cards c ON c.id = l.card_id\n"
    "WHERE l.stable_uuid IS NOT NULL AND c.stable_uuid IS NOT NULL AND l.review >= ?1";
// ?1: the cutoff of deleted cards.
inline constexpr const char* kCardsSql =
    "SELECT c.stable_uuid, c.updated_at, c.front, c.back, c.deck, n.stable_uuid,\n"
    "c.due, c.stability, c.difficulty, c.elapsed_days, c.scheduled_days,\n"
    "c.reps, c.lapses, c.state, c.last_review, c.is_deleted\n"
    "FROM cards c LEFT JOIN notes n ON n.id = c.note_id\n"
    "WHERE c.stable_uuid IS NOT NULL\n"
    "AND (c.is_deleted = 0 OR c.updated_at >= ?1)";

template <class T>
using Next = vl_core::sql::Result<std::optional<T>>;

// Collecting readers: step once; the record of the new row, none at the end.
Next<ManifestNoteRow> next_note_row(Statement& stmt);
Next<ManifestFolderRow> next_folder_row(Statement& stmt);
Next<database::tasks::Task> next_task_row(Statement& stmt);
Next<FolderManifestEntry> next_folder_entry(Statement& stmt);
Next<NoteTemplateManifestEntry> next_note_template_entry(Statement& stmt);
Next<PromptManifestEntry> next_prompt_entry(Statement& stmt);
Next<CardReviewLogManifestEntry> next_review_log_entry(Statement& stmt);
Next<CardManifestEntry> next_card_entry(Statement& stmt);

// One row of kTasksSql as a Task (the fields no column fills at their
// defaults: no subtasks, attachments, snooze or links).
vl_core::sql::Result<database::tasks::Task> task_from_row(const Statement& row);

// Skipping readers: the next row that reads, none at the end or when
// stepping fails.
std::optional<NoteTag> next_note_tag(Statement& stmt);
struct AttachmentPath {
    std::string hash;
    std::string path;
};
std::optional<AttachmentPath> next_attachment_path(Statement& stmt);

// Every record of a collecting reader, or its first error.
template <class T>
vl_core::sql::Result<std::vector<T>> collect(Statement& stmt, Next<T> (*next)(Statement&)) {
    std::vector<T> out;
    while (true) {
        auto item = next(stmt);
        if (!item) return std::unexpected(item.error());
        if (!*item) return out;
        out.push_back(std::move(**item));
    }
}

}  // namespace velmora::services::sync_v1::manifest
