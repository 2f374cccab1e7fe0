// The task read commands: one task with its links, the filtered task list,
// the sub-tasks of a task, the quick search and the overview counts. Each
// runs as a task, reads its arguments and answers from one hold of the
// connection lock.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "commands/dispatcher.h"
#include "commands/record_reader.h"
#include "commands/registry.h"
#include "database/tasks.h"
#include "state/app_state.h"
#include "vl_core/text.h"

namespace velmora::commands {

namespace {

namespace db_tasks = database::tasks;
using namespace records;

constexpr std::uint64_t kDefaultSearchLimit = 20;
constexpr std::uint64_t kMaxSearchLimit = 50;

// TaskQuery: seven optional snake_case fields, or an array of them in order.
Decoded<db_tasks::TaskQuery> task_query_from_json(const RawJson& value) {
    RecordReader record(value, "TaskQuery",
                        {"status", "keyword", "priority", "category_id", "uncategorized", "day",
                         "include_overdue"});
    if (auto bad = record.shape_error()) return std::unexpected(*bad);
    db_tasks::TaskQuery query;
    query.status = TRY(optional_field(record, 0, decode_i32));
    query.keyword = TRY(optional_field(record, 1, decode_string));
    query.priority = TRY(optional_field(record, 2, decode_i32));
    query.category_id = TRY(optional_field(record, 3, decode_i64));
    query.uncategorized = TRY(optional_field(record, 4, decode_bool));
    query.day = TRY(optional_field(record, 5, decode_string));
    query.include_overdue = TRY(optional_field(record, 6, decode_bool));
    return query;
}

CommandResult get_task(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto id = TRY(arg_int(inv, "id"));
    auto task = TRY(db_tasks::get_task_with_links(*st->db, id));
    if (!task) return std::unexpected(CommandError(fmt::format("任务 {} 不存在", id)));
    return db_tasks::to_json(*task);
}

CommandResult list_tasks(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto query = TRY(read_optional_arg<db_tasks::TaskQuery>(inv, "query", task_query_from_json));
    auto tasks = TRY(db_tasks::query_tasks(*st->db, query.value_or(db_tasks::TaskQuery{})));
    // Lists run to tens of thousands of tasks: written as text directly.
    return answer_record_text(inv, tasks);
}

CommandResult list_subtasks(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto parent_id = TRY(arg_int(inv, "parentId"));
    return answer_record_text(inv, TRY(db_tasks::list_subtasks(*st->db, parent_id)));
}

CommandResult search_tasks(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    auto query = TRY(arg_text(inv, "query"));
    auto limit = TRY(read_optional_arg<std::uint64_t>(inv, "limit", decode_usize));
    std::string_view trimmed = vl_core::trim_white_space(query);
    if (trimmed.empty()) return Json::array();
    auto rows =
        static_cast<std::int64_t>(std::min(limit.value_or(kDefaultSearchLimit), kMaxSearchLimit));
    Json out = Json::array();
    for (const auto& hit : TRY(db_tasks::search_tasks(*st->db, trimmed, rows)))
        out.push_back(db_tasks::to_json(hit));
    return out;
}

CommandResult get_task_stats(Invocation& inv) {
    auto* st = TRY(app_state(inv));
    return db_tasks::to_json(TRY(db_tasks::get_task_stats(*st->db)));
}

}  // namespace

void register_task_read_commands(std::vector<CommandEntry>& table) {
    table.push_back({"get_task", Mode::Async, get_task});
    table.push_back({"list_tasks", Mode::Async, list_tasks});
    table.push_back({"list_subtasks", Mode::Async, list_subtasks});
    table.push_back({"search_tasks", Mode::Async, search_tasks});
    table.push_back({"get_task_stats", Mode::Async, get_task_stats});
}

}  // namespace velmora::commands
