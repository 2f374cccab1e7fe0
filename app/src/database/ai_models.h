// Rows of ai_models: the model services the user configured (a provider
// preset id, a base address, a sealed API key, a model id and optional token
// limits), and the rule that keeps one of them marked as the default. The
// key is sealed ("enc:v1:") before it is written and unsealed when a row is
// read; a key that cannot be unsealed (another machine, a renamed host)
// reads as absent with a warning. Every function takes the connection lock
// itself; log lines go to velmora_lib::database::ai.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::ai {

inline constexpr const char* kAiLogTarget = "velmora_lib::database::ai";

// A field an update may leave alone: absent (outer none), null (inner none)
// or a value.
template <class T>
using Patch = std::optional<std::optional<T>>;

// One service as the UI and the chat client see it.
struct AiModel {
    std::int64_t id = 0;
    std::string name;
    std::string provider;
    std::string api_url;
    std::optional<std::string> api_key;  // unsealed; none when absent or unreadable
    bool has_api_key = false;
    std::string model_id;
    bool is_default = false;
    std::int64_t max_context = 0;  // 0 and below: not known
    std::optional<std::string> limits_source;
    std::optional<std::int64_t> max_output;
    std::optional<std::int64_t> max_tokens;
    std::string created_at;
};

// The form of a service as the UI sends it. create treats absent and null
// alike; update changes only the optional fields that are present.
struct AiModelInput {
    std::string name;
    std::string provider;
    std::string api_url;
    std::string model_id;
    std::optional<std::string> api_key;  // absent and null alike
    Patch<std::int64_t> max_context;
    Patch<std::string> limits_source;
    Patch<std::int64_t> max_output;
    Patch<std::int64_t> max_tokens;
};

// The JSON object of the UI: keys id, name, provider, api_url, api_key,
// has_api_key, model_id, is_default, max_context, limits_source, max_output,
// max_tokens, created_at.
nlohmann::ordered_json ai_model_to_json(const AiModel& model);

// The record as the model commands answer it: the key dropped, has_api_key kept.
AiModel hide_key(AiModel model);

// The stored context window: max(v, 1000) for v > 0, else 0 (not known).
std::int64_t clamp_max_context(std::optional<std::int64_t> v);

// The stored form of a key: trimmed, none when empty, else sealed (a value
// already sealed stays as it is).
Result<std::optional<std::string>> seal_model_api_key(const std::optional<std::string>& key);

// The service with `id`, its key unsealed; no row is the no-rows Database error.
Result<AiModel> get_ai_model(DbHandle& db, std::int64_t id);

// The marked default; without a mark the oldest row, which is then marked.
// With no row at all: NotFound "尚未配置任何模型服务，请到「设置 → 模型服务」添加".
Result<AiModel> get_default_ai_model(DbHandle& db);

// Every service, the default first, then by creation time.
Result<std::vector<AiModel>> list_ai_models(DbHandle& db);

// Inserts the service and marks it as default when no row is marked; the
// stored row read back.
Result<AiModel> create_ai_model(DbHandle& db, const AiModelInput& input);

// Rewrites name, provider, api_url and model_id and the optional fields the
// input carries; an empty or blank api_key clears the stored key. The
// default mark never moves. The stored row read back (no row: no-rows error).
Result<AiModel> update_ai_model(DbHandle& db, std::int64_t id, const AiModelInput& input);

// Deletes the row (its conversations go with it); when it was the default,
// the oldest remaining row becomes the default. An unknown id changes nothing.
Result<void> delete_ai_model(DbHandle& db, std::int64_t id);

// Clears every mark, then marks `id` (not looked up: an unknown id leaves no
// row marked until the next default lookup promotes the oldest).
Result<void> set_default_ai_model(DbHandle& db, std::int64_t id);

}  // namespace velmora::database::ai
