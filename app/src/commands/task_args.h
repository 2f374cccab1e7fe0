// The record arguments of the task writes: the task to create, the change to
// apply to one task and one link. They arrive with snake_case keys, as a JSON
// object (keys the record does not list are ignored) or as an array of their
// fields in order; a failed read gives the reason the dispatcher wraps as
// "invalid args `{key}` for command `{command}`: ...".
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "database/tasks.h"

namespace velmora::commands::tasks {

// `title` required (null is a wrong type), every other field optional with
// null counting as absent; `links` read element by element. Array form:
// exactly the 17 fields in record order.
std::expected<database::tasks::CreateTaskInput, std::string> create_task_input_from_json(
    const nlohmann::json& value);

// All 22 fields optional. Array form: exactly the 22 fields in record order.
std::expected<database::tasks::UpdateTaskInput, std::string> update_task_input_from_json(
    const nlohmann::json& value);

// `kind` and `target` required, `label` optional. Array form:
// [kind, target, label].
std::expected<database::tasks::TaskLinkInput, std::string> task_link_input_from_json(
    const nlohmann::json& value);

}  // namespace velmora::commands::tasks
