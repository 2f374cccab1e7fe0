/*
 * Moves the speech-to-text settings between their rows and AsrConfig. Loading starts from the
 * defaults and lets each usable row replace one; saving checks first and then writes row by row.
 * The key is sealed on the way in and opened on the way out, so the struct carries it in plain
 * text.
 */
#include "services/asr/config.h"

#include "crypto/crypto.h"
#include "database/app_config.h"
#include "vl_core/text.h"

namespace velmora::services::asr {

namespace app_config = database::app_config;

nlohmann::ordered_json asr_config_to_json(const AsrConfig& config) {
    nlohmann::ordered_json j;
    j["provider"] = std::string(kProvider);
    // Goes out in plain text, which makes the result as secret as the key itself.
    j["apiKey"] = config.api_key;
    j["model"] = config.model;
    j["region"] = config.region;
    j["enabled"] = config.enabled;
    return j;
}

Result<AsrConfig> load_asr_config(database::DbHandle& db) {
    AsrConfig config{"", std::string(kDefaultModel), std::string(kDefaultRegion), false};
    if (auto key = TRY(app_config::get_value(db, "asr.api_key")))
        config.api_key = crypto::decrypt_secret_or_warn(*key, "ASR API Key").value_or("");
    // An empty row counts as missing and keeps the default.
    if (auto model = TRY(app_config::get_value(db, "asr.model")); model && !model->empty())
        config.model = std::move(*model);
    if (auto region = TRY(app_config::get_value(db, "asr.region")); region && !region->empty())
        config.region = std::move(*region);
    if (auto enabled = TRY(app_config::get_value(db, "asr.enabled")))
        config.enabled = *enabled == "1" || *enabled == "true";
    return config;
}

Result<void> save_asr_config(database::DbHandle& db, const AsrConfig& config) {
    std::string_view key = vl_core::trim_white_space(config.api_key);
    // A blank key is allowed while recognition is off, so the settings can be stored without one.
    if (config.enabled && key.empty())
        return fail(AppError::invalid_input("启用语音识别前必须填写 API Key"));
    TRY(app_config::set_value(db, "asr.provider", kProvider));
    TRY(app_config::set_value(db, "asr.api_key", TRY(crypto::encrypt_if_plain(key))));
    TRY(app_config::set_value(db, "asr.model", config.model));
    TRY(app_config::set_value(db, "asr.region", config.region));
    TRY(app_config::set_value(db, "asr.enabled", config.enabled ? "1" : "0"));
    return {};
}

}  // namespace velmora::services::asr
