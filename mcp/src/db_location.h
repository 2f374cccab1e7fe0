// Finding the notes database (option, environment, or the discovery file the
// desktop program keeps) and the write switch stored in its settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vl_core/error.h"

namespace vl_mcp {

using vl_core::Error;
using vl_core::Result;

// The discovery file vl-mcp.json.
struct Discovery {
    std::uint32_t version = 0;
    std::string db_path;
    std::optional<std::string> sidecar_path;
    std::string app_version;
};

// `db_path` is --db-path after the parser's fallback to VL_MCP_DB_PATH; when
// absent the discovery file names the database.
Result<std::string> resolve_db_path(const std::optional<std::string>& db_path);

// VL_MCP_DISCOVERY, else $XDG_DATA_HOME/com.orvane.vl/vl-mcp.json, else
// $HOME/.local/share/com.orvane.vl/vl-mcp.json.
Result<std::string> discovery_file_path();

Result<Discovery> read_discovery(const std::string& path);

// Decodes the text of a discovery file (byte-order marks already removed);
// the error text is the decoder's.
std::expected<Discovery, std::string> decode_discovery(const std::string& text);

Result<void> ensure_db_exists(const std::string& path);

// Whether mcp_external_writable lets outside clients write. A setting that
// cannot be read forbids writing; `unreadable` then says why.
struct WriteDecision {
    bool allowed = true;
    std::optional<std::string> unreadable;
};

// Reads the setting through a read-only probe connection, closed on return.
Result<WriteDecision> external_write_allowed(const std::string& db_path);

}  // namespace vl_mcp
