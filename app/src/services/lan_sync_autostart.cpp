#include "services/lan_sync_autostart.h"

#include "database/app_config.h"
#include "services/task_wait.h"
#include "vl_core/log.h"

namespace velmora {

void autostart_lan_sync(const state::StateRegistry& states) {
    auto st = services::task_wait::app_state(states);
    if (!st) return;
    auto enabled = database::app_config::get_value(*st->db, "lan_sync.enabled");
    if (!enabled || *enabled != std::optional<std::string>("1")) return;
    vl_core::log::warn("velmora_lib", "[lan-sync] 自动启动失败: {}", kLanSyncUnavailable);
}

}  // namespace velmora
