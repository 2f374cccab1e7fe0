/*
 * Starts the LAN sync server at start-up if the stored setting allows it, returning quietly when
 * the application state is not available.
 */
#include "services/lan_sync_autostart.h"

#include "database/app_config.h"
#include "services/lan_sync_service.h"
#include "services/task_wait.h"
#include "vl_core/log.h"

namespace velmora {

void autostart_lan_sync(const services::sync_v1_scheduler::SchedulerApp& app) {
    if (app.states == nullptr) return;
    auto st = services::task_wait::app_state(*app.states);
    if (!st) return;
    auto enabled = database::app_config::get_value(*st->db, services::lan_sync::kEnabledKey);
    // Only the exact text "1" counts: a failed read, a missing value or "true" leaves the server
    // off.
    if (!enabled || *enabled != std::optional<std::string>("1")) return;
    if (auto started = services::lan_sync::start_server(app, *st); !started)
        vl_core::log::warn("velmora_lib", "[lan-sync] 自动启动失败: {}", started.error().display());
}

}  // namespace velmora
