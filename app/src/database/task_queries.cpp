// The task readers over many rows: the filtered list of top-level tasks with
// their sub-task counts and links, the sub-tasks of one task, the quick
// search over titles and descriptions, and the five overview counts.
#include "database/task_queries.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "database/in_list.h"
#include "util/json_null.h"
#include "vl_core/text.h"

namespace velmora::database::tasks {

namespace {

// The live sub-tasks of every parent, counted once for the whole list.
constexpr const char* kSubtaskCountsJoin =
    "LEFT JOIN (SELECT parent_task_id, SUM(CASE WHEN status = 1 THEN 1 ELSE 0 END) AS sub_done, "
    "COUNT(*) AS sub_total FROM tasks WHERE is_deleted = 0 AND parent_task_id IS NOT NULL "
    "GROUP BY parent_task_id) s ON s.parent_task_id = t.id";

// The category and every category below it. UNION drops ids already found,
// so parent links that form a loop end the walk instead of repeating it.
constexpr const char* kCategorySubtreeCondition =
    "t.category_id IN (WITH RECURSIVE category_tree(id) AS (SELECT ? UNION "
    "SELECT c.id FROM task_categories c JOIN category_tree ct ON c.parent_id = ct.id) "
    "SELECT id FROM category_tree)";

struct Filter {
    std::vector<std::string> conditions{"t.parent_task_id IS NULL", "t.is_deleted = 0"};
    std::vector<TaskListParam> params;
};

Filter build_filter(const TaskQuery& query) {
    Filter f;
    if (query.status) {
        f.conditions.emplace_back("t.status = ?");
        f.params.emplace_back(std::int64_t{*query.status});
    }
    if (query.priority) {
        f.conditions.emplace_back("t.priority = ?");
        f.params.emplace_back(std::int64_t{*query.priority});
    }
    if (query.keyword) {
        // "%" and "_" in the keyword keep their LIKE meaning on purpose: the
        // list's search box accepts them as wildcards.
        std::string_view keyword = vl_core::trim_white_space(*query.keyword);
        if (!keyword.empty()) {
            f.conditions.emplace_back("(t.title LIKE ? OR IFNULL(t.description, '') LIKE ?)");
            std::string pattern = fmt::format("%{}%", keyword);
            f.params.emplace_back(pattern);
            f.params.emplace_back(std::move(pattern));
        }
    }
    if (query.category_id) {
        f.conditions.emplace_back(kCategorySubtreeCondition);
        f.params.emplace_back(*query.category_id);
    } else if (query.uncategorized.value_or(false)) {
        f.conditions.emplace_back("t.category_id IS NULL");
    }
    if (query.day) {
        std::string_view day = vl_core::trim_white_space(*query.day);
        if (!day.empty()) {
            bool overdue = query.include_overdue.value_or(false);
            f.conditions.emplace_back(fmt::format(
                "(substr(t.due_date, 1, 10) = ? OR substr(t.completed_at, 1, 10) = ?{})",
                overdue ? " OR (t.status = 0 AND substr(t.due_date, 1, 10) < ?)" : ""));
            for (int i = 0; i < (overdue ? 3 : 2); ++i) f.params.emplace_back(std::string(day));
            f.conditions.emplace_back("t.status != 2");
        }
    }
    return f;
}

Result<void> bind_params(vl_core::sql::Statement& stmt, const std::vector<TaskListParam>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        TRY(std::visit([&](const auto& v) { return stmt.bind(index, v); }, params[i]));
    }
    return {};
}

// The links of every listed task with one statement, each appended to its
// task in ascending link id.
Result<void> attach_links(Connection& conn, std::vector<Task>& list) {
    if (list.empty()) return {};
    std::unordered_map<std::int64_t, std::size_t> position;
    position.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) position.emplace(list[i].id, i);
    auto stmt = TRY(conn.prepare(task_links_statement(list.size())));
    // Bound as decimal text; the column's integer affinity compares them as numbers.
    for (std::size_t i = 0; i < list.size(); ++i)
        TRY(stmt.bind(static_cast<int>(i) + 1, std::to_string(list[i].id)));
    while (TRY(stmt.step())) {
        TaskLink link = TRY(task_link_from_row(stmt));
        if (auto it = position.find(link.task_id); it != position.end())
            list[it->second].links.push_back(std::move(link));
    }
    return {};
}

}  // namespace

TaskListStatement task_list_statement(const TaskQuery& query) {
    Filter filter = build_filter(query);
    return {fmt::format("SELECT {} FROM tasks t {} WHERE {} ORDER BY t.status ASC, t.priority ASC, "
                        "(t.due_date IS NULL) ASC, t.due_date ASC, t.updated_at DESC",
                        kTaskColumns, kSubtaskCountsJoin, fmt::join(filter.conditions, " AND ")),
            std::move(filter.params)};
}

std::string task_links_statement(std::size_t count) {
    return fmt::format(
        "SELECT id, task_id, kind, target, label FROM task_links WHERE task_id IN ({}) ORDER BY id",
        in_list_markers(count));
}

