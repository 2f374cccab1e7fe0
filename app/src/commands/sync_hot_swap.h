// The hot swap around a snapshot restore into the running program: MCP over
// HTTP paused and the live database connection released before the files
// are replaced, and afterwards, whatever the restore's outcome, the database
// reopened (and migrated), "db:reloaded" sent when both succeeded, the
// in-process MCP server's connection reopened and MCP over HTTP resumed.
#pragma once

#include <optional>
#include <string>

#include "services/mcp_http/server.h"
#include "state/app_state.h"
#include "state/events.h"

namespace velmora::commands::sync {

inline constexpr const char* kCommandsSyncLogTarget = "velmora_lib::commands::sync";

class HotSwap {
  public:
    // Pauses MCP over HTTP (waited for) and releases the live connection.
    explicit HotSwap(state::AppState& state);
    // Finishes as a failed restore when finish() was not called.
    ~HotSwap();
    HotSwap(const HotSwap&) = delete;
    HotSwap& operator=(const HotSwap&) = delete;

    // The live database file that is being replaced.
    const std::string& database_path() const { return db_path_; }

    // Reopens the database, emits "db:reloaded" on `events` when the restore
    // succeeded and the reopen too, then brings the MCP servers back. Once.
    // When the reopen fails, MCP over HTTP is started with the configuration
    // it had and its settings are not written (the stand-in would lose them).
    void finish(bool restored, state::EventSink* events);

  private:
    state::AppState& state_;
    std::string db_path_;
    std::optional<services::mcp_http::McpHttpConfig> paused_;
    bool finished_ = false;
};

}  // namespace velmora::commands::sync
