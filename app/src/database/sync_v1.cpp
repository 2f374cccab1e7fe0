/*
 * Seals the secrets of a backend configuration inside its parsed JSON, with secret_fields naming
 * the members to seal for each kind.
 */
#include "database/sync_v1.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "database/sync_v1_backends.h"
#include "vl_core/json_input.h"

namespace velmora::database::sync_v1 {

Result<std::string> encrypt_config_secrets(std::string_view kind, std::string_view config_json) {
    auto parsed = vl_core::read_ordered_json_input(config_json);
    if (!parsed || !parsed->is_object()) return std::string(config_json);
    nlohmann::ordered_json config = std::move(*parsed);
    // decode_backend_config refuses a configuration with this marker, so storing it would block
    // the backend even after a new secret was entered.
    config.erase("_secretUnreadable");
    for (std::string_view field : secret_fields(kind)) {
        auto it = config.find(std::string(field));
        if (it != config.end() && it->is_string()) {
            *it = TRY(crypto::encrypt_if_plain(it->get_ref<const std::string&>()));
        }
    }
    // dump() throws on strings that are not valid UTF-8.
    try {
        return config.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(AppError::custom(fmt::format("config_json 序列化失败: {}", e.what())));
    }
}

}  // namespace velmora::database::sync_v1
