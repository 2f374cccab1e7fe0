#include "services/mcp_http_autostart.h"

#include "database/app_config.h"
#include "services/task_wait.h"
#include "vl_core/log.h"

namespace velmora {

void autostart_mcp_http(const state::StateRegistry& states) {
    auto st = services::task_wait::app_state(states);
    if (!st) return;
    auto enabled = database::app_config::get_value(*st->db, "mcp_http_enabled");
    if (!enabled || *enabled != std::optional<std::string>("1")) return;
    auto token = database::app_config::get_value(*st->db, "mcp_http_token");
    if (!token || !*token || (*token)->empty()) return;
    vl_core::log::warn("velmora_lib", "[mcp-http] 自动启动失败: {}", kMcpHttpUnavailable);
}

}  // namespace velmora
