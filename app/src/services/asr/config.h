// The speech-to-text settings: five rows of app_config ("asr.enabled",
// "asr.provider", "asr.api_key", "asr.model", "asr.region"), the key stored
// sealed. Read afresh by every command; nothing is cached.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::asr {

inline constexpr std::string_view kProvider = "dashscope";
inline constexpr std::string_view kDefaultModel = "qwen3-asr-flash";
inline constexpr std::string_view kDefaultRegion = "beijing";

struct AsrConfig {
    std::string api_key;  // plain text; empty when none
    std::string model;
    std::string region;
    bool enabled = false;
};

// Keys provider ("dashscope"), apiKey, model, region, enabled.
nlohmann::ordered_json asr_config_to_json(const AsrConfig& config);

// The stored settings over the defaults (off, no key, "qwen3-asr-flash",
// "beijing"); a key that cannot be unsealed reads as none, with a warning.
Result<AsrConfig> load_asr_config(database::DbHandle& db);

// Writes the five rows in order, stopping at the first failure; on with a
// blank key is refused ("启用语音识别前必须填写 API Key") before anything is written.
Result<void> save_asr_config(database::DbHandle& db, const AsrConfig& config);

}  // namespace velmora::services::asr
