// The task tools: list_tasks, list_subtasks, create_task and update_task.
#include <fmt/format.h>

#include "vl_core/hash.h"
#include "vl_core/text.h"
#include "vl_core/tool_args.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace vl_core::tools {

namespace {

// read_tasks fetches these columns by position, 0 for t.id up to 9 for t.updated_at, so a change
// in order or number must be made in both places. The prefix obliges each query to alias tasks as
// t.
constexpr const char* kTaskColumns =
    "t.id, t.title, t.description, t.priority, t.important, t.status, t.due_date, "
    "t.completed_at, t.created_at, t.updated_at";

// Expects a statement that selects kTaskColumns and has its parameters bound already. It steps
// until no row is left, and the first failing step or column read abandons the whole list. The
// columns read as std::optional are the ones that may be NULL, such as completed_at on a task that
// is not done.
sql::Result<nlohmann::ordered_json> read_tasks(sql::Statement& stmt) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    while (TRY(stmt.step())) {
        nlohmann::ordered_json item;
        item["id"] = TRY(stmt.get<std::int64_t>(0));
        item["title"] = TRY(stmt.get<std::string>(1));
        item["description"] = nullable(TRY(stmt.get<std::optional<std::string>>(2)));
        item["priority"] = TRY(stmt.get<std::int64_t>(3));
        item["important"] = TRY(stmt.get<bool>(4));
        item["status"] = TRY(stmt.get<std::int64_t>(5));
        item["due_date"] = nullable(TRY(stmt.get<std::optional<std::string>>(6)));
        item["completed_at"] = nullable(TRY(stmt.get<std::optional<std::string>>(7)));
        item["created_at"] = TRY(stmt.get<std::string>(8));
        item["updated_at"] = TRY(stmt.get<std::string>(9));
        list.push_back(std::move(item));
    }
    return list;
}

}  // namespace

// Lists top-level tasks only; children are reached through list_subtasks. The WHERE clause is
// assembled from fixed fragments, while the caller's values travel only as bound parameters.
ToolResult list_tasks(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<ListTasksArgs>(arguments));
    const std::int64_t limit = effective_limit(args.limit, 50, 200);
    // Each fragment added here uses unnumbered placeholders, so the binds further down must follow
    // the same order and the same conditions.
    std::vector<std::string> conditions{"t.parent_task_id IS NULL"};
    std::string pattern;
    if (args.status) conditions.emplace_back("t.status = ?");
    // A blank keyword counts as no keyword. The view points into args.keyword, which therefore has
    // to outlive it.
    const std::string_view keyword =
        args.keyword ? trim_white_space(*args.keyword) : std::string_view{};
    if (!keyword.empty()) {
        conditions.emplace_back("(t.title LIKE ? OR IFNULL(t.description, '') LIKE ?)");
        pattern = "%" + std::string(keyword) + "%";
    }
    // SQLite sorts NULL before other values, so the IS NULL term, 0 for dated and 1 for undated
    // tasks, comes first to push undated ones back. Within one priority, tasks due on the 3rd, on
    // the 9th and never are listed in that order.
    const std::string sql_text = fmt::format(
        "SELECT {} FROM tasks t WHERE {} ORDER BY t.priority ASC, (t.due_date IS NULL) ASC, "
        "t.due_date ASC, t.updated_at DESC LIMIT ?",
        kTaskColumns, fmt::join(conditions, " AND "));

    auto guard = TRY(lock_tool_connection(ctx));
    auto list = [&]() -> sql::Result<nlohmann::ordered_json> {
        auto stmt = TRY(guard->prepare(sql_text));
        // With status and keyword both given, status takes index 1, the pattern 2 and 3, and the
        // limit 4. With neither, the limit takes index 1.
        int index = 0;
        if (args.status) TRY(stmt.bind(++index, *args.status));
        if (!keyword.empty()) {
            TRY(stmt.bind(++index, pattern));
            TRY(stmt.bind(++index, pattern));
        }
        TRY(stmt.bind(++index, limit));
        return read_tasks(stmt);
    }();
    if (!list) return std::unexpected(db_error("list_tasks", list.error()));
    return to_answer(*list);
}

