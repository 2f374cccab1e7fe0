/*
 * Carries tasks between database rows and JSON. Rows selected with the shared column list are read
 * by position into records, and one reader here adds a task's links with a second query under the
 * same lock. On the way out, a single walk over the fields feeds two writers, one building a JSON
 * tree and one appending text, so both give the same keys in the same order. A change to the
 * task's columns has to be made in the column list, the row mapper and the field walk together.
 */
#include "database/tasks.h"

#include <fmt/format.h>

#include "util/json_fields.h"
#include "util/json_text.h"

namespace velmora::database::tasks {

const char* const kTaskColumns =
    "t.id, t.title, t.description, t.priority, t.important, t.status, t.due_date, "
    "t.completed_at, t.created_at, t.updated_at, t.remind_before_minutes, t.reminded_at, "
    "t.repeat_kind, t.repeat_interval, t.repeat_weekdays, t.repeat_until, t.repeat_count, "
    "t.repeat_done_count, t.source_batch_id, t.category_id, t.parent_task_id, "
    "t.kanban_stage, t.project_id, t.start_date, t.stable_uuid, t.is_deleted, "
    "COALESCE(s.sub_done, 0), COALESCE(s.sub_total, 0), "
    "(SELECT COUNT(*) FROM task_attachments a WHERE a.task_id = t.id), t.snooze_until";

namespace {

// The fields of the records in their order, once, for both writers: `put`
// takes a key and a value (an optional one being null when empty).
template <class Put>
void link_fields(const TaskLink& link, Put&& put) {
    put("id", link.id);
    put("task_id", link.task_id);
    put("kind", link.kind);
    put("target", link.target);
    put("label", link.label);
}

// The links come through a callback of their own because they are a list of objects: the tree
// writer builds an array from them, the text writer streams them. The order of the calls below is
// the key order of the JSON.
template <class Put, class PutLinks>
void task_fields(const Task& t, Put&& put, PutLinks&& put_links) {
    put("id", t.id);
    put("title", t.title);
    put("description", t.description);
    put("priority", t.priority);
    put("important", t.important);
    put("status", t.status);
    put("due_date", t.due_date);
    put("completed_at", t.completed_at);
    put("created_at", t.created_at);
    put("updated_at", t.updated_at);
    put("remind_before_minutes", t.remind_before_minutes);
    put("reminded_at", t.reminded_at);
    put("repeat_kind", t.repeat_kind);
    put("repeat_interval", t.repeat_interval);
    put("repeat_weekdays", t.repeat_weekdays);
    put("repeat_until", t.repeat_until);
    put("repeat_count", t.repeat_count);
    put("repeat_done_count", t.repeat_done_count);
    put("source_batch_id", t.source_batch_id);
    put("category_id", t.category_id);
    put("parent_task_id", t.parent_task_id);
    put("kanban_stage", t.kanban_stage);
    put("project_id", t.project_id);
    put("start_date", t.start_date);
    // An empty optional handed to put would appear as null, so leaving the key out takes this
    // test.
    if (t.stable_uuid) put("stable_uuid", *t.stable_uuid);
    put("is_deleted", t.is_deleted);
    put("subtask_done", t.subtask_done);
    put("subtask_total", t.subtask_total);
    put("attachment_count", t.attachment_count);
    put("snooze_until", t.snooze_until);
    put_links("links", t.links);
}

}  // namespace

nlohmann::ordered_json to_json(const TaskLink& link) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // A reference into j, so what the field writer adds lands in the object that is returned.
    auto& fields = j.get_ref<nlohmann::ordered_json::object_t&>();
    link_fields(link, util::JsonTreeFields{fields});
    return j;
}

nlohmann::ordered_json to_json(const Task& t) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto& fields = j.get_ref<nlohmann::ordered_json::object_t&>();
    // 30 column fields plus "links" make 31, or 30 when the uuid is left out. The ordered object
    // keeps its entries in a vector, so reserving avoids moving them as it grows.
    fields.reserve(31);
    task_fields(t, util::JsonTreeFields{fields},
                [&fields](const char* key, const std::vector<TaskLink>& links) {
                    nlohmann::ordered_json list = nlohmann::ordered_json::array();
                    list.get_ref<nlohmann::ordered_json::array_t&>().reserve(links.size());
                    for (const TaskLink& link : links) list.push_back(to_json(link));
                    // Appends straight to the underlying vector without a search for an equal key,
                    // which holds because "links" is added once per task.
                    fields.emplace_back(key, std::move(list));
                });
    return j;
}

// Writes one complete object and nothing around it, so the caller opens and closes any array it
// belongs to.
void write_json(util::JsonText& out, const Task& t) {
    out.begin_object();
    task_fields(t, util::JsonTextFields{out},
                [&out](const char* key, const std::vector<TaskLink>& links) {
                    // The key has to come before the array opens. A task without links still gets
                    // "links" with an empty array.
                    out.key(key);
                    out.begin_array();
                    for (const TaskLink& link : links) {
                        out.begin_object();
                        link_fields(link, util::JsonTextFields{out});
                        out.end_object();
                    }
                    out.end_array();
                });
    out.end_object();
}

std::string to_json_text(const std::vector<Task>& tasks) {
    util::JsonText out;
    // About 700 bytes a task with its keys; one allocation for most lists.
    out.reserve(tasks.size() * 768 + 2);
    out.begin_array();
    for (const Task& t : tasks) write_json(out, t);
    out.end_array();
    return out.take();
}

// Holds a full tree for all tasks at once, unlike to_json_text, which suits callers that go on
// working with the JSON value.
nlohmann::ordered_json to_json(const std::vector<Task>& tasks) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    list.get_ref<nlohmann::ordered_json::array_t&>().reserve(tasks.size());
    for (const Task& t : tasks) list.push_back(to_json(t));
    return list;
}

