// The snapshot package of the backup to WebDAV or to a file: the records of
// its manifest, their JSON forms, the strict reader of a manifest read back
// from a package, the WebDAV account and restore mode the commands take, and
// the names packages bear on the server. The archive writer, the encrypted
// container and the archive reader have modules of their own
// (sync_package_writer.h, sync_container.h, sync_package_reader.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace velmora::services::sync {

inline constexpr const char* kLogTarget = "velmora_lib::services::sync";

// The package format this program writes and the newest it reads.
inline constexpr std::uint32_t kPackageSchemaVersion = 1;
// The database schema written as dbUserVersion (the version the program migrates to).
inline constexpr std::int32_t kPackageDbUserVersion = 73;

inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kDatabaseEntry = "app.db";
inline constexpr std::string_view kSettingsEntry = "settings.json";
// Longest manifest.json a reader takes (a real one is under 1 KiB).
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

// What a package carries.
struct SyncScope {
    bool notes = false;
    bool images = false;
    bool pdfs = false;
    bool sources = false;
    bool settings = false;

    static SyncScope all() { return {true, true, true, true, true}; }
    bool operator==(const SyncScope&) const = default;
};

// What a package holds.
struct SyncStats {
    std::uint64_t notes_count = 0;
    std::uint64_t folders_count = 0;
    std::uint64_t tags_count = 0;
    std::uint64_t images_count = 0;
    std::uint64_t pdfs_count = 0;
    std::uint64_t sources_count = 0;
    std::uint64_t assets_size = 0;

    bool operator==(const SyncStats&) const = default;
};

// The package's manifest.json. is_dev and db_user_version are absent in
// packages of older versions and then left out of the JSON form as well.
struct SyncManifest {
    std::uint32_t schema_version = kPackageSchemaVersion;
    std::string device;
    std::string exported_at;  // local "%Y-%m-%dT%H:%M:%S"
    std::string app_version;
    SyncScope scope;
    SyncStats stats;
    std::optional<bool> is_dev;
    std::optional<std::int32_t> db_user_version;

    bool operator==(const SyncManifest&) const = default;
};

// The success value of a push and of an export.
struct SyncResult {
    SyncStats stats;
    std::string finished_at;  // local "%Y-%m-%dT%H:%M:%S"
};

// The WebDAV account the snapshot commands take. An absent or empty password
// means the one stored for the user name (services/sync_passwords.h).
struct WebDavConfig {
    std::string url;
    std::string username;
    std::optional<std::string> password;
};

// How a pull or an import restores the asset folders.
enum class SyncMode { Merge, Overwrite };

// ---- JSON forms (keys in the package's order) ------------------------------

nlohmann::ordered_json to_json(const SyncScope& scope);
nlohmann::ordered_json to_json(const SyncStats& stats);
nlohmann::ordered_json to_json(const SyncManifest& manifest);
nlohmann::ordered_json to_json(const SyncResult& result);

// The manifest as the package stores it: two-space pretty JSON.
std::string manifest_text(const SyncManifest& manifest);
// The statistics as the sync history stores them: compact JSON.
std::string stats_text(const SyncStats& stats);

// ---- readers ---------------------------------------------------------------

// The strict reader of a manifest.json (util/strict_json.h): a known key
// given twice, a missing required key, a wrong type or an out-of-range
// number fails with a Json error ("JSON 解析错误: {}", the reader's text with
// line and column); unknown keys are skipped. isDev and dbUserVersion may be
// missing or null. Texts over kMaxManifestBytes fail the same way.
Result<SyncManifest> read_manifest(std::string_view text);

// Readers of the command arguments, from the page's JSON (plain json, as the
// dispatcher holds it). The failure is the reason the dispatcher wraps into
// its argument text ("missing field `url`", "invalid type: ...").
std::expected<SyncScope, std::string> read_scope(const nlohmann::json& value);
std::expected<WebDavConfig, std::string> read_webdav_config(const nlohmann::json& value);
// "merge" or "overwrite"; anything else: "unknown variant `{}`, expected `merge` or `overwrite`".
std::expected<SyncMode, std::string> read_sync_mode(const nlohmann::json& value);

// ---- names on the server ---------------------------------------------------

// The machine's host name reduced to a device word: every character that is
// neither a Unicode letter or digit nor "-" becomes "_", then Unicode lower
// case; "unknown" for none or invalid UTF-8.
std::string device_word(std::optional<std::string_view> host_name);
// This device's plain package name, "vl-sync-{device word}.zip".
std::string device_snapshot_name();

// A package name of a listing: starts with "vl-sync-" and ends with
// ".zip.enc" or ".zip"; the device is the stem without every leading
// "vl-sync-". None for other names.
struct RemoteSnapshot {
    std::string filename;
    std::string device;
};
std::optional<RemoteSnapshot> parse_snapshot_name(std::string_view name);
nlohmann::ordered_json to_json(const RemoteSnapshot& snapshot);

// ---- seams -----------------------------------------------------------------

// The outside facts a package depends on. The program uses the real ones;
// tests put their own in place for the life of a ScopedSnapshotSeams.
struct SnapshotSeams {
    // The host name; none when it cannot be read or is not valid text.
    std::function<std::optional<std::string>()> host_name = {};
    std::function<std::chrono::system_clock::time_point()> now = {};
    std::function<std::array<std::uint8_t, 16>()> salt = {};
    std::function<std::array<std::uint8_t, 12>()> nonce = {};
};

const SnapshotSeams& snapshot_seams();

class ScopedSnapshotSeams {
  public:
    // Members left empty keep the real source.
    explicit ScopedSnapshotSeams(SnapshotSeams seams);
    ~ScopedSnapshotSeams();
    ScopedSnapshotSeams(const ScopedSnapshotSeams&) = delete;
    ScopedSnapshotSeams& operator=(const ScopedSnapshotSeams&) = delete;

  private:
    SnapshotSeams previous_;
};

// "%Y-%m-%dT%H:%M:%S" of the seams' clock in local time (manifest and result times).
std::string now_local_iso();

}  // namespace velmora::services::sync