// Returns direct children only. Status ascending puts open tasks (0) before finished ones (1), the
// values update_task writes. An unknown parent gives an empty list.
ToolResult list_subtasks(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<ListSubtasksArgs>(arguments));
    const std::int64_t limit = effective_limit(args.limit, 50, 200);
    auto guard = TRY(lock_tool_connection(ctx));
    auto list = [&]() -> sql::Result<nlohmann::ordered_json> {
        auto stmt = TRY(guard->prepare(
            fmt::format("SELECT {} FROM tasks t WHERE t.parent_task_id = ?1 "
                        "ORDER BY t.status ASC, t.priority ASC, t.created_at ASC LIMIT ?2",
                        kTaskColumns)));
        TRY(stmt.bind_all(args.parent_task_id, limit));
        return read_tasks(stmt);
    }();
    if (!list) return std::unexpected(db_error("list_subtasks", list.error()));
    return to_answer(*list);
}

ToolResult create_task(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<CreateTaskArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    const std::string title(trim_white_space(args.title));
    if (title.empty()) return std::unexpected(Error::invalid_params("title 不能为空"));
    auto guard = TRY(lock_tool_connection(ctx));
    const std::string uuid = new_uuid_v4();
    // Status is fixed at 0, so a new task starts open. Without a given priority it gets 1, and
    // without a given importance it is stored as 0.
    auto inserted = guard->execute(
        "INSERT INTO tasks (title, description, priority, important, status, due_date, "
        "stable_uuid) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6)",
        title, args.description, args.priority.value_or(1),
        static_cast<std::int64_t>(args.important.value_or(false) ? 1 : 0), args.due_date, uuid);
    if (!inserted) return std::unexpected(db_error("create_task", inserted.error()));
    nlohmann::ordered_json j;
    // Read while the connection lock is still held, so that no other tool call can insert in
    // between.
    j["id"] = guard->last_insert_rowid();
    j["title"] = title;
    return to_answer(j);
}

// Changes only the fields that were passed; columns of absent ones never enter the SET list.
ToolResult update_task(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<UpdateTaskArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    // Without this check the list would still hold updated_at, and an empty request would touch
    // the row and report success.
    if (!args.title && !args.description && !args.priority && !args.important && !args.due_date &&
        !args.mark_done)
        return std::unexpected(Error::invalid_params("至少要传一个字段"));

    std::vector<std::string> sets;
    if (args.title) sets.emplace_back("title = ?");
    if (args.description) sets.emplace_back("description = ?");
    if (args.priority) sets.emplace_back("priority = ?");
    if (args.important) sets.emplace_back("important = ?");
    if (args.due_date) sets.emplace_back("due_date = ?");
    // mark_done has three states: absent leaves the status alone, true finishes the task, false
    // reopens it and clears completed_at. These fragments carry no placeholder and so have no
    // matching bind below.
    if (args.mark_done) {
        if (*args.mark_done) {
            sets.emplace_back("status = 1");
            sets.emplace_back("completed_at = datetime('now', 'localtime')");
        } else {
            sets.emplace_back("status = 0");
            sets.emplace_back("completed_at = NULL");
        }
    }
    sets.emplace_back("updated_at = datetime('now', 'localtime')");

    auto guard = TRY(lock_tool_connection(ctx));
    auto changed = [&]() -> sql::Result<std::int64_t> {
        auto stmt = TRY(
            guard->prepare(fmt::format("UPDATE tasks SET {} WHERE id = ?", fmt::join(sets, ", "))));
        // Binds must mirror the order in which `sets` was filled. With title and due_date given,
        // the title takes index 1, due_date 2 and the id 3.
        int index = 0;
        if (args.title) TRY(stmt.bind(++index, *args.title));
        if (args.description) TRY(stmt.bind(++index, *args.description));
        if (args.priority) TRY(stmt.bind(++index, *args.priority));
        if (args.important)
            TRY(stmt.bind(++index, static_cast<std::int64_t>(*args.important ? 1 : 0)));
        if (args.due_date) TRY(stmt.bind(++index, *args.due_date));
        TRY(stmt.bind(++index, args.id));
        return stmt.execute();
    }();
    if (!changed) return std::unexpected(db_error("update_task", changed.error()));
    // SQLite counts a matched row as changed even if its values stay equal, so 0 means that no
    // task has this id.
    if (*changed == 0)
        return std::unexpected(Error::invalid_params(fmt::format("任务 {} 不存在", args.id)));
    // Doubled braces are fmt's escape for literal ones: id 7 gives {"id":7,"updated":true}. An
    // integer needs no JSON escaping, so the text can be built directly.
    return fmt::format("{{\"id\":{},\"updated\":true}}", args.id);
}

}  // namespace vl_core::tools
