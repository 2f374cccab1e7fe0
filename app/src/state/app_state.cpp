/*
 * Closes each owned descriptor once across moves, and swaps a freshly opened database into a
 * connection others already share, so they reach it through the same lock.
 */
#include "state/app_state.h"

#include <unistd.h>

#include "services/mcp_client/external.h"
#include "vl_core/log.h"
#include "vl_core/tool_connection.h"

namespace velmora::state {

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
    if (this != &o) {
        // Overwriting the descriptor held so far would leak it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        // With -1 left behind, the source's destructor closes nothing; after moving 5, only this
        // object closes 5.
        o.fd_ = -1;
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<services::mcp_client::ExternalClientCache> make_external_client_cache() {
    return std::make_shared<services::mcp_client::ExternalClientCache>();
}

void reopen_internal_mcp_connection(const std::optional<vl_core::SharedConnection>& connection,
                                    const std::string& db_path) {
    if (!connection || !*connection) return;
    auto fail = [](std::string_view why) {
        vl_core::log::error("velmora_lib::state",
                            "[mcp-internal] 重开数据库连接失败，AI 工具需重启应用后恢复: {}", why);
    };
    // Opening before locking keeps users of the old connection from waiting on the open.
    auto fresh = vl_core::open_connection(db_path, true);
    if (!fresh) {
        std::string why = fresh.error().message;
        if (fresh.error().cause) why += ": " + *fresh.error().cause;
        return fail(why);
    }
    auto guard = (*connection)->lock();
    if (!guard) return fail(vl_core::db_lock_error(guard.error()).message);
    **guard = std::move(*fresh);  // the in-memory database closes here
}

}  // namespace velmora::state
