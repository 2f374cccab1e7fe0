#include "database/tasks.h"

#include "util/json_null.h"

namespace velmora::database::tasks {

using util::or_null;

const char* const kTaskColumns =
    "t.id, t.title, t.description, t.priority, t.important, t.status, t.due_date, "
    "t.completed_at, t.created_at, t.updated_at, t.remind_before_minutes, t.reminded_at, "
    "t.repeat_kind, t.repeat_interval, t.repeat_weekdays, t.repeat_until, t.repeat_count, "
    "t.repeat_done_count, t.source_batch_id, t.category_id, t.parent_task_id, "
    "t.kanban_stage, t.project_id, t.start_date, t.stable_uuid, t.is_deleted, "
    "COALESCE(s.sub_done, 0), COALESCE(s.sub_total, 0), "
    "(SELECT COUNT(*) FROM task_attachments a WHERE a.task_id = t.id), t.snooze_until";

nlohmann::ordered_json to_json(const TaskLink& link) {
    nlohmann::ordered_json j;
    j["id"] = link.id;
    j["task_id"] = link.task_id;
    j["kind"] = link.kind;
    j["target"] = link.target;
    j["label"] = or_null(link.label);
    return j;
}

nlohmann::ordered_json to_json(const Task& t) {
    // The fields are appended in record order straight into the object's
    // storage: a long list builds thousands of these, and the key search of
    // operator[] would compare every new key with all the earlier ones.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto& fields = j.get_ref<nlohmann::ordered_json::object_t&>();
    fields.reserve(31);
    auto put = [&fields](const char* key, nlohmann::ordered_json value) {
        fields.emplace_back(key, std::move(value));
    };
    put("id", t.id);
    put("title", t.title);
    put("description", or_null(t.description));
    put("priority", t.priority);
    put("important", t.important);
    put("status", t.status);
    put("due_date", or_null(t.due_date));
    put("completed_at", or_null(t.completed_at));
    put("created_at", t.created_at);
    put("updated_at", t.updated_at);
    put("remind_before_minutes", or_null(t.remind_before_minutes));
    put("reminded_at", or_null(t.reminded_at));
    put("repeat_kind", t.repeat_kind);
    put("repeat_interval", t.repeat_interval);
    put("repeat_weekdays", or_null(t.repeat_weekdays));
    put("repeat_until", or_null(t.repeat_until));
    put("repeat_count", or_null(t.repeat_count));
    put("repeat_done_count", t.repeat_done_count);
    put("source_batch_id", or_null(t.source_batch_id));
    put("category_id", or_null(t.category_id));
    put("parent_task_id", or_null(t.parent_task_id));
    put("kanban_stage", t.kanban_stage);
    put("project_id", or_null(t.project_id));
    put("start_date", or_null(t.start_date));
    if (t.stable_uuid) put("stable_uuid", *t.stable_uuid);
    put("is_deleted", t.is_deleted);
    put("subtask_done", t.subtask_done);
    put("subtask_total", t.subtask_total);
    put("attachment_count", t.attachment_count);
    put("snooze_until", or_null(t.snooze_until));
    nlohmann::ordered_json links = nlohmann::ordered_json::array();
    links.get_ref<nlohmann::ordered_json::array_t&>().reserve(t.links.size());
    for (const TaskLink& link : t.links) links.push_back(to_json(link));
    put("links", std::move(links));
    return j;
}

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
    t.subtask_done = TRY(row.get<std::int32_t>(26));
    t.subtask_total = TRY(row.get<std::int32_t>(27));
    t.attachment_count = TRY(row.get<std::int32_t>(28));
    t.snooze_until = TRY(row.get<std::optional<std::string>>(29));
    return t;
}

vl_core::sql::Result<TaskLink> task_link_from_row(const vl_core::sql::Statement& row) {
    TaskLink link;
    link.id = TRY(row.get<std::int64_t>(0));
    link.task_id = TRY(row.get<std::int64_t>(1));
    link.kind = TRY(row.get<std::string>(2));
    link.target = TRY(row.get<std::string>(3));
    link.label = TRY(row.get<std::optional<std::string>>(4));
    return link;
}

}  // namespace velmora::database::tasks
