/*
 * Copies remote values onto local rows with one UPDATE each, and pairs the removal of a template
 * with its tombstone inside a savepoint. The two updates do not compare times, so deciding whether
 * the remote record should win is up to the caller. They report a missing row as a count of 0 and
 * not as an error.
 */
#include "database/sync_content.h"

#include <fmt/format.h>

#include "database/task_categories.h"
#include "vl_core/text.h"

namespace velmora::database::sync_content {

namespace {

// The result is a view into the caller's string or the default constant, so `color` must outlive
// its use. Trimming only serves the blank test: " red " is returned with its spaces.
std::string_view color_or_default(const std::optional<std::string>& color) {
    if (color && !vl_core::trim_white_space(*color).empty()) return *color;
    return task_categories::kDefaultColor;
}

// The table a tombstone kind removes rows from. A fixed map: the name goes
// into the statement text, so it never comes from the caller.
std::optional<std::string_view> tombstone_table(std::string_view kind) {
    if (kind == "prompt") return "prompt_templates";
    if (kind == "note_template") return "note_templates";
    return std::nullopt;
}

}  // namespace

Result<std::int64_t> update_project_from_remote(DbHandle& db, std::int64_t id,
                                                const RemoteProjectValues& values, bool archived,
                                                std::int32_t sort_order, bool is_deleted,
                                                std::string_view updated_at) {
    auto guard = TRY(lock_conn(db));
    return TRY(guard->execute(
        "UPDATE projects SET name = ?1, description = ?2, color = ?3, start_date = ?4, "
        "end_date = ?5, archived = ?6, sort_order = ?7, is_deleted = ?8, updated_at = ?9 "
        "WHERE id = ?10",
        vl_core::trim_white_space(values.name), values.description, color_or_default(values.color),
        values.start_date, values.end_date, archived, static_cast<std::int64_t>(sort_order),
        is_deleted, updated_at, id));
}

Result<std::int64_t> update_task_from_remote(DbHandle& db, std::int64_t id,
                                             const RemoteTaskValues& v, bool is_deleted,
                                             std::string_view updated_at) {
    auto guard = TRY(lock_conn(db));
    // Arguments bind by position, so their order must follow the numbers in the statement. The
    // literal null is ?12, the parent link; a value inserted before it shifts every later one.
    return TRY(guard->execute(
        "UPDATE tasks SET title = ?1, description = ?2, priority = ?3, important = ?4, "
        "status = ?5, due_date = ?6, start_date = ?7, completed_at = ?8, kanban_stage = ?9, "
        "category_id = ?10, project_id = ?11, parent_task_id = ?12, repeat_kind = ?13, "
        "repeat_interval = ?14, repeat_weekdays = ?15, repeat_until = ?16, repeat_count = ?17, "
        "is_deleted = ?18, updated_at = ?19 WHERE id = ?20",
        v.title, v.description, static_cast<std::int64_t>(v.priority), v.important,
        static_cast<std::int64_t>(v.status), v.due_date, v.start_date, v.completed_at,
        v.kanban_stage, v.category_id, v.project_id, vl_core::sql::null, v.repeat_kind,
        static_cast<std::int64_t>(v.repeat_interval), v.repeat_weekdays, v.repeat_until,
        v.repeat_count, is_deleted, updated_at, id));
}

Result<bool> delete_content_with_tombstone(DbHandle& db, std::string_view kind,
                                           std::string_view stable_uuid,
                                           std::string_view deleted_at) {
    // The kind is checked before the lock and the savepoint, so an unknown one never reaches the
    // database.
    std::optional<std::string_view> table = tombstone_table(kind);
    if (!table) return fail(AppError::custom(fmt::format("未知的删除记录类型: {}", kind)));
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    auto transaction = TRY(vl_core::sql::Savepoint::begin_write(conn, "content_tombstone"));
    // SQL cannot bind a table name as a parameter, hence the formatted text; the uuid is still
    // bound.
    const std::int64_t deleted = TRY(
        conn.execute(fmt::format("DELETE FROM {} WHERE stable_uuid = ?1", *table), stable_uuid));
    // After the delete trigger's own row, so the remote time is the one kept.
    TRY(
        conn.execute("INSERT OR REPLACE INTO sync_tombstones (kind, stable_uuid, deleted_at) "
                     "VALUES (?1, ?2, ?3)",
                     kind, stable_uuid, deleted_at));
    TRY(transaction.commit());
    // Counts the DELETE alone. Repeating the call for the same uuid writes the tombstone again but
    // answers false.
    return deleted > 0;
}

}  // namespace velmora::database::sync_content
