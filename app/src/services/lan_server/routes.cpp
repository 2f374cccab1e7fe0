#include "services/lan_server/routes.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "crypto/crypto.h"
#include "services/asset_path.h"
#include "services/lan_server/rel_path.h"
#include "services/lan_server/server.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/manifest.h"
#include "vl_core/hash.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"

namespace velmora::services::lan_server {

namespace {

using sync_v1::LocalBackend;
using State = std::shared_ptr<const LanServerState>;

constexpr std::string_view kLeaseHeader = "x-vl-lease";
constexpr std::string_view kBearer = "Bearer ";
// Paths the note routes do not write: the manifest and the attachment files
// have routes of their own that check what they store. The collection's
// marks file is the one attachment-folder file written as a note.
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kAttachmentsFolder = "attachments/";
constexpr std::string_view kGcMarksFile = "attachments/_gc_marks.json";
constexpr const char* kReservedPathText = "该路径不能作为笔记写入（清单和附件请用各自的接口）";
constexpr const char* kHashMismatchText = "附件内容与 hash 不符";
// A file up to this size is read on the connection's thread: from the page
// cache that costs less than encrypting it, and far less than a round trip
// through the blocking pool.
constexpr std::uintmax_t kQuickReadLimit = 256 * 1024;

// Visible ASCII and tab only: a header value that passes is the same text
// for every reader.
bool plain_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::optional<std::string_view> header_value(const http::fields& headers, std::string_view name) {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> lease_header(const http::fields& headers) {
    auto value = header_value(headers, kLeaseHeader);
    if (!value || !plain_header_value(*value)) return std::nullopt;
    return value;
}

std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer json_answer(std::string body) {
    return Answer{http::status::ok, "application/json", std::move(body)};
}

Answer json_list(const std::vector<std::string>& names) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& name : names) list.push_back(name);
    return json_answer(compact(list));
}

// ---- the handlers' work (blocking pool) ----------------------------------------

Answer ping(const State&) {
    return empty_answer(http::status::no_content);
}

Answer info(const State& state) {
    nlohmann::ordered_json body;
    body["device_name"] = state->device_name;
    body["protocol"] = 1;
    return json_answer(compact(body));
}

Answer acquire(const State& state) {
    auto id = try_acquire_lease(state->leases, kHolderPhone);
    if (!id) return text_answer(http::status::conflict, "vault busy");
    nlohmann::ordered_json body;
    body["lease_id"] = *id;
    body["ttl_secs"] = 120;
    return json_answer(compact(body));
}

Answer release(const State& state, const std::string& id) {
    if (release_lease(state->leases, id) && state->after_sync) state->after_sync();
    return empty_answer(http::status::no_content);
}

Answer get_manifest(const State& state) {
    LocalBackend vault(state->vault_dir);
    auto manifest = vault.read_manifest();
    if (!manifest) return internal_error(manifest.error());
    if (!*manifest) return text_answer(http::status::not_found, "no manifest");
    return json_answer(sync_v1::manifest::serialize_manifest(
        **manifest, sync_v1::manifest::ManifestForm::Compact));
}

Answer put_manifest(const State& state, const std::string& body) {
    auto manifest = sync_v1::manifest::deserialize_manifest(body);
    if (!manifest)
        return text_answer(http::status::bad_request,
                           fmt::format("manifest 解析失败: {}", manifest.error().text()));
    LocalBackend vault(state->vault_dir);
    if (auto written = vault.write_manifest(*manifest); !written)
        return internal_error(written.error());
    return empty_answer(http::status::no_content);
}

std::optional<Answer> path_refusal(const std::string& path) {
    auto valid = validate_rel_path(path);
    if (!valid) return text_answer(http::status::bad_request, valid.error());
    return std::nullopt;
}

Answer get_note(const State& state, const std::string& path) {
    if (auto refused = path_refusal(path)) return *refused;
    LocalBackend vault(state->vault_dir);
    auto text = vault.get_note(path);
    if (!text) return internal_error(text.error());
    if (!*text) return text_answer(http::status::not_found, "not found");
    return Answer{http::status::ok, "text/markdown; charset=utf-8", std::move(**text)};
}

bool reserved_for_other_routes(std::string_view path) {
    if (path == kManifestFile) return true;
    return path.starts_with(kAttachmentsFolder) && path != kGcMarksFile;
}

Answer put_note(const State& state, const std::string& path, const std::string& body) {
    if (auto refused = path_refusal(path)) return *refused;
    if (reserved_for_other_routes(path))
        return text_answer(http::status::bad_request, kReservedPathText);
    if (!vl_core::sql::is_valid_utf8(body))
        return text_answer(http::status::bad_request, "笔记不是 UTF-8");
    LocalBackend vault(state->vault_dir);
    if (auto written = vault.put_note(path, body); !written) return internal_error(written.error());
    return empty_answer(http::status::no_content);
}

Answer delete_note(const State& state, const std::string& path) {
    if (auto refused = path_refusal(path)) return *refused;
    LocalBackend vault(state->vault_dir);
    if (auto deleted = vault.delete_note(path); !deleted) return internal_error(deleted.error());
    return empty_answer(http::status::no_content);
}

std::optional<Answer> hash_refusal(const std::string& hash) {
    if (auto valid = sync_v1::validate_attachment_hash(hash); !valid)
        return text_answer(http::status::bad_request, valid.error().display());
    return std::nullopt;
}

Answer put_attachment(const State& state, const std::string& hash, const std::string& body) {
    if (auto refused = hash_refusal(hash)) return *refused;
    // An attachment is named by its content: bytes under another name would
    // reach every device as that attachment.
    if (vl_core::sha256_hex(body) != hash)
        return text_answer(http::status::bad_request, kHashMismatchText);
    LocalBackend vault(state->vault_dir);
    if (auto written = vault.put_attachment(hash, body); !written)
        return internal_error(written.error());
    return empty_answer(http::status::no_content);
}

Answer head_attachment(const State& state, const std::string& hash) {
    if (auto refused = hash_refusal(hash)) return *refused;
    LocalBackend vault(state->vault_dir);
    auto present = vault.has_attachment(hash);
    if (!present) return internal_error(present.error());
    return empty_answer(*present ? http::status::ok : http::status::not_found);
}

Answer get_attachment(const State& state, const std::string& hash) {
    if (auto refused = hash_refusal(hash)) return *refused;
    LocalBackend vault(state->vault_dir);
    auto bytes = vault.get_attachment(hash);
    if (!bytes) return internal_error(bytes.error());
    if (!*bytes) return text_answer(http::status::not_found, "not found");
    return Answer{http::status::ok, "application/octet-stream", std::move(**bytes)};
}

Answer list_attachments(const State& state) {
    LocalBackend vault(state->vault_dir);
    auto names = vault.list_attachments();
    if (!names) return internal_error(names.error());
    return json_list(*names);
}

Answer root_files(const State& state) {
    LocalBackend vault(state->vault_dir);
    auto names = vault.list_root_files();
    if (!names) return internal_error(names.error());
    return json_list(names->value_or(std::vector<std::string>{}));
}

// ---- what runs on the connection's thread -----------------------------------------

// A missing file is answered at once too; one whose size cannot be read
// goes to the pool.
bool small_file(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory;
    return size <= kQuickReadLimit;
}

bool small_note(const State& state, const std::string& path) {
    if (!validate_rel_path(path)) return true;  // refused on the head
    return small_file(sync_v1::resolve_under_root(state->vault_dir, path));
}

bool small_attachment(const State& state, const std::string& hash) {
    if (!sync_v1::validate_attachment_hash(hash)) return true;  // refused on the head
    return small_file(
        sync_v1::resolve_under_root(state->vault_dir, sync_v1::attachment_remote_path(hash)));
}

// ---- the table --------------------------------------------------------------------

enum class Guard { Auth, Lease };

// What a route does with its inputs: the state, its one parameter (path
// segment or the note path), the body.
using Work = Answer (*)(const State&, const std::string& param, const std::string& body);
// Whether the work is cheap enough to run on the connection's thread (no
// file work, or one small file to read); none: it never is.
using Quick = bool (*)(const State&, const std::string& param);

struct Method {
    http::verb verb;
    Guard guard;
    Work work;
    Quick quick = nullptr;
};

enum class Param { None, Segment, NotePath };

struct Route {
    std::string_view path;  // below the prefix; a Segment route ends in "/"
    Param param;
    std::array<Method, 3> methods;
    std::size_t count;
};

#define VL_ALWAYS [](const State&, const std::string&) { return true; }

#define VL_WORK(expr)                                                          \
    [](const State& s, const std::string& p, const std::string& b) -> Answer { \
        (void)p;                                                               \
        (void)b;                                                               \
        return expr;                                                           \
    }

const std::array<Route, 9>& routes() {
    static const std::array<Route, 9> table{{
        {"/ping", Param::None, {{{http::verb::get, Guard::Auth, VL_WORK(ping(s)), VL_ALWAYS}}}, 1},
        {"/info", Param::None, {{{http::verb::get, Guard::Auth, VL_WORK(info(s)), VL_ALWAYS}}}, 1},
        {"/lease",
         Param::None,
         {{{http::verb::post, Guard::Auth, VL_WORK(acquire(s)), VL_ALWAYS}}},
         1},
        {"/lease/",
         Param::Segment,
         {{{http::verb::delete_, Guard::Auth, VL_WORK(release(s, p))}}},
         1},
        {"/manifest",
         Param::None,
         {{{http::verb::get, Guard::Auth, VL_WORK(get_manifest(s))},
           {http::verb::put, Guard::Lease, VL_WORK(put_manifest(s, b))}}},
         2},
        {"/note",
         Param::NotePath,
         {{{http::verb::get, Guard::Auth, VL_WORK(get_note(s, p)), small_note},
           {http::verb::put, Guard::Lease, VL_WORK(put_note(s, p, b))},
           {http::verb::delete_, Guard::Lease, VL_WORK(delete_note(s, p))}}},
         3},
        {"/attachment/",
         Param::Segment,
         {{{http::verb::get, Guard::Auth, VL_WORK(get_attachment(s, p)), small_attachment},
           {http::verb::head, Guard::Auth, VL_WORK(head_attachment(s, p)), VL_ALWAYS},
           {http::verb::put, Guard::Lease, VL_WORK(put_attachment(s, p, b))}}},
         3},
        {"/attachments",
         Param::None,
         {{{http::verb::get, Guard::Auth, VL_WORK(list_attachments(s))}}},
         1},
        {"/root-files", Param::None, {{{http::verb::get, Guard::Auth, VL_WORK(root_files(s))}}}, 1},
    }};
    return table;
}

#undef VL_WORK
#undef VL_ALWAYS

// The route of a path below the prefix, and its raw segment parameter.
const Route* match(std::string_view path, std::string_view& segment) {
    for (const auto& route : routes()) {
        if (route.param == Param::Segment) {
            if (!path.starts_with(route.path)) continue;
            std::string_view rest = path.substr(route.path.size());
            if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
            segment = rest;
            return &route;
        }
        if (path == route.path) return &route;
    }
    return nullptr;
}

// The `path` key of a form-encoded query, or the decoder's refusal.
std::variant<std::string, Answer> note_path_query(std::string_view query) {
    auto refuse = [](std::string_view reason) {
        return text_answer(http::status::bad_request,
                           fmt::format("Failed to deserialize query string: {}", reason));
    };
    auto form_decode = [](std::string_view raw) {
        std::string text(raw);
        for (char& c : text)
            if (c == '+') c = ' ';
        return asset_path::percent_decode(text);
    };
    std::optional<std::string> found;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        auto key = form_decode(pair.substr(0, eq));
        auto value =
            form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!key || !value) return refuse("invalid UTF-8 in the query");
        if (*key != "path") continue;
        if (found) return refuse("duplicate field `path`");
        found = std::move(*value);
    }
    if (!found) return refuse("missing field `path`");
    return std::move(*found);
}

}  // namespace

