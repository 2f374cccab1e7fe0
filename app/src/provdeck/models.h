// Readers of the model lists endpoints answer on their model-list path: the
// ids in the endpoint's order, the filter that keeps chat models (not
// embeddings, speech, image or video models), and the token limits some
// endpoints declare per model (aggregators under "top_provider").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provdeck::models {

// The ids of a list answer: the elements of "data" (an object's) or of the
// array itself; each its "id" string, or the element when it is a string.
// Trimmed, empty ones dropped, repeats dropped (the first stays).
std::vector<std::string> model_ids(const nlohmann::json& body);

bool is_chat_model(std::string_view id);

struct ChatModels {
    std::vector<std::string> models;   // accepted, in order
    std::vector<std::string> dropped;  // filtered out, in order
};
// The filter applied to a list; when it would keep nothing, every id is kept.
ChatModels chat_model_ids(const std::vector<std::string>& ids);

// A declared count: a JSON number (its integer part) or a string of ASCII
// digits with an optional "+", greater than 0 and below 2^32.
std::optional<std::uint32_t> limit_value(const nlohmann::json& value);

struct DeclaredLimits {
    std::string id;
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> max_output;
};
// For every list element with a string "id" that declares a limit, in list
// order; "top_provider" is looked at before the element itself.
std::vector<DeclaredLimits> model_limits(const nlohmann::json& body);

}  // namespace provdeck::models
