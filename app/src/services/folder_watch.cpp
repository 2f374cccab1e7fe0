#include "services/folder_watch.h"

#include <optional>
#include <string>

#include "database/app_config.h"
#include "services/task_wait.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::folder_watch {

namespace {

std::string setting(database::DbHandle& db, std::string_view key) {
    auto value = database::app_config::get_value(db, key);
    return value && *value ? **value : std::string();
}

}  // namespace

void run_scheduler(const state::StateRegistry& states, std::stop_token stop) {
    vl_core::log::info(kLogTarget, "[folder-watch] 调度器已启动（每 {}s 扫一次）",
                       kScanInterval.count());
    while (task_wait::sleep_for(kScanInterval, stop)) {
        auto st = task_wait::app_state(states);
        if (!st) continue;
        if (setting(*st->db, "folder_watch_enabled") != "1") continue;
        std::string dir(vl_core::trim_white_space(setting(*st->db, "folder_watch_dir")));
        if (dir.empty()) continue;
        vl_core::log::debug(kLogTarget, "[folder-watch] 本版本未包含文件导入，不扫描 {}", dir);
    }
}

}  // namespace velmora::services::folder_watch
