// The record argument shared by the model commands and the model test: the
// form of a model service (AiModelInput) with snake_case keys, as a JSON
// object (other keys ignored) or as an array of its nine fields in order.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "database/ai_models.h"

namespace velmora::commands::ai {

// name, provider, api_url and model_id required strings; api_key optional
// (null is absent); max_context, limits_source, max_output and max_tokens
// keep absent, null and a value apart.
std::expected<database::ai::AiModelInput, std::string> ai_model_input_from_json(
    const nlohmann::json& value);

// The argument `key` read as an AiModelInput, failures wrapped for the UI.
ArgResult<database::ai::AiModelInput> arg_ai_model_input(const Invocation& inv,
                                                         std::string_view key);

}  // namespace velmora::commands::ai
