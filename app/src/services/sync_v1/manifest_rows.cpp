#include "services/sync_v1/manifest_rows.h"

#include <fmt/format.h>

#include "database/text_health.h"

namespace velmora::services::sync_v1::manifest {

namespace {

using database::text_health::get_opt_text_lossy;
using database::text_health::get_text_lossy;
using vl_core::sql::Error;

template <class T>
using SqlResult = vl_core::sql::Result<T>;

// A nullable BLOB column: text is refused, like numbers.
SqlResult<std::optional<std::vector<std::uint8_t>>> optional_bytes(const Statement& row,
                                                                   int index) {
    int type = row.column_type(index);
    if (type == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>{};
    if (type != SQLITE_BLOB) {
        return std::unexpected(Error::conversion(
            fmt::format("Invalid column type at index: {}, name: {}, expected Blob", index,
                        row.column_name(index))));
    }
    return TRY(row.get<std::optional<std::vector<std::uint8_t>>>(index));
}

// Steps `stmt` and maps the new row with `read`.
template <class T, class F>
Next<T> step_and_read(Statement& stmt, F&& read) {
    if (!TRY(stmt.step())) return std::optional<T>{};
    return std::optional<T>{TRY(read(stmt))};
}

SqlResult<ManifestNoteRow> note_row(const Statement& row) {
    ManifestNoteRow n;
    n.id = TRY(row.get<std::int64_t>(0));
    n.stable_uuid = TRY(get_text_lossy(row, 1, "notes.stable_uuid"));
    n.title = TRY(get_text_lossy(row, 2, "notes.title"));
    n.content_hash = TRY(get_opt_text_lossy(row, 3, "notes.content_hash"));
    n.updated_at = TRY(get_text_lossy(row, 4, "notes.updated_at"));
    n.folder_id = TRY(row.get<std::optional<std::int64_t>>(5));
    n.is_deleted = TRY(row.get<std::int64_t>(6));
    n.deleted_at = TRY(get_opt_text_lossy(row, 7, "notes.deleted_at"));
    n.is_encrypted = TRY(row.get<std::int64_t>(8));
    n.encrypted_blob = TRY(optional_bytes(row, 9));
    n.is_daily = TRY(row.get<std::int64_t>(10));
    n.daily_date = TRY(get_opt_text_lossy(row, 11, "notes.daily_date"));
    n.is_hidden = TRY(row.get<std::int64_t>(12));
    n.note_type = TRY(get_text_lossy(row, 13, "notes.note_type"));
    n.folder_moved_at = TRY(get_opt_text_lossy(row, 14, "notes.folder_moved_at"));
    n.created_at = TRY(get_opt_text_lossy(row, 15, "notes.created_at"));
    return n;
}

SqlResult<ManifestFolderRow> folder_row(const Statement& row) {
    ManifestFolderRow f;
    f.id = TRY(row.get<std::int64_t>(0));
    f.parent_id = TRY(row.get<std::optional<std::int64_t>>(1));
    f.name = TRY(get_text_lossy(row, 2, "folders.name"));
    f.stable_uuid = TRY(get_opt_text_lossy(row, 3, "folders.stable_uuid"));
    return f;
}

SqlResult<FolderManifestEntry> folder_entry(const Statement& row) {
    FolderManifestEntry e;
    e.stable_id = TRY(row.get<std::string>(0));
    e.updated_at = TRY(row.get<std::string>(1));
    e.name = TRY(row.get<std::string>(2));
    e.parent_stable_id = TRY(row.get<std::optional<std::string>>(3));
    e.sort_order = TRY(row.get<std::int32_t>(4));
    e.color = TRY(row.get<std::optional<std::string>>(5));
    return e;
}

SqlResult<NoteTemplateManifestEntry> note_template_entry(const Statement& row) {
    NoteTemplateManifestEntry e;
    e.stable_id = TRY(row.get<std::string>(0));
    e.updated_at = TRY(row.get<std::string>(1));
    e.name = TRY(row.get<std::string>(2));
    e.description = TRY(row.get<std::string>(3));
    e.content = TRY(row.get<std::string>(4));
    return e;
}

SqlResult<PromptManifestEntry> prompt_entry(const Statement& row) {
    PromptManifestEntry e;
    e.stable_id = TRY(row.get<std::string>(0));
    e.updated_at = TRY(row.get<std::string>(1));
    e.title = TRY(row.get<std::string>(2));
    e.description = TRY(row.get<std::string>(3));
    e.prompt = TRY(row.get<std::string>(4));
    e.output_mode = TRY(row.get<std::string>(5));
    e.icon = TRY(row.get<std::optional<std::string>>(6));
    e.builtin_code = TRY(row.get<std::optional<std::string>>(7));
    e.sort_order = TRY(row.get<std::int32_t>(8));
    e.enabled = TRY(row.get<std::int64_t>(9)) != 0;
    return e;
}

SqlResult<CardReviewLogManifestEntry> review_log_entry(const Statement& row) {
    CardReviewLogManifestEntry e;
    e.stable_id = TRY(row.get<std::string>(0));
    e.card_uuid = TRY(row.get<std::string>(1));
    e.rating = TRY(row.get<std::int64_t>(2));
    e.state = TRY(row.get<std::int64_t>(3));
    e.due = TRY(row.get<std::string>(4));
    e.stability = TRY(row.get<double>(5));
    e.difficulty = TRY(row.get<double>(6));
    e.elapsed_days = TRY(row.get<std::int64_t>(7));
    e.last_elapsed_days = TRY(row.get<std::int64_t>(8));
    e.scheduled_days = TRY(row.get<std::int64_t>(9));
    e.review = TRY(row.get<std::string>(10));
    return e;
}

SqlResult<CardManifestEntry> card_entry(const Statement& row) {
    CardManifestEntry e;
    e.stable_id = TRY(row.get<std::string>(0));
    e.updated_at = TRY(row.get<std::string>(1));
    e.front = TRY(row.get<std::string>(2));
    e.back = TRY(row.get<std::string>(3));
    e.deck = TRY(row.get<std::string>(4));
    e.note_uuid = TRY(row.get<std::optional<std::string>>(5));
    e.due = TRY(row.get<std::string>(6));
    e.stability = TRY(row.get<double>(7));
    e.difficulty = TRY(row.get<double>(8));
    e.elapsed_days = TRY(row.get<std::int64_t>(9));
    e.scheduled_days = TRY(row.get<std::int64_t>(10));
    e.reps = TRY(row.get<std::int64_t>(11));
    e.lapses = TRY(row.get<std::int64_t>(12));
    e.state = TRY(row.get<std::int64_t>(13));
    e.last_review = TRY(row.get<std::optional<std::string>>(14));
    e.tombstone = TRY(row.get<std::int64_t>(15)) != 0;
    return e;
}

}  // namespace

SqlResult<database::tasks::Task> task_from_row(const Statement& row) {
    database::tasks::Task t;
    t.id = TRY(row.get<std::int64_t>(0));
    t.title = TRY(get_text_lossy(row, 1, "tasks.title"));
    t.description = TRY(get_opt_text_lossy(row, 2, "tasks.description"));
    t.priority = TRY(row.get<std::int32_t>(3));
    t.important = TRY(row.get<bool>(4));
    t.status = TRY(row.get<std::int32_t>(5));
    t.due_date = TRY(get_opt_text_lossy(row, 6, "tasks.due_date"));
    t.completed_at = TRY(get_opt_text_lossy(row, 7, "tasks.completed_at"));
    t.created_at = TRY(get_text_lossy(row, 8, "tasks.created_at"));
    t.updated_at = TRY(get_text_lossy(row, 9, "tasks.updated_at"));
    t.remind_before_minutes = TRY(row.get<std::optional<std::int32_t>>(10));
    t.reminded_at = TRY(get_opt_text_lossy(row, 11, "tasks.reminded_at"));
    t.repeat_kind = TRY(get_text_lossy(row, 12, "tasks.repeat_kind"));
    t.repeat_interval = TRY(row.get<std::int32_t>(13));
    t.repeat_weekdays = TRY(get_opt_text_lossy(row, 14, "tasks.repeat_weekdays"));
    t.repeat_until = TRY(get_opt_text_lossy(row, 15, "tasks.repeat_until"));
    t.repeat_count = TRY(row.get<std::optional<std::int32_t>>(16));
    t.repeat_done_count = TRY(row.get<std::int32_t>(17));
    t.source_batch_id = TRY(get_opt_text_lossy(row, 18, "tasks.source_batch_id"));
    t.category_id = TRY(row.get<std::optional<std::int64_t>>(19));
    t.parent_task_id = TRY(row.get<std::optional<std::int64_t>>(20));
    t.kanban_stage = TRY(get_text_lossy(row, 21, "tasks.kanban_stage"));
    t.project_id = TRY(row.get<std::optional<std::int64_t>>(22));
    t.start_date = TRY(get_opt_text_lossy(row, 23, "tasks.start_date"));
    t.stable_uuid = TRY(get_opt_text_lossy(row, 24, "tasks.stable_uuid"));
    t.is_deleted = TRY(row.get<bool>(25));
    return t;
}

Next<ManifestNoteRow> next_note_row(Statement& stmt) {
    return step_and_read<ManifestNoteRow>(stmt, note_row);
}

Next<ManifestFolderRow> next_folder_row(Statement& stmt) {
    return step_and_read<ManifestFolderRow>(stmt, folder_row);
}

Next<database::tasks::Task> next_task_row(Statement& stmt) {
    return step_and_read<database::tasks::Task>(stmt, task_from_row);
}

Next<FolderManifestEntry> next_folder_entry(Statement& stmt) {
    return step_and_read<FolderManifestEntry>(stmt, folder_entry);
}

Next<NoteTemplateManifestEntry> next_note_template_entry(Statement& stmt) {
    return step_and_read<NoteTemplateManifestEntry>(stmt, note_template_entry);
}

Next<PromptManifestEntry> next_prompt_entry(Statement& stmt) {
    return step_and_read<PromptManifestEntry>(stmt, prompt_entry);
}

Next<CardReviewLogManifestEntry> next_review_log_entry(Statement& stmt) {
    return step_and_read<CardReviewLogManifestEntry>(stmt, review_log_entry);
}

Next<CardManifestEntry> next_card_entry(Statement& stmt) {
    return step_and_read<CardManifestEntry>(stmt, card_entry);
}

std::optional<NoteTag> next_note_tag(Statement& stmt) {
    while (true) {
        auto more = stmt.step();
        if (!more || !*more) return std::nullopt;
        auto id = stmt.get<std::int64_t>(0);
        if (!id) continue;
        auto name = get_text_lossy(stmt, 1, "tags.name");
        if (!name) continue;
        return NoteTag{*id, std::move(*name)};
    }
}

std::optional<AttachmentPath> next_attachment_path(Statement& stmt) {
    while (true) {
        auto more = stmt.step();
        if (!more || !*more) return std::nullopt;
        auto hash = stmt.get<std::string>(0);
        auto path = stmt.get<std::string>(1);
        if (hash && path) return AttachmentPath{std::move(*hash), std::move(*path)};
    }
}

}  // namespace velmora::services::sync_v1::manifest
