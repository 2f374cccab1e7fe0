/*
 * Works out which database file to use and whether its stored setting lets clients write. A given
 * path is taken as it is; otherwise the discovery file is located, read and decoded, and its path
 * is used. Failures are returned as values: the decoder gives plain text, which read_discovery
 * wraps as the cause of an Error. The write check opens a connection of its own and answers with a
 * decision even when the setting is unreadable.
 */
#include "db_location.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "vl_core/file_read.h"
#include "vl_core/json_describe.h"
#include "vl_core/tool_connection.h"
#include "vl_core/utf8.h"

namespace vl_mcp {

namespace {

// True for an entry of any kind, directories included. Any stat failure counts as absent, so a
// dangling symbolic link or a parent directory that may not be searched also gives false.
bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::uint32_t, std::string> decode_version(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // Tested before the cast, which would turn 4294967296 into 0.
        if (n > UINT32_MAX)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
        return static_cast<std::uint32_t>(n);
    }
    // The JSON parser stores non-negative integers as unsigned, so only a negative one such as -1
    // gets here. 1.0 is a float and falls through to the type error.
    if (v.is_number_integer())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.dump()));
    return std::unexpected(vl_core::invalid_type(v, "u32"));
}

std::expected<std::string, std::string> decode_string(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(vl_core::invalid_type(v, "a string"));
    return v.get<std::string>();
}

// Null is a success holding an empty optional; the outer expected carries only type errors.
std::expected<std::optional<std::string>, std::string> decode_optional_string(
    const nlohmann::json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return std::unexpected(vl_core::invalid_type(v, "a string"));
    return std::optional<std::string>{v.get<std::string>()};
}

}  // namespace

// Accepts an object with named members or an array of four values in field order. Members with
// other names are ignored.
std::expected<Discovery, std::string> decode_discovery(const std::string& text) {
    // Repeated members are refused; the JSON reader would keep the last one.
    std::string duplicate;
    // The parser works on its own copy of this callback, so the key set lives inside it, while the
    // first repeated name gets out through the captured reference. Depth 1 limits the check to the
    // top-level object's own keys.
    auto watch_keys = [&, top_keys = std::set<std::string>{}](int depth,
                                                              nlohmann::json::parse_event_t event,
                                                              nlohmann::json& parsed) mutable {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && duplicate.empty()) {
            auto key = parsed.get<std::string>();
            if (!top_keys.insert(key).second) duplicate = key;
        }
        // Returning false would drop the item from the parsed document.
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text, watch_keys);
    } catch (const nlohmann::json::parse_error& e) {
        std::string what = e.what();
        // Cuts the library's bracketed prefix: "[json.exception.parse_error.101] parse error at
        // ..." becomes "parse error at ...".
        if (auto pos = what.find("] ");
            what.starts_with("[json.exception") && pos != std::string::npos)
            what = what.substr(pos + 2);
        return std::unexpected(what);
    }
    if (doc.is_object() && !duplicate.empty())
        return std::unexpected(fmt::format("duplicate field `{}`", duplicate));

    Discovery d;
    // Here position decides the field. The sidecar path may be null but not left out, because the
    // length must be 4.
    if (doc.is_array()) {
        if (doc.size() != 4)
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct Discovery with 4 elements", doc.size()));
        d.version = TRY(decode_version(doc[0]));
        d.db_path = TRY(decode_string(doc[1]));
        d.sidecar_path = TRY(decode_optional_string(doc[2]));
        d.app_version = TRY(decode_string(doc[3]));
        return d;
    }
    if (!doc.is_object()) return std::unexpected(vl_core::invalid_type(doc, "struct Discovery"));
    // Presence is settled first, so a missing field is reported ahead of a wrong type. It also
    // matters for the indexing below, which on a non-const object would insert a null for an
    // absent key. sidecarPath is optional and therefore not listed.
    for (const char* key : {"version", "dbPath", "appVersion"}) {
        if (!doc.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    }
    d.version = TRY(decode_version(doc["version"]));
    d.db_path = TRY(decode_string(doc["dbPath"]));
    if (doc.contains("sidecarPath"))
        d.sidecar_path = TRY(decode_optional_string(doc["sidecarPath"]));
    d.app_version = TRY(decode_string(doc["appVersion"]));
    return d;
}

