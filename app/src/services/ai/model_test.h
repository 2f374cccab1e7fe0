// The model test of the settings form: one tiny chat request ("ping", a
// handful of output tokens) over the real chat path of the service's
// protocol, key and model, timed, with the beginning of the reply. Nothing
// is stored.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "error.h"

namespace velmora::services::ai {

struct ModelTestConfig {
    std::string provider;
    std::string api_url;
    std::optional<std::string> api_key;  // plain text
    std::string model_id;
};

struct AiModelTestResult {
    std::int64_t latency_ms = 0;
    std::optional<std::string> sample;  // the reply's first 40 characters
};

// {ok: true, latency_ms, sample}.
nlohmann::ordered_json serialize_test_result(const AiModelTestResult& result);

// Blocks for at most the request's 12 s; every failure is the text the UI shows.
Result<AiModelTestResult> test_model(const ModelTestConfig& config);

}  // namespace velmora::services::ai
