/*
 * Gathers the stored settings into one server configuration and starts the HTTP server with it,
 * returning early when a condition is not met. Missing state and a switched-off setting end
 * quietly; a blank token or a failed start leaves a warning in the log, and the caller gets no
 * error in any of these cases.
 */
#include "services/mcp_http_autostart.h"

#include "database/app_config.h"
#include "services/mcp_http/server.h"
#include "services/mcp_http/settings.h"
#include "services/task_wait.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora {

namespace {

constexpr const char* kLogTarget = "velmora_lib";

bool setting_is_one(database::DbHandle& db, std::string_view key) {
    auto value = database::app_config::get_value(db, key);
    // A failed read and an absent key both count as off, so a database error cannot switch on
    // writing or LAN binding.
    return value && *value == std::optional<std::string>("1");
}

}  // namespace

void autostart_mcp_http(const state::StateRegistry& states) {
    namespace http = services::mcp_http;
    auto st = services::task_wait::app_state(states);
    if (!st) return;
    if (!setting_is_one(*st->db, http::kEnabledKey)) return;
    std::string token = http::read_token(*st->db);
    if (vl_core::trim_white_space(token).empty()) {
        vl_core::log::warn(kLogTarget, "[mcp-http] 已启用但没有 Token，跳过自动启动");
        return;
    }
    auto port_text = database::app_config::get_value(*st->db, http::kPortKey);
    std::uint16_t port = http::kDefaultPort;
    // An absent or unparsable port falls back to the default instead of cancelling the start.
    if (port_text && *port_text) port = http::parse_port(**port_text).value_or(http::kDefaultPort);

    http::McpHttpConfig config;
    config.db_path = http::database_path(*st);
    config.token = std::move(token);
    config.port = port;
    config.writable = setting_is_one(*st->db, http::kWritableKey);
    config.bind_lan = setting_is_one(*st->db, http::kBindLanKey);
    if (auto started = http::start(std::move(config), *st); !started)
        vl_core::log::warn(kLogTarget, "[mcp-http] 自动启动失败: {}", started.error().display());
}

}  // namespace velmora
