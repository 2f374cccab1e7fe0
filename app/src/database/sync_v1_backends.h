// The sync backends as stored in `sync_backends`: the row as the UI sees it
// (secrets unsealed, or blanked with "_secretUnreadable" where this machine
// cannot open them), the input that creates or replaces a row, the per-kind
// configuration decoded for one run, and the outcome columns a run writes.
// Every function that touches the table locks the connection for its own
// statement (an update of the settings for its read and write together).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::sync_v1 {

inline constexpr const char* kLogTarget = "velmora_lib::database::sync_v1";

enum class BackendKind { Local, Webdav, S3, Lan };

// "local", "webdav", "s3", "lan".
std::string_view kind_text(BackendKind kind);
// The kind of one of the four texts; none for any other text.
std::optional<BackendKind> parse_kind(std::string_view text);

// One `sync_backends` row for the UI; `to_json` writes the 13 keys in order.
struct SyncBackend {
    std::int64_t id = 0;
    BackendKind kind = BackendKind::Local;
    std::string name;
    std::string config_json;  // secrets unsealed
    bool enabled = true;
    bool auto_sync = false;
    std::int64_t sync_interval_min = 30;
    std::optional<std::string> last_push_ts;
    std::optional<std::string> last_pull_ts;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_error;
    std::optional<std::string> last_error_at;
};
nlohmann::ordered_json to_json(const SyncBackend& backend);

// What creates or replaces a backend's settings. Absent optional fields are
// stored as enabled, not synced automatically, every 30 minutes.
struct SyncBackendInput {
    BackendKind kind = BackendKind::Local;
    std::string name;
    std::string config_json;
    std::optional<bool> enabled;
    std::optional<bool> auto_sync;
    std::optional<std::int64_t> sync_interval_min;
};

// The configuration of one kind, secrets in plain text; lives only while a
// transport is opened.
struct LocalConfig {
    std::string path;
};
struct WebdavConfig {
    std::string url;
    std::string username;
    std::string password;
};
struct S3Config {
    std::string endpoint;
    std::string region;  // "auto" when the stored configuration has none
    std::string bucket;
    std::string access_key;
    std::string secret_key;
    std::string prefix;
};
struct LanConfig {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::string fp;
    std::string token;
};
using BackendConfig = std::variant<LocalConfig, WebdavConfig, S3Config, LanConfig>;

// The configuration keys sealed in storage: "webdav" password, "s3"
// secretKey, "lan" token; none for other texts.
std::vector<std::string_view> secret_fields(std::string_view kind);

// Decodes a configuration as read (secrets unsealed) for a run. Fails with
// "config_json 解析失败: {}", the InvalidInput text of an unreadable saved
// secret, or "config_json 缺字段: {}" for the first missing required key.
Result<BackendConfig> decode_backend_config(BackendKind kind, std::string_view config_json);

// One row of the shared column list, its secrets unsealed. A secret this
// machine cannot open is blanked, "_secretUnreadable": true is added, and a
// Warn line names the row and field (never the value).
vl_core::sql::Result<SyncBackend> row_to_backend(vl_core::sql::Statement& row);

// None when no row has the id.
Result<std::optional<SyncBackend>> get_backend(DbHandle& db, std::int64_t id);
// Every row, ascending id.
Result<std::vector<SyncBackend>> list_backends(DbHandle& db);
// Seals the configuration, inserts, and gives the new row's id.
Result<std::int64_t> insert_backend(DbHandle& db, const SyncBackendInput& input);
// Replaces kind, name, configuration and the three settings of the row. A
// secret key the input leaves out keeps the stored (sealed) value when the
// kind stays the same. NotFound "sync_backend {} 不存在" when no row has the id.
Result<void> update_backend(DbHandle& db, std::int64_t id, const SyncBackendInput& input);
// Whether a row was deleted (its remote-state rows go with it).
Result<bool> delete_backend(DbHandle& db, std::int64_t id);

// The outcome of the latest run: a text sets last_error and last_error_at to
// now; none clears both where last_error is set. A missing row is no error.
Result<void> set_last_error(DbHandle& db, std::int64_t id, const std::optional<std::string>& text);

// Replaces the stored configuration text (already sealed by the caller) and
// stamps updated_at.
Result<void> set_backend_config(DbHandle& db, std::int64_t id, std::string_view sealed_config);

}  // namespace velmora::database::sync_v1