namespace {

// A boolean column: any integer other than 0 is true, whatever its width;
// NULL and other storage classes fail.
vl_core::sql::Result<bool> read_flag(const vl_core::sql::Statement& row, int index) {
    return TRY(row.get<std::int64_t>(index)) != 0;
}

}  // namespace

// Reads strictly by index, so the statement must select kTaskColumns first and unchanged. The
// first column that fails returns its error and the half-filled task is dropped. Columns that may
// be NULL are read as optionals, where NULL becomes an empty value.
vl_core::sql::Result<Task> task_from_row(const vl_core::sql::Statement& row) {
    Task t;
    t.id = TRY(row.get<std::int64_t>(0));
    t.title = TRY(row.get<std::string>(1));
    t.description = TRY(row.get<std::optional<std::string>>(2));
    t.priority = TRY(row.get<std::int32_t>(3));
    t.important = TRY(read_flag(row, 4));
    t.status = TRY(row.get<std::int32_t>(5));
    t.due_date = TRY(row.get<std::optional<std::string>>(6));
    t.completed_at = TRY(row.get<std::optional<std::string>>(7));
    t.created_at = TRY(row.get<std::string>(8));
    t.updated_at = TRY(row.get<std::string>(9));
    t.remind_before_minutes = TRY(row.get<std::optional<std::int32_t>>(10));
    t.reminded_at = TRY(row.get<std::optional<std::string>>(11));
    t.repeat_kind = TRY(row.get<std::string>(12));
    t.repeat_interval = TRY(row.get<std::int32_t>(13));
    t.repeat_weekdays = TRY(row.get<std::optional<std::string>>(14));
    t.repeat_until = TRY(row.get<std::optional<std::string>>(15));
    t.repeat_count = TRY(row.get<std::optional<std::int32_t>>(16));
    t.repeat_done_count = TRY(row.get<std::int32_t>(17));
    t.source_batch_id = TRY(row.get<std::optional<std::string>>(18));
    t.category_id = TRY(row.get<std::optional<std::int64_t>>(19));
    t.parent_task_id = TRY(row.get<std::optional<std::int64_t>>(20));
    t.kanban_stage = TRY(row.get<std::string>(21));
    t.project_id = TRY(row.get<std::optional<std::int64_t>>(22));
    t.start_date = TRY(row.get<std::optional<std::string>>(23));
    t.stable_uuid = TRY(row.get<std::optional<std::string>>(24));
    t.is_deleted = TRY(read_flag(row, 25));
    // From here the values are computed by the query and are not columns of the task's own row.
    t.subtask_done = TRY(row.get<std::int32_t>(26));
    t.subtask_total = TRY(row.get<std::int32_t>(27));
    t.attachment_count = TRY(row.get<std::int32_t>(28));
    // A stored column again, read after the computed ones because the column list ends with it.
    t.snooze_until = TRY(row.get<std::optional<std::string>>(29));
    return t;
}

// The indexes follow the SELECT in get_task_with_links. The label may be NULL, while a NULL in
// another column fails the read.
vl_core::sql::Result<TaskLink> task_link_from_row(const vl_core::sql::Statement& row) {
    TaskLink link;
    link.id = TRY(row.get<std::int64_t>(0));
    link.task_id = TRY(row.get<std::int64_t>(1));
    link.kind = TRY(row.get<std::string>(2));
    link.target = TRY(row.get<std::string>(3));
    link.label = TRY(row.get<std::optional<std::string>>(4));
    return link;
}

Result<std::optional<Task>> get_task_with_links(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    // The parameter ?1 stands in both the subquery and the outer WHERE, so one bind serves both.
    // Limiting the subquery to this parent avoids grouping the sub-tasks of all others. Live
    // sub-tasks with statuses 0, 1, 1 and 2 give sub_done 2 and sub_total 4, so abandoned ones
    // count in the total.
    auto stmt = TRY(guard->prepare(fmt::format(
        "SELECT {} FROM tasks t "
        "LEFT JOIN (SELECT parent_task_id, SUM(CASE WHEN status = 1 THEN 1 ELSE 0 END) AS "
        "sub_done, COUNT(*) AS sub_total FROM tasks WHERE is_deleted = 0 AND parent_task_id = ?1 "
        "GROUP BY parent_task_id) s ON s.parent_task_id = t.id "
        "WHERE t.id = ?1 AND t.is_deleted = 0",
        kTaskColumns)));
    TRY(stmt.bind(1, id));
    // No row is a normal answer here, returned as an empty optional and kept apart from a database
    // error.
    if (!TRY(stmt.step())) return std::nullopt;
    Task task = TRY(task_from_row(stmt));
    // Links are fetched separately because a join would repeat the task row for each link. One
    // link that cannot be read fails the whole call instead of giving a shortened list.
    auto links = TRY(guard->prepare(
        "SELECT id, task_id, kind, target, label FROM task_links WHERE task_id = ?1 ORDER BY id"));
    TRY(links.bind(1, id));
    while (TRY(links.step())) task.links.push_back(TRY(task_link_from_row(links)));
    return task;
}

// Looks a task up by the uuid that create_task stores with each new row, and yields just the row
// id, without reading the record.
Result<std::optional<std::int64_t>> find_task_id_by_uuid(DbHandle& db, std::string_view uuid) {
    auto guard = TRY(lock_conn(db));
    return TRY(
        guard->query_optional<std::int64_t>("SELECT id FROM tasks WHERE stable_uuid = ?1", uuid));
}

}  // namespace velmora::database::tasks
