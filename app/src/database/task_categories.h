// Task category rows: the list of every category in its manual order, as the
// category commands and the sync manifest read it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::task_categories {

struct TaskCategory {
    std::int64_t id = 0;
    std::string name;
    std::string color;
    std::optional<std::string> icon;
    std::int32_t sort_order = 0;
    std::string created_at;  // local time "YYYY-MM-DD HH:MM:SS"
    std::optional<std::string> stable_uuid;
    std::optional<std::int64_t> parent_id;
};

// Fields in the UI's order; `stable_uuid` is left out when the row has none.
nlohmann::ordered_json to_json(const TaskCategory& category);

// Every category by sort_order, then id, under one hold of the lock.
Result<std::vector<TaskCategory>> list_task_categories(DbHandle& db);

}  // namespace velmora::database::task_categories
