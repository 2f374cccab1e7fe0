// The tasks of the content step: rows, reminder marks, parent links.
#include <fmt/format.h>

#include <string>

#include "database/app_config.h"
#include "database/projects.h"
#include "database/sync_content.h"
#include "database/task_categories.h"
#include "database/task_reminders.h"
#include "database/tasks.h"
#include "services/sync_v1/pull_content.h"
#include "services/sync_v1/results.h"

namespace velmora::services::sync_v1::pull {

namespace {

using manifest::TaskManifestEntry;

// A task's local link by a remote stable id: the id, or none when the
// uuid is absent, names nothing here or its lookup fails (the failure is a
// line, the task is written without the link).
template <class Find>
std::optional<std::int64_t> resolve_link(database::DbHandle& db,
                                         const std::optional<std::string>& uuid, Find find,
                                         std::string_view what, const TaskManifestEntry& e,
                                         std::vector<std::string>& errors) {
    // An absent uuid is an ordinary case, not an error: the task simply has no such link, so
    // nothing is reported.
    if (!uuid) return std::nullopt;
    auto found = find(db, *uuid);
    if (!found) {
        errors.push_back(fmt::format("任务 {} 查 {} 失败: {}", shown_text(e.title), what,
                                     found.error().display()));
        return std::nullopt;
    }
    // The lookup's value is itself optional, so a uuid without a local row comes back as an empty
    // id and, unlike a failed lookup, adds no error line.
    return *found;
}

// Carries the entry's fields over unchanged, including an empty repeat_kind or an interval below
// 1, which only insert_task replaces. The reminder offset and the parent are not among these
// values; the later passes of apply_tasks write them.
database::sync_content::RemoteTaskValues task_values(const TaskManifestEntry& e,
                                                     std::optional<std::int64_t> category_id,
                                                     std::optional<std::int64_t> project_id) {
    return {.title = e.title,
            .description = e.description,
            .priority = e.priority,
            .important = e.important,
            .status = e.status,
            .due_date = e.due_date,
            .start_date = e.start_date,
            .completed_at = e.completed_at,
            .kanban_stage = e.kanban_stage,
            .category_id = category_id,
            .project_id = project_id,
            .repeat_kind = e.repeat_kind,
            .repeat_interval = e.repeat_interval,
            .repeat_weekdays = e.repeat_weekdays,
            .repeat_until = e.repeat_until,
            .repeat_count = e.repeat_count};
}

// A new row in one transaction. A new task gets the defaults of the task
// editor where the remote leaves a repetition unset.
Result<std::int64_t> insert_task(database::DbHandle& db, const TaskManifestEntry& e,
                                 std::optional<std::int64_t> category_id,
                                 std::optional<std::int64_t> project_id) {
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    // Every TRY before the commit leaves the function early, so an id is returned only for a row
    // whose transaction was committed.
    auto transaction = TRY(vl_core::sql::Savepoint::begin_write(conn, "pull_task"));
    // The view points into the entry or at a literal, so nothing is copied; the entry outlives the
    // statement below.
    const std::string_view repeat_kind =
        e.repeat_kind.empty() ? std::string_view("none") : std::string_view(e.repeat_kind);
    // An interval of 0 or -2 becomes 1, while 3 stays 3.
    const std::int64_t repeat_interval = e.repeat_interval < 1 ? 1 : e.repeat_interval;
    // The parent starts as NULL because its row may not exist yet; the last pass of apply_tasks
    // fills it in. Parameter 19 is used twice, so created_at and updated_at both take the entry's
    // edit time. With two columns given as literal NULL, the numbers shift against the column
    // list: category_id is the 13th column but ?12. Adding a column means checking both the
    // numbers and the argument order.
    TRY(conn.execute(
        "INSERT INTO tasks (title, description, priority, important, due_date, "
        "remind_before_minutes, repeat_kind, repeat_interval, repeat_weekdays, repeat_until, "
        "repeat_count, source_batch_id, category_id, parent_task_id, project_id, start_date, "
        "stable_uuid, status, completed_at, kanban_stage, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12, NULL, ?13, ?14, ?15, "
        "?16, ?17, ?18, ?19, ?19)",
        e.title, e.description, static_cast<std::int64_t>(e.priority), e.important, e.due_date,
        e.remind_before_minutes, repeat_kind, repeat_interval, e.repeat_weekdays, e.repeat_until,
        e.repeat_count, category_id, project_id, e.start_date, e.stable_id,
        static_cast<std::int64_t>(e.status), e.completed_at, e.kanban_stage, e.updated_at));
    // Read while the guard still holds the connection, since another insert on it would change the
    // value.
    const std::int64_t id = conn.last_insert_rowid();
    TRY(transaction.commit());
    return id;
}

// Sets the offset, then marks a reminder whose instant has passed as given
// (keeping an earlier mark) and arms one that lies ahead, for open live
// tasks that have a reminder at all.
Result<void> sync_reminder(database::DbHandle& db, std::int64_t id, const TaskManifestEntry& e,
                           std::string_view all_day_time) {
    namespace tr = database::task_reminders;
    // Built once and reused for every entry. With an instant of 09:00 and a clock of 10:00, an
    // unset mark becomes 10:00 and a mark of 09:01 stays; with an instant of tomorrow the mark is
    // cleared. An instant that evaluates to NULL also falls to ELSE and clears it.
    static const std::string mark_sql =
        std::string("UPDATE tasks SET reminded_at = CASE WHEN ") + tr::kReminderInstantSql +
        " <= datetime('now','localtime') THEN COALESCE(reminded_at, "
        "datetime('now','localtime')) ELSE NULL END WHERE id = ?2 AND status = 0 AND "
        "is_deleted = 0 AND " +
        tr::kHasReminderSql;
    auto guard = TRY(database::lock_conn(db));
    // The offset is written first so that the second statement judges the row with its new value.
    // This one has no status condition, so finished tasks get their offset too. Neither statement
    // touches updated_at.
    TRY(guard->execute("UPDATE tasks SET remind_before_minutes = ?1 WHERE id = ?2",
                       e.remind_before_minutes, id));
    TRY(guard->execute(mark_sql, all_day_time, id));
    return {};
}

Result<void> set_task_parent(database::DbHandle& db, std::int64_t id, std::int64_t parent_id,
                             std::string_view updated_at) {
    auto guard = TRY(database::lock_conn(db));
    // The edit time comes from the entry rather than the clock, so linking a parent does not make
    // the task look edited on this device.
    TRY(guard->execute("UPDATE tasks SET parent_task_id = ?1, updated_at = ?2 WHERE id = ?3",
                       parent_id, updated_at, id));
    return {};
}

// Folds a failed lookup and an unknown uuid into the same empty answer, so callers can skip the
// entry with one test.
std::optional<std::int64_t> own_id(database::DbHandle& db, const TaskManifestEntry& e) {
    auto found = database::tasks::find_task_id_by_uuid(db, e.stable_id);
    return found ? *found : std::nullopt;
}

}  // namespace

// Works in three passes over the same entries: rows first, then reminders, then parents, because
// the later two need the rows to exist. A problem with one task becomes a line in errors and the
// loop goes on with the next.
void apply_tasks(database::DbHandle& db, std::span<const TaskManifestEntry> entries,
                 std::vector<std::string>& errors) {
    using database::sync_content::update_task_from_remote;
    for (const TaskManifestEntry& e : entries) {
        const auto project_id =
            resolve_link(db, e.project_uuid, database::projects::find_project_id_by_uuid,
                         "project_uuid", e, errors);
        const auto category_id =
            resolve_link(db, e.category_uuid, database::task_categories::find_category_id_by_uuid,
                         "category_uuid", e, errors);
        auto found = database::tasks::find_task_id_by_uuid(db, e.stable_id);
        if (!found) {
            errors.push_back(fmt::format("查任务 UUID 失败 {}: {}", shown_text(e.title),
                                         found.error().display()));
            continue;
        }
        const auto values = task_values(e, category_id, project_id);
        // The outer result was checked above; this tests the optional inside it. A stable id that
        // appears twice in the batch is inserted the first time and updated the second.
        if (*found) {
            if (auto updated =
                    update_task_from_remote(db, **found, values, e.tombstone, e.updated_at);
                !updated)
                errors.push_back(fmt::format("更新本地任务 {} 失败: {}", shown_text(e.title),
                                             updated.error().display()));
            continue;
        }
        auto created = insert_task(db, e, category_id, project_id);
        if (!created) {
            errors.push_back(fmt::format("创建本地任务 {} 失败: {}", shown_text(e.title),
                                         created.error().display()));
            continue;
        }
        // The insert writes no deletion flag, so a task that arrives already deleted is created
        // first and then marked through the same update that existing rows use.
        if (e.tombstone) {
            if (auto marked = update_task_from_remote(db, *created, values, true, e.updated_at);
                !marked)
                errors.push_back(fmt::format("对新建任务 {} 落 tombstone 失败: {}",
                                             shown_text(e.title), marked.error().display()));
        }
    }

    // Read once, so all reminders of this run are judged by the same all-day time.
    const std::string all_day_time = database::app_config::all_day_reminder_time(db);
    for (const TaskManifestEntry& e : entries) {
        if (e.tombstone) continue;
        const auto id = own_id(db, e);
        // No id here usually means the first pass could not create the row, and that has its own
        // error line already.
        if (!id) continue;
        if (auto done = sync_reminder(db, *id, e, all_day_time); !done)
            errors.push_back(fmt::format("同步任务 {} 的提醒设置失败: {}", shown_text(e.title),
                                         done.error().display()));
    }

    // Parents need a pass of their own because a child may precede its parent: with the child at
    // index 0 and the parent at index 4, the lookup succeeds only once all rows are written.
    for (const TaskManifestEntry& e : entries) {
        if (!e.parent_task_uuid || e.parent_task_uuid->empty()) continue;
        const std::string& parent_uuid = *e.parent_task_uuid;
        auto parent = database::tasks::find_task_id_by_uuid(db, parent_uuid);
        if (!parent) {
            errors.push_back(fmt::format("查父任务 UUID {} 失败: {}", shown_text(parent_uuid),
                                         parent.error().display()));
            continue;
        }
        // An unknown parent is reported, and the task keeps the parent_task_id it has, which is
        // NULL for a row created in this run.
        if (!*parent) {
            errors.push_back(fmt::format("任务 {} 的父任务 UUID {} 本地未找到（同批未拉到？）",
                                         shown_text(e.title), shown_text(parent_uuid)));
            continue;
        }
        const auto id = own_id(db, e);
        if (!id) continue;
        if (auto done = set_task_parent(db, *id, **parent, e.updated_at); !done)
            errors.push_back(fmt::format("回填任务 {} 的 parent_task_id 失败: {}",
                                         shown_text(e.title), done.error().display()));
    }
}

}  // namespace velmora::services::sync_v1::pull
