/*
 * Stores projects and reads them back, either with counts of their top-level tasks or as plain
 * rows for sync. list_projects and get_project share kProjectColumns and project_from_row but fill
 * the two count placeholders with different SQL; the sync list has its own statement and reader.
 * Changes are collected column by column into a single UPDATE, and deletion only marks the project
 * after detaching its live tasks. Each database function holds the connection lock until it
 * returns.
 */
#include "database/projects.h"

#include <fmt/format.h>

#include "database/column_updates.h"
#include "database/task_categories.h"
#include "database/text_health.h"
#include "util/json_null.h"
#include "vl_core/hash.h"

namespace velmora::database::projects {

namespace {

using vl_core::sql::Statement;

// The project columns with the two counts in the record's order; the counts
// are the placeholders {active} and {done}.
constexpr const char* kProjectColumns =
    "p.id, p.name, p.description, p.color, p.start_date, p.end_date, p.archived, p.sort_order, "
    "p.created_at, p.updated_at, {active}, {done}, p.stable_uuid, p.is_deleted";

// The indexes follow kProjectColumns, where the counts sit at 10 and 11, ahead of the uuid and the
// deleted flag. Both flags are read as integers, and a value other than 0 counts as true.
vl_core::sql::Result<Project> project_from_row(const Statement& row) {
    Project p;
    p.id = TRY(row.get<std::int64_t>(0));
    p.name = TRY(row.get<std::string>(1));
    p.description = TRY(row.get<std::optional<std::string>>(2));
    p.color = TRY(row.get<std::string>(3));
    p.start_date = TRY(row.get<std::optional<std::string>>(4));
    p.end_date = TRY(row.get<std::optional<std::string>>(5));
    p.archived = TRY(row.get<std::int64_t>(6)) != 0;
    p.sort_order = TRY(row.get<std::int32_t>(7));
    p.created_at = TRY(row.get<std::string>(8));
    p.updated_at = TRY(row.get<std::string>(9));
    p.active_task_count = TRY(row.get<std::int64_t>(10));
    p.done_task_count = TRY(row.get<std::int64_t>(11));
    p.stable_uuid = TRY(row.get<std::optional<std::string>>(12));
    p.is_deleted = TRY(row.get<std::int64_t>(13)) != 0;
    return p;
}

// A row of the sync statement; text columns are read through the repairing
// readers.
vl_core::sql::Result<Project> next_project(const Statement& row) {
    using text_health::get_opt_text_lossy;
    using text_health::get_text_lossy;
    // The sync statement selects no task counts, so the uuid is at 10 and the deleted flag at 11,
    // two lower than in project_from_row. The count fields of the record are not filled from the
    // row. The name passed with each text column says which table and column it came from.
    Project p;
    p.id = TRY(row.get<std::int64_t>(0));
    p.name = TRY(get_text_lossy(row, 1, "projects.name"));
    p.description = TRY(get_opt_text_lossy(row, 2, "projects.description"));
    p.color = TRY(get_text_lossy(row, 3, "projects.color"));
    p.start_date = TRY(get_opt_text_lossy(row, 4, "projects.start_date"));
    p.end_date = TRY(get_opt_text_lossy(row, 5, "projects.end_date"));
    p.archived = TRY(row.get<bool>(6));
    p.sort_order = TRY(row.get<std::int32_t>(7));
    p.created_at = TRY(get_text_lossy(row, 8, "projects.created_at"));
    p.updated_at = TRY(get_text_lossy(row, 9, "projects.updated_at"));
    p.stable_uuid = TRY(get_opt_text_lossy(row, 10, "projects.stable_uuid"));
    p.is_deleted = TRY(row.get<bool>(11));
    return p;
}

}  // namespace

// There is no WHERE, so archived and deleted projects are returned too, the latter recognizable by
// is_deleted.
Result<std::vector<Project>> list_projects_for_sync(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    std::vector<Project> out;
    TRY(
        guard->for_each_row("SELECT id, name, description, color, start_date, end_date,\n"
                            "archived, sort_order, created_at, updated_at,\n"
                            "stable_uuid, is_deleted\n"
                            "FROM projects\n"
                            "ORDER BY id ASC",
                            [&](Statement& row) -> vl_core::sql::Result<void> {
                                out.push_back(TRY(next_project(row)));
                                return {};
                            }));
    return out;
}

nlohmann::ordered_json to_json(const Project& p) {
    nlohmann::ordered_json j;
    j["id"] = p.id;
    j["name"] = p.name;
    j["description"] = util::or_null(p.description);
    j["color"] = p.color;
    j["startDate"] = util::or_null(p.start_date);
    j["endDate"] = util::or_null(p.end_date);
    j["archived"] = p.archived;
    j["sortOrder"] = p.sort_order;
    j["createdAt"] = p.created_at;
    j["updatedAt"] = p.updated_at;
    j["activeTaskCount"] = p.active_task_count;
    j["doneTaskCount"] = p.done_task_count;
    // Unlike the description and the dates, which appear as null when absent, this key is left out
    // altogether when the project has no uuid.
    if (p.stable_uuid) j["stableUuid"] = *p.stable_uuid;
    j["isDeleted"] = p.is_deleted;
    return j;
}

Result<std::vector<Project>> list_projects(DbHandle& db, bool include_archived) {
    auto guard = TRY(lock_conn(db));
    // The task conditions stand in the ON clause because in the WHERE they would drop projects
    // that have no matching task. Such a project keeps one joined row of NULLs, whose SUM is NULL
    // and becomes 0 through COALESCE. Each comparison yields 1 or 0, so top-level tasks with
    // status 0, 0 and 1 give 2 active and 1 done. Subtasks and deleted tasks are not counted.
    std::string sql = fmt::format(
        "SELECT {} FROM projects p "
        "LEFT JOIN tasks t ON t.project_id = p.id AND t.parent_task_id IS NULL "
        "AND t.is_deleted = 0 "
        "WHERE p.is_deleted = 0{} "
        "GROUP BY p.id ORDER BY p.archived ASC, p.sort_order ASC, p.id ASC",
        fmt::format(kProjectColumns, fmt::arg("active", "COALESCE(SUM(t.status = 0), 0)"),
                    fmt::arg("done", "COALESCE(SUM(t.status = 1), 0)")),
        include_archived ? "" : " AND p.archived = 0");
    std::vector<Project> out;
    TRY(guard->for_each_row(sql, [&](Statement& row) -> vl_core::sql::Result<void> {
        out.push_back(TRY(project_from_row(row)));
        return {};
    }));
    return out;
}

Result<std::optional<Project>> get_project(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    // For a single project the counts come from subqueries instead of a join, so no grouping is
    // needed. The remaining placeholder takes the status, 0 for active and 1 for done, and the
    // conditions must stay equal to those in list_projects for both to report the same numbers.
    constexpr const char* kCount =
        "(SELECT COUNT(*) FROM tasks t WHERE t.project_id = p.id AND t.parent_task_id IS NULL "
        "AND t.is_deleted = 0 AND t.status = {})";
    auto stmt = TRY(guard->prepare(
        fmt::format("SELECT {} FROM projects p WHERE p.id = ?1 AND p.is_deleted = 0",
                    fmt::format(kProjectColumns, fmt::arg("active", fmt::format(kCount, 0)),
                                fmt::arg("done", fmt::format(kCount, 1))))));
    TRY(stmt.bind(1, id));
    // An unknown id and a deleted project both end here; an archived project is still returned.
    if (!TRY(stmt.step())) return std::nullopt;
    return TRY(project_from_row(stmt));
}

Result<std::int64_t> create_project(DbHandle& db, const NewProject& project) {
    auto guard = TRY(lock_conn(db));
    // sort_order, archived and the timestamps are not named, so the table supplies them. The uuid
    // is generated anew for each call.
    TRY(guard->execute(
        "INSERT INTO projects (name, description, color, start_date, end_date, stable_uuid) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        project.name, project.description, task_categories::new_row_color(project.color),
        project.start_date, project.end_date, vl_core::new_uuid_v4()));
    return guard->last_insert_rowid();
}

Result<void> update_project(DbHandle& db, std::int64_t id, const ProjectChanges& changes) {
    auto guard = TRY(lock_conn(db));
    ColumnUpdates updates;
    if (changes.name) updates.set("name = ?", *changes.name);
    // The clear flag wins over a value: with clear_description set and a description given, NULL
    // is written. With neither, the column stays as it is. The two dates follow the same rule.
    if (changes.clear_description)
        updates.set_fixed("description = NULL");
    else if (changes.description)
        updates.set("description = ?", *changes.description);
    if (changes.color) updates.set("color = ?", *changes.color);
    if (changes.clear_start_date)
        updates.set_fixed("start_date = NULL");
    else if (changes.start_date)
        updates.set("start_date = ?", *changes.start_date);
    if (changes.clear_end_date)
        updates.set_fixed("end_date = NULL");
    else if (changes.end_date)
        updates.set("end_date = ?", *changes.end_date);
    // The flag is written as 1 or 0, the form that project_from_row reads back.
    if (changes.archived) updates.set("archived = ?", std::int64_t{*changes.archived ? 1 : 0});
    if (changes.sort_order) updates.set("sort_order = ?", std::int64_t{*changes.sort_order});
    auto not_found = [id] {
        return fail(AppError::not_found(fmt::format("项目 {} 不存在或无变更", id)));
    };
    // This test must come before updated_at is added, since after that the set is no longer empty
    // and a call without changes would still touch the row.
    if (updates.empty()) return not_found();
    updates.set_fixed("updated_at = datetime('now','localtime')");
    if (TRY(updates.run(guard.conn(), "projects", id)) == 0) return not_found();
    return {};
}

Result<void> delete_project(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    // The savepoint joins the two updates, so tasks are not left detached from a project whose
    // marking failed. Being a savepoint, it can also nest inside a transaction that is already
    // open.
    auto transaction = TRY(vl_core::sql::Savepoint::begin(conn, "delete_project"));
    // Only live tasks lose their project; deleted ones keep the old project_id.
    TRY(
        conn.execute("UPDATE tasks SET project_id = NULL, updated_at = datetime('now','localtime') "
                     "WHERE project_id = ?1 AND is_deleted = 0",
                     id));
    auto marked = TRY(
        conn.execute("UPDATE projects SET is_deleted = 1, updated_at = datetime('now','localtime') "
                     "WHERE id = ?1 AND is_deleted = 0",
                     id));
    TRY(transaction.commit());
    // Checked after the commit, so zero marked rows is reported as an error without undoing the
    // task update. A project that is already deleted gives the same answer as an unknown id.
    if (marked == 0) return fail(AppError::not_found(fmt::format("项目 {} 不存在", id)));
    return {};
}

Result<std::optional<std::int64_t>> find_project_id_by_uuid(DbHandle& db, std::string_view uuid) {
    auto guard = TRY(lock_conn(db));
    // is_deleted is not tested, so the id of a deleted project is found as well.
    return TRY(guard->query_optional<std::int64_t>("SELECT id FROM projects WHERE stable_uuid = ?1",
                                                   uuid));
}

}  // namespace velmora::database::projects