Result<std::vector<Task>> query_tasks(DbHandle& db, const TaskQuery& query) {
    TaskListStatement statement = task_list_statement(query);
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(statement.sql));
    TRY(bind_params(stmt, statement.params));
    std::vector<Task> list;
    while (TRY(stmt.step())) list.push_back(TRY(task_from_row(stmt)));
    TRY(attach_links(guard.conn(), list));
    return list;
}

Result<std::vector<Task>> list_subtasks(DbHandle& db, std::int64_t parent_id) {
    auto guard = TRY(lock_conn(db));
    // A sub-task's own sub-tasks are not counted in this list: the joined
    // counts are the constant 0 for every row.
    auto stmt = TRY(guard->prepare(
        fmt::format("SELECT {} FROM tasks t CROSS JOIN (SELECT 0 AS sub_done, 0 AS sub_total) s "
                    "WHERE t.parent_task_id = ?1 AND t.is_deleted = 0 "
                    "ORDER BY t.status ASC, t.created_at ASC, t.id ASC",
                    kTaskColumns)));
    TRY(stmt.bind(1, parent_id));
    std::vector<Task> list;
    while (TRY(stmt.step())) list.push_back(TRY(task_from_row(stmt)));
    return list;
}

// ---- search and statistics ------------------------------------------------------

// Deleted tasks and sub-tasks are found too.
const char* const kTaskSearchSql =
    "SELECT id, title, IFNULL(description, ''), status, priority, due_date FROM tasks "
    "WHERE title LIKE ?1 OR IFNULL(description, '') LIKE ?1 "
    "ORDER BY status ASC, priority ASC, (due_date IS NULL) ASC, due_date ASC, "
    "updated_at DESC LIMIT ?2";

// Sub-tasks count like any task; abandoned and deleted ones count nowhere.
// A date-only due date falls due at the end of its day; a text the date
// functions cannot read gives NULL and so counts neither as overdue nor as
// due today.
const std::array<const char*, 5> kTaskStatsSql = {
    "SELECT COUNT(*) FROM tasks WHERE status = 0 AND is_deleted = 0",
    "SELECT COUNT(*) FROM tasks WHERE status = 1 AND is_deleted = 0",
    "SELECT COUNT(*) FROM tasks WHERE status = 0 AND priority = 0 AND is_deleted = 0",
    "SELECT COUNT(*) FROM tasks WHERE status = 0 AND is_deleted = 0 AND due_date IS NOT NULL AND "
    "datetime(CASE WHEN length(due_date) > 10 THEN due_date ELSE due_date || ' 23:59:59' END) "
    "< datetime('now', 'localtime')",
    "SELECT COUNT(*) FROM tasks WHERE status = 0 AND is_deleted = 0 AND due_date IS NOT NULL AND "
    "date(due_date) = date('now', 'localtime')",
};

nlohmann::ordered_json to_json(const TaskSearchHit& hit) {
    nlohmann::ordered_json j;
    j["id"] = hit.id;
    j["title"] = hit.title;
    j["snippet"] = hit.snippet;
    j["status"] = hit.status;
    j["priority"] = hit.priority;
    j["dueDate"] = util::or_null(hit.due_date);
    return j;
}

nlohmann::ordered_json to_json(const TaskStats& stats) {
    nlohmann::ordered_json j;
    j["totalTodo"] = stats.total_todo;
    j["totalDone"] = stats.total_done;
    j["urgentTodo"] = stats.urgent_todo;
    j["overdue"] = stats.overdue;
    j["dueToday"] = stats.due_today;
    return j;
}

Result<std::vector<TaskSearchHit>> search_tasks(DbHandle& db, std::string_view query,
                                                std::int64_t limit) {
    // "%" and "_" keep their LIKE meaning, as in the list's keyword.
    std::string pattern = fmt::format("%{}%", query);
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(kTaskSearchSql));
    TRY(stmt.bind(1, pattern));
    TRY(stmt.bind(2, limit));
    std::vector<TaskSearchHit> hits;
    while (TRY(stmt.step())) {
        TaskSearchHit hit;
        hit.id = TRY(stmt.get<std::int64_t>(0));
        hit.title = TRY(stmt.get<std::string>(1));
        hit.snippet = TRY(stmt.get<std::string>(2));
        hit.status = TRY(stmt.get<std::int32_t>(3));
        hit.priority = TRY(stmt.get<std::int32_t>(4));
        hit.due_date = TRY(stmt.get<std::optional<std::string>>(5));
        hits.push_back(std::move(hit));
    }
    return hits;
}

Result<TaskStats> get_task_stats(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    std::array<std::int64_t, 5> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i)
        counts[i] = TRY(guard->query_value<std::int64_t>(kTaskStatsSql[i]));
    return TaskStats{.total_todo = counts[0],
                     .total_done = counts[1],
                     .urgent_todo = counts[2],
                     .overdue = counts[3],
                     .due_today = counts[4]};
}

}  // namespace velmora::database::tasks
