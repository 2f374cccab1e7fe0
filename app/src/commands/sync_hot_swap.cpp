#include "commands/sync_hot_swap.h"

#include "services/mcp_http/settings.h"
#include "vl_core/log.h"

namespace velmora::commands::sync {

HotSwap::HotSwap(state::AppState& state)
    : state_(state), db_path_(services::mcp_http::database_path(state)) {
    paused_ = services::mcp_http::pause_for_db_swap(state_);
    database::DbHandle::release_connection(state_);
}

HotSwap::~HotSwap() {
    finish(false, nullptr);
}

void HotSwap::finish(bool restored, state::EventSink* events) {
    if (finished_) return;
    finished_ = true;
    auto reopened = state_.db->reopen(db_path_);
    if (!reopened) {
        vl_core::log::error(kCommandsSyncLogTarget,
                            "[sync] reopen db 失败：{}（连接已停在 :memory:，建议立即重启应用）",
                            reopened.error().display());
    } else if (restored && events != nullptr) {
        events->emit("db:reloaded", nullptr);
    }
    state::reopen_internal_mcp_connection(state_.mcp_internal_conn, db_path_);
    if (reopened) {
        services::mcp_http::resume_after_db_swap(std::move(paused_), state_);
        return;
    }
    // The settings would go into the in-memory stand-in and be lost: the
    // server comes back as it was, and the next swap that reopens the file
    // writes them.
    if (!paused_) return;
    vl_core::log::error(kCommandsSyncLogTarget,
                        "[mcp-http] 数据库未能重新打开，MCP HTTP 服务按原配置恢复，配置暂不写回");
    if (auto started = services::mcp_http::start(std::move(*paused_), state_); !started)
        vl_core::log::warn(kCommandsSyncLogTarget, "[mcp-http] 恢复服务失败: {}",
                           started.error().display());
}

}  // namespace velmora::commands::sync
