// The application context: the compiled-in configuration, the permission set
// of the UI windows and the UI asset table, created once by the process entry
// and handed to the shell. Nothing here needs a display; the shell's GTK code
// reads it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace velmora::shell {

// ---- UI asset table -------------------------------------------------------

struct AssetHash {
    enum class Kind { Script, Style };
    Kind kind;
    std::string source;  // 'sha256-<base64>' with its quotes, 53 characters
};

struct AssetRecord {
    std::string_view path;  // "/index.html"
    std::string_view data;  // one complete Brotli stream
};

class AssetTable {
public:
    virtual ~AssetTable() = default;
    // The record whose path equals `path` exactly, decompressed; none when
    // there is no such record or its data does not decompress.
    virtual std::optional<std::string> lookup(std::string_view path) const = 0;
    virtual std::vector<AssetRecord> entries() const = 0;
    // The hashes of all pages followed by the page's own.
    virtual std::vector<AssetHash> page_hashes(std::string_view page_path) const = 0;
};

// The table built from dist/ (library velmora_assets, linked into the program).
const AssetTable& ui_assets();
// The table of the test pages in tests/fixtures/test-dist/ (library
// velmora_test_assets, linked only into test programs).
const AssetTable& test_ui_assets();

// What the app scheme answers for a request path, with the fallbacks
// (exact, ".html", "/index.html", "index.html") and the content type of the
// path found; the CSP header only for HTML. `request_path` is the URL's path,
// percent-decoded, without query or fragment; "" and "/" stand for
// "index.html". `script_nonce`, when given, is allowed in script-src of an
// HTML page's policy (for scripts the shell writes into the page itself).
struct AssetResponse {
    std::string path;  // the record found
    std::string body;
    std::string content_type;
    std::optional<std::string> csp;
};
std::optional<AssetResponse> serve_asset(const AppContext& ctx, std::string_view request_path,
                                         std::optional<std::string_view> script_nonce = {});
// The content type the app scheme answers for a path, by its extension.
std::string_view content_type_for(std::string_view path);

// ---- content-security policy ---------------------------------------------

// The policy text of the configuration.
std::string_view csp_policy();
// The policy of one page: script/style hashes appended, and the nonce of the
// shell's own injected scripts when given.
std::string page_policy(std::string_view policy, const std::vector<AssetHash>& hashes,
                        std::optional<std::string_view> script_nonce);

// ---- permission set -------------------------------------------------------

class PermissionSet {
public:
    virtual ~PermissionSet() = default;
    // The allowed scope values for a call of `key` ("plugin:store|set") from
    // the window labelled `label`, or the refusal text. Only calls from the
    // program's own pages may be checked here: every grant is for the local
    // context. Keys without the "plugin:" prefix are the application's own
    // commands, open to every window (no scope values).
    virtual std::expected<std::vector<nlohmann::json>, std::string> check(
        std::string_view key, std::string_view label) const = 0;
    // Every command key that has at least one grant.
    virtual std::vector<std::string> granted_keys() const = 0;
};

const PermissionSet& window_permissions();

// True when the whole value matches a scope pattern. Paths: "*" is any run of
// characters without "/", "**" any run. URLs (`is_path` false): "*" and "**"
// are any run, "/" included, so "https://*" covers every https URL.
bool scope_pattern_matches(std::string_view pattern, std::string_view value, bool is_path);
// True when some allowed scope value has `member` ("url" or "path") and its
// pattern matches `value`; paths are matched with path rules.
bool scope_allows(const std::vector<nlohmann::json>& allow, std::string_view member,
                  std::string_view value);

// ---- configuration ---------------------------------------------------------

struct PackageInfo {
    std::string name, version, description, library_name;
    std::vector<std::string> authors;
};

struct AppContext {
    std::string product_name;     // "Velmora"
    std::string main_binary_name;  // "Velmora"
    std::string version;          // "3.5.3"
    std::string identifier;       // "com.orvane.vl"
    PackageInfo package;
    std::vector<WindowConfig> windows;  // the configured windows (the main window)
    std::string csp;
    std::vector<std::string> asset_scope;  // "$APPDATA/**", "$DATA/com.orvane.vl-dev/**"
    std::string dev_url;                   // "http://localhost:1421/"
    std::vector<std::string> updater_endpoints;
    // None when the entry is missing or not a string.
    std::optional<std::string> updater_pubkey;
    std::array<std::uint8_t, 32 * 32 * 4> icon_rgba{};  // the default window icon
    const AssetTable* assets = nullptr;
    const PermissionSet* permissions = nullptr;
};

// Creates the context from the compiled-in constants and the given tables.
AppContext app_context(const AssetTable& assets);

}  // namespace velmora::shell
