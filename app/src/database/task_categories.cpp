#include "database/task_categories.h"

#include "util/json_null.h"

namespace velmora::database::task_categories {

nlohmann::ordered_json to_json(const TaskCategory& c) {
    nlohmann::ordered_json j;
    j["id"] = c.id;
    j["name"] = c.name;
    j["color"] = c.color;
    j["icon"] = util::or_null(c.icon);
    j["sort_order"] = c.sort_order;
    j["created_at"] = c.created_at;
    if (c.stable_uuid) j["stable_uuid"] = *c.stable_uuid;
    j["parent_id"] = util::or_null(c.parent_id);
    return j;
}

Result<std::vector<TaskCategory>> list_task_categories(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    auto rows = TRY(guard->query_rows<std::int64_t, std::string, std::string,
                                      std::optional<std::string>, std::int32_t, std::string,
                                      std::optional<std::string>, std::optional<std::int64_t>>(
        "SELECT id, name, color, icon, sort_order, created_at, stable_uuid, parent_id "
        "FROM task_categories ORDER BY sort_order ASC, id ASC"));
    std::vector<TaskCategory> out;
    out.reserve(rows.size());
    for (auto& [id, name, color, icon, sort, created, uuid, parent] : rows)
        out.push_back({id, std::move(name), std::move(color), std::move(icon), sort,
                       std::move(created), std::move(uuid), parent});
    return out;
}

}  // namespace velmora::database::task_categories