Answer text_answer(http::status status, std::string body) {
    return Answer{status, kPlainText, std::move(body)};
}

Answer empty_answer(http::status status) {
    return Answer{status, {}, {}};
}

std::optional<Answer> check_auth(const LanServerState& state, const http::fields& headers) {
    auto refuse = [] { return text_answer(http::status::unauthorized, "unauthorized"); };
    auto value = header_value(headers, "Authorization");
    if (!value || !plain_header_value(*value) || !value->starts_with(kBearer)) return refuse();
    if (!crypto::same_secret(value->substr(kBearer.size()), state.token)) return refuse();
    if (auto lease = lease_header(headers)) renew_lease(state.leases, *lease, false);
    return std::nullopt;
}

std::optional<Answer> require_lease(const LanServerState& state, const http::fields& headers) {
    if (auto refused = check_auth(state, headers)) return refused;
    auto lease = lease_header(headers);
    if (lease && renew_lease(state.leases, *lease, true)) return std::nullopt;
    return text_answer(http::status::locked, "lease required");
}

Answer internal_error(const AppError& error) {
    std::string text = error.display();
    vl_core::log::warn(kLogTarget, "[lan-sync] 处理请求失败: {}", text);
    return text_answer(http::status::internal_server_error, std::move(text));
}

std::variant<Answer, Planned> plan_request(std::shared_ptr<const LanServerState> state,
                                           const http::request_header<>& head) {
    std::string_view target(head.target().data(), head.target().size());
    std::size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    std::string_view prefix = kApiPrefix;
    if (!path.starts_with(prefix)) return text_answer(http::status::not_found, "Not Found");
    std::string_view segment;
    const Route* route = match(path.substr(prefix.size()), segment);
    if (!route) return text_answer(http::status::not_found, "Not Found");
    const Method* method = nullptr;
    for (std::size_t i = 0; i < route->count; ++i)
        if (route->methods[i].verb == head.method()) method = &route->methods[i];
    if (!method) return text_answer(http::status::method_not_allowed, "Method Not Allowed");

    std::string param;
    if (route->param == Param::Segment) {
        auto decoded = asset_path::percent_decode(segment);
        if (!decoded)
            return text_answer(http::status::bad_request,
                               "Invalid URL: the path segment is not UTF-8 after percent-decoding");
        param = std::move(*decoded);
    } else if (route->param == Param::NotePath) {
        auto decoded = note_path_query(query);
        if (auto* refused = std::get_if<Answer>(&decoded)) return std::move(*refused);
        param = std::move(std::get<std::string>(decoded));
    }

    Planned planned;
    if (method->guard == Guard::Lease) {
        if (auto refused = require_lease(*state, head)) return std::move(*refused);
        planned.write_lease = std::string(*lease_header(head));
    } else if (auto refused = check_auth(*state, head)) {
        return std::move(*refused);
    }
    planned.on_io_thread = method->quick != nullptr && method->quick(state, param);
    Work work = method->work;
    planned.work = [state = std::move(state), work, param = std::move(param)](std::string body) {
        return work(state, param, body);
    };
    return planned;
}

}  // namespace velmora::services::lan_server
