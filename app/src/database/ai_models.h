// The user's model services (table ai_models): the row record the UI and the
// chat client receive, and the two reads the rest of the program calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::ai {

struct AiModel {
    std::int64_t id = 0;
    std::string name, provider, api_url;
    std::optional<std::string> api_key;  // unsealed; none when absent or unreadable
    bool has_api_key = false;
    std::string model_id;
    bool is_default = false;
    std::int64_t max_context = 0;
    std::optional<std::string> limits_source;
    std::optional<std::int64_t> max_output, max_tokens;
    std::string created_at;
};

Result<AiModel> get_ai_model(DbHandle& db, std::int64_t id);
Result<AiModel> get_default_ai_model(DbHandle& db);

}  // namespace velmora::database::ai