// The first usable variable decides, and whether the file exists is left to read_discovery.
// XDG_DATA_HOME or HOME is passed over as if unset when its value is not valid UTF-8.
Result<std::string> discovery_file_path() {
    namespace fs = std::filesystem;
    if (const char* explicit_path = std::getenv("VL_MCP_DISCOVERY"))
        return std::string(explicit_path);
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && vl_core::utf8::is_valid(xdg))
        return (fs::path(xdg) / "com.orvane.vl" / "vl-mcp.json").string();
    if (const char* home = std::getenv("HOME"); home && vl_core::utf8::is_valid(home))
        return (fs::path(home) / ".local/share" / "com.orvane.vl" / "vl-mcp.json").string();
    return std::unexpected(Error::internal("定位不到Velmora数据目录，请用 --db-path 指定数据库"));
}

// A missing file gets a message of its own that tells the user what to do; later failures name the
// path and carry a cause.
Result<Discovery> read_discovery(const std::string& path) {
    if (!path_exists(path)) {
        return std::unexpected(Error::internal(fmt::format(
            "没传 --db-path，也找不到发现文件 {}。请先打开一次Velmora（新版本启动时会写这个文件），"
            "或用 --db-path 指定数据库",
            path)));
    }
    auto read_failed = [&](std::string cause) {
        Error e = Error::internal(fmt::format("读取发现文件失败: {}", path));
        e.cause = std::move(cause);
        return std::unexpected(std::move(e));
    };
    auto read = vl_core::read_whole_file(path);
    if (!read) return read_failed(std::strerror(read.error()));
    const std::string& text = *read;
    // Byte-order marks are valid UTF-8, so this test can come before they are removed.
    if (!vl_core::utf8::is_valid(text)) return read_failed("文件内容不是有效的 UTF-8");

    std::string_view body = text;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    auto decoded = decode_discovery(std::string(body));
    if (!decoded) {
        Error e = Error::internal(fmt::format("发现文件格式不对: {}", path));
        e.cause = decoded.error();
        return std::unexpected(std::move(e));
    }
    return std::move(*decoded);
}

// A given path returns before the discovery file is touched, so a missing or broken one does no
// harm then.
Result<std::string> resolve_db_path(const std::optional<std::string>& db_path) {
    if (db_path) return *db_path;
    auto location = TRY(discovery_file_path());
    auto discovery = TRY(read_discovery(location));
    return discovery.db_path;
}

Result<void> ensure_db_exists(const std::string& path) {
    if (!path_exists(path))
        return std::unexpected(Error::internal(fmt::format("db 文件不存在: {}", path)));
    return {};
}

// A missing row or a NULL value allows writing, the text "0" forbids it and any other text allows
// it. Only a failure to open the database is returned as an Error; later failures become a
// decision that forbids writing.
Result<WriteDecision> external_write_allowed(const std::string& db_path) {
    auto conn = TRY(vl_core::open_connection(db_path, false));
    // Keeps the rule that a decision with a reason in `unreadable` never allows writing.
    auto unreadable = [](std::string why) { return WriteDecision{false, std::move(why)}; };

    auto stmt = conn.prepare("SELECT value FROM app_config WHERE key = ?1");
    if (!stmt) return unreadable(stmt.error().message);
    if (auto r = stmt->bind(1, "mcp_external_writable"); !r) return unreadable(r.error().message);
    auto row = stmt->step();
    if (!row) return unreadable(row.error().message);
    if (!*row) return WriteDecision{};
    switch (stmt->column_type(0)) {
        case SQLITE_NULL:
            return WriteDecision{};
        case SQLITE_TEXT:
            return WriteDecision{stmt->column_bytes(0) != "0", std::nullopt};
        // A number lands here too, so an integer 1 forbids writing just as an integer 0 does.
        default:
            return unreadable("设置值不是文本");
    }
}

}  // namespace vl_mcp
