// After-run bookkeeping of the sync scheduler module: the outcome of each
// run in the backend's row, and the LAN desktop addresses found anew.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "database/sync_v1.h"
#include "database/sync_v1_backends.h"
#include "services/sync_v1_scheduler.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"

namespace velmora::services::sync_v1_scheduler {

void record_run_result(database::DbHandle& db, std::int64_t backend_id, std::string_view operation,
                       const std::optional<std::string>& failure) {
    std::optional<std::string> message;
    // A pull that fails with "timeout" leaves "pull 失败: timeout"; a success passes no message. A
    // failed write is only logged, so it cannot change the outcome the caller returns.
    if (failure) message = fmt::format("{} 失败: {}", operation, *failure);
    auto written = database::sync_v1::set_last_error(db, backend_id, message);
    if (!written)
        vl_core::log::warn(kLogTarget, "[sync-v1] backend #{} 记录同步结果失败: {}", backend_id,
                           written.error().display());
}

void persist_lan_hosts(database::DbHandle& db, const database::sync_v1::SyncBackend& row,
                       sync_v1::Backend& backend) {
    auto hosts = backend.take_rediscovered_hosts();
    // Without newly found addresses the row stays untouched.
    if (!hosts) return;
    auto unusable = [&] {
        vl_core::log::warn(kLogTarget, "[sync-v1] backend #{} 配置读不出或凭据已失效，不写回新地址",
                           row.id);
    };
    auto parsed = vl_core::read_ordered_json_input(row.config_json);
    // Stops before anything is stored: a config marked _secretUnreadable would otherwise be sealed
    // and written back over the row.
    if (!parsed || !parsed->is_object() || parsed->contains("_secretUnreadable")) return unusable();
    nlohmann::ordered_json config = std::move(*parsed);
    // Only the address list changes; the ordered JSON keeps the other keys and their order.
    config["hosts"] = *hosts;
    std::string text;
    try {
        // dump throws when a string is not valid UTF-8.
        text = config.dump();
    } catch (const nlohmann::json::exception&) {
        return unusable();
    }
    auto sealed =
        database::sync_v1::encrypt_config_secrets(database::sync_v1::kind_text(row.kind), text);
    // A sealing error takes the place of the write's result, so the warning below covers both
    // steps and set_backend_config is called only with sealed text.
    Result<void> written = sealed ? database::sync_v1::set_backend_config(db, row.id, *sealed)
                                  : Result<void>(std::unexpected(sealed.error()));
    if (!written) {
        vl_core::log::warn(kLogTarget, "[sync-v1] backend #{} 写回电脑新地址失败: {}", row.id,
                           written.error().display());
        return;
    }
    std::string joined;
    for (const auto& h : *hosts) {
        if (!joined.empty()) joined += "、";
        joined += h;
    }
    vl_core::log::info(kLogTarget, "[sync-v1] backend #{} 电脑地址已更新为 {}", row.id, joined);
}

}  // namespace velmora::services::sync_v1_scheduler
