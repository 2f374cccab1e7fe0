/*
 * Turns the head of a LAN API request into either a finished refusal or a Planned that holds the
 * work still to do. plan_request finds the route in a static table, decodes its one parameter,
 * checks the bearer token and, for routes that change the vault, the lease, then binds the handler
 * to the state and parameter. Some routes also carry a quick form; when that returns nothing, the
 * full work has to run. The lease slot inside the shared state is what ties the requests of one
 * phone session together.
 */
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
// Paths the note routes do not change: the manifest and the attachment
// files have routes of their own that check what they store. The
// collection's marks file is the one attachment-folder file kept as a note;
// an attachment file may be deleted as a note only when the vault's
// manifest no longer lists it (what the collection of unused attachments
// does). Reading any of them as a note changes nothing and shows nothing
// that their own routes do not.
constexpr std::string_view kManifestFile = "manifest.json";
// The trailing slash is part of the test, so a note named "attachments.md" does not fall under the
// attachment rule.
constexpr std::string_view kAttachmentsFolder = "attachments/";
constexpr std::string_view kGcMarksFile = "attachments/_gc_marks.json";
constexpr const char* kReservedPathText = "该路径不能作为笔记写入（清单和附件请用各自的接口）";
constexpr const char* kNotANoteText = "该路径不能作为笔记删除（清单和附件请用各自的接口）";
constexpr const char* kListedAttachmentText = "清单中仍在使用的附件不能删除";
constexpr const char* kFolderNotANoteText = "该路径是文件夹，不能作为笔记删除";
constexpr const char* kHashMismatchText = "附件内容与 hash 不符";
// A file up to this size is read on the connection's thread: from the page
// cache that costs less than encrypting it, and far less than a round trip
// through the blocking pool.
constexpr std::uintmax_t kQuickReadLimit = 256 * 1024;

// The quick read's answer for a file over its limit: read on the pool.
bool too_large(const AppError& error) {
    // Tells "over the limit" from a real read error. Only the first may fall through to the full
    // read; the second is answered at once.
    return error.io_code() && *error.io_code() == std::errc::file_too_large;
}

// Visible ASCII and tab only: a header value that passes is the same text
// for every reader.
bool plain_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// The result is a view into the header fields and must not outlive them. Only the first field of
// that name is looked at.
std::optional<std::string_view> header_value(const http::fields& headers, std::string_view name) {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// A lease header with other bytes counts as absent, so a guarded write that carries one is
// answered like a write without a lease.
std::optional<std::string_view> lease_header(const http::fields& headers) {
    auto value = header_value(headers, kLeaseHeader);
    if (!value || !plain_header_value(*value)) return std::nullopt;
    return value;
}

// One line without indentation. Text that is not valid UTF-8, such as an odd file name, gets
// replacement characters; the default handler would throw instead.
std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer json_answer(std::string body) {
    return Answer{http::status::ok, "application/json", std::move(body)};
}

Answer json_list(const std::vector<std::string>& names) {
    // Started as an array on purpose: a default JSON value is null, and an empty list has to be
    // sent as [].
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& name : names) list.push_back(name);
    return json_answer(compact(list));
}

// ---- the handlers' work ----------------------------------------------------------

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
    // Any live lease blocks, including an earlier one of the phone itself: a client that lost its
    // lease id waits until that lease runs out.
    auto id = try_acquire_lease(state->leases, kHolderPhone);
    if (!id) return text_answer(http::status::conflict, "vault busy");
    nlohmann::ordered_json body;
    body["lease_id"] = *id;
    // A literal that matches the default kLeaseTtl. It is not read from the manager, so the two
    // have to be changed together.
    body["ttl_secs"] = 120;
    return json_answer(compact(body));
}

// An unknown or already released id also gets 204, so a client may repeat the call. after_sync
// runs only when the lease had been used for a write, and only after the slot is free again, so
// that the follow-up sync does not find the phone's lease in its way.
Answer release(const State& state, const std::string& id) {
    if (release_lease(state->leases, id) && state->after_sync) state->after_sync();
    return empty_answer(http::status::no_content);
}

// There are three outcomes: a read error gives 500, a vault that has no manifest yet gives 404,
// and otherwise the manifest is serialized again in compact form, so the bytes need not equal
// those on disk.
Answer get_manifest(const State& state) {
    LocalBackend vault(state->vault_dir);
    auto manifest = vault.read_manifest();
    if (!manifest) return internal_error(manifest.error());
    if (!*manifest) return text_answer(http::status::not_found, "no manifest");
    return json_answer(sync_v1::manifest::serialize_manifest(
        **manifest, sync_v1::manifest::ManifestForm::Compact));
}

// The body is parsed before anything is written, so text that does not parse leaves the stored
// manifest alone. What gets stored is the parsed manifest, not the bytes that were sent.
Answer put_manifest(const State& state, Upload& body) {
    auto text = body.bytes();
    if (!text) return internal_error(text.error());
    auto manifest = sync_v1::manifest::deserialize_manifest(*text);
    if (!manifest)
        return text_answer(http::status::bad_request,
                           fmt::format("manifest 解析失败: {}", manifest.error().text()));
    LocalBackend vault(state->vault_dir);
    if (auto written = vault.write_manifest(*manifest); !written)
        return internal_error(written.error());
    return empty_answer(http::status::no_content);
}

enum class NoteUse { Read, Write, Delete };

// The hash of an attachment file's path as the layout names it, or none.
std::optional<std::string> attachment_of(std::string_view path) {
    // "manifest.json" has no slash: rfind then gives npos, adding 1 wraps to 0, and the whole path
    // is tested as a hash.
    auto slash = path.rfind('/');
    std::string hash(path.substr(slash + 1));
    if (!sync_v1::validate_attachment_hash(hash)) return std::nullopt;
    // Rebuilding the path from the hash accepts just the one spelling the layout uses; a valid
    // hash in some other subfolder is refused.
    if (sync_v1::attachment_remote_path(hash) != path) return std::nullopt;
    return hash;
}

// The path rule, then the paths kept for other routes.
std::optional<Answer> note_path_refusal(const State& state, const std::string& path, NoteUse use) {
    // Runs before the early return for reads, so the path rule holds for all three uses.
    auto valid = validate_rel_path(path);
    if (!valid) return text_answer(http::status::bad_request, valid.error());
    if (use == NoteUse::Read) return std::nullopt;
    bool attachment_folder = path.starts_with(kAttachmentsFolder) && path != kGcMarksFile;
    if (path != kManifestFile && !attachment_folder) return std::nullopt;
    if (use == NoteUse::Write) return text_answer(http::status::bad_request, kReservedPathText);
    auto hash = attachment_of(path);
    // Reached only by a delete. The manifest itself and stray files in the attachment folder stop
    // here, as neither is named the way an attachment is.
    if (!hash) return text_answer(http::status::bad_request, kNotANoteText);
    LocalBackend vault(state->vault_dir);
    auto manifest = vault.read_manifest();
    if (!manifest) return internal_error(manifest.error());
    // Without a manifest nothing is listed, so the delete goes ahead. A manifest that could not be
    // read was answered above as an error, since it might still list the file.
    if (*manifest)
        for (const auto& entry : (*manifest)->attachments)
            if (entry.hash == *hash)
                return text_answer(http::status::bad_request, kListedAttachmentText);
    return std::nullopt;
}

Answer note_answer(std::string_view bytes) {
    return Answer{http::status::ok, "text/markdown; charset=utf-8",
                  sync_v1::note_text_from_bytes(bytes)};
}

// Returns nothing in just one case, a file over kQuickReadLimit, and get_note then reads it.
// Refusals, errors and a missing note are final answers here.
std::optional<Answer> get_note_quick(const State& state, const std::string& path) {
    if (auto refused = note_path_refusal(state, path, NoteUse::Read)) return *refused;
    auto bytes = state->vault_root->read_at_most(path, kQuickReadLimit);
    if (!bytes && too_large(bytes.error())) return std::nullopt;
    if (!bytes) return internal_error(bytes.error());
    if (!*bytes) return text_answer(http::status::not_found, "not found");
    return note_answer(**bytes);
}

// Repeats the path check of the quick form, because the work can be run on its own and must not
// rely on the quick form having gone first.
Answer get_note(const State& state, const std::string& path) {
    if (auto refused = note_path_refusal(state, path, NoteUse::Read)) return *refused;
    LocalBackend vault(state->vault_dir);
    auto text = vault.get_note(path);
    // A note over the size bound is refused by its size: the peer is told
    // so, to report that note and go on with the others.
    if (!text && sync_v1::is_note_file_too_large(text.error()))
        return text_answer(http::status::internal_server_error, text.error().display());
    if (!text) return internal_error(text.error());
    if (!*text) return text_answer(http::status::not_found, "not found");
    return Answer{http::status::ok, "text/markdown; charset=utf-8", std::move(**text)};
}

Answer put_note(const State& state, const std::string& path, Upload& body) {
    if (auto refused = note_path_refusal(state, path, NoteUse::Write)) return *refused;
    auto text = body.bytes();
    if (!text) return internal_error(text.error());
    // Checked before the write, so a note in another encoding is refused with 400 and the stored
    // one stays as it was.
    if (!vl_core::sql::is_valid_utf8(*text))
        return text_answer(http::status::bad_request, "笔记不是 UTF-8");
    LocalBackend vault(state->vault_dir);
    if (auto written = vault.put_note(path, *text); !written)
        return internal_error(written.error());
    return empty_answer(http::status::no_content);
}

Answer delete_note(const State& state, const std::string& path) {
    if (auto refused = note_path_refusal(state, path, NoteUse::Delete)) return *refused;
    LocalBackend vault(state->vault_dir);
    // The delete is tried first and its error sorted afterwards, which needs no separate look at
    // the path beforehand.
    if (auto deleted = vault.delete_note(path); !deleted) {
        // A folder is no note: the client named the wrong thing, nothing failed.
        const auto& code = deleted.error().io_code();
        if (code && *code == std::errc::is_a_directory)
            return text_answer(http::status::bad_request, kFolderNotANoteText);
        return internal_error(deleted.error());
    }
    return empty_answer(http::status::no_content);
}

std::optional<Answer> hash_refusal(const std::string& hash) {
    if (auto valid = sync_v1::validate_attachment_hash(hash); !valid)
        return text_answer(http::status::bad_request, valid.error().display());
    return std::nullopt;
}

// The body arrived in a file of the staging folder: it is checked against
// its name and moved into place, never read into memory.
Answer put_attachment(const State& state, const std::string& hash, Upload& body) {
    // The name is checked first: it becomes part of the target path below, and a bad one is
    // refused before the staged file is finished.
    if (auto refused = hash_refusal(hash)) return *refused;
    auto digest = body.complete_file(state->staging_dir);
    if (!digest) return internal_error(digest.error());
    // An attachment is named by its content: bytes under another name would
    // reach every device as that attachment.
    if (*digest != hash) return text_answer(http::status::bad_request, kHashMismatchText);
    // Comes last, after the digest has matched, so a body with the wrong content does not reach
    // the attachment's place.
    if (auto placed = body.move_into(*state->vault_root, sync_v1::attachment_remote_path(hash));
        !placed)
        return internal_error(placed.error());
    return empty_answer(http::status::no_content);
}

// Holds an answer on every return path. The table relies on this: it dereferences the result for
// the full work, and the quick form therefore settles the request.
std::optional<Answer> head_attachment(const State& state, const std::string& hash) {
    if (auto refused = hash_refusal(hash)) return *refused;
    LocalBackend vault(state->vault_dir);
    auto present = vault.has_attachment(hash);
    if (!present) return internal_error(present.error());
    return empty_answer(*present ? http::status::ok : http::status::not_found);
}

// The counterpart of get_note_quick: only a file over the limit yields nothing and is left to
// get_attachment.
std::optional<Answer> get_attachment_quick(const State& state, const std::string& hash) {
    if (auto refused = hash_refusal(hash)) return *refused;
    auto bytes =
        state->vault_root->read_at_most(sync_v1::attachment_remote_path(hash), kQuickReadLimit);
    if (!bytes && too_large(bytes.error())) return std::nullopt;
    if (!bytes) return internal_error(bytes.error());
    if (!*bytes) return text_answer(http::status::not_found, "not found");
    return Answer{http::status::ok, "application/octet-stream", std::move(**bytes)};
}

Answer get_attachment(const State& state, const std::string& hash) {
    if (auto refused = hash_refusal(hash)) return *refused;
    LocalBackend vault(state->vault_dir);
    auto bytes = vault.get_attachment(hash);
    // As with a note: the peer is told that the file is over the bound.
    if (!bytes && sync_v1::is_attachment_file_too_large(bytes.error()))
        return text_answer(http::status::internal_server_error, bytes.error().display());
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
    // A listing that holds no value is sent as an empty array, so the client gets a list either
    // way.
    return json_list(names->value_or(std::vector<std::string>{}));
}

// ---- the table --------------------------------------------------------------------

enum class Guard { Auth, Lease };

// What a route does with its inputs on the blocking pool: the state, its one
// parameter (path segment or the note path), the body.
using Work = Answer (*)(const State&, const std::string& param, Upload& body);
// What it tries first on the connection's thread (see Planned::quick).
using Quick = std::optional<Answer> (*)(const State&, const std::string& param);

// One verb of a route. A null quick means that the request goes straight to the full work.
struct Method {
    http::verb verb;
    Guard guard;
    Work work;
    Quick quick = nullptr;
};

enum class Param { None, Segment, NotePath };

// The array has room for three methods, and count says how many are filled. The remaining entries
// are value-initialized with a null work pointer, so loops must stop at count.
struct Route {
    std::string_view path;  // below the prefix; a Segment route ends in "/"
    Param param;
    std::array<Method, 3> methods;
    std::size_t count;
};

// Wraps an expression over s, p and b in a lambda without captures, which converts to the plain
// function pointer Work. The expression runs per request, not when the table is built; the casts
// to void quiet warnings about parameters it does not use.
#define VL_WORK(expr)                                               \
    [](const State& s, const std::string& p, Upload& b) -> Answer { \
        (void)p;                                                    \
        (void)b;                                                    \
        return expr;                                                \
    }

// The same for Quick, without the body: a handler that needs the upload cannot have a quick form.
#define VL_QUICK(expr)                                                  \
    [](const State& s, const std::string& p) -> std::optional<Answer> { \
        (void)p;                                                        \
        return expr;                                                    \
    }

// Built once on first use, so pointers into it stay valid for the life of the process. When a
// method is added, the number that closes its route has to grow too, or the method is never found.
// Deleting a lease asks for Auth alone, which lets a client give back one that has already
// expired.
const std::array<Route, 9>& routes() {
    static const std::array<Route, 9> table{{
        {"/ping",
         Param::None,
         {{{http::verb::get, Guard::Auth, VL_WORK(ping(s)), VL_QUICK(ping(s))}}},
         1},
        {"/info",
         Param::None,
         {{{http::verb::get, Guard::Auth, VL_WORK(info(s)), VL_QUICK(info(s))}}},
         1},
        {"/lease",
         Param::None,
         {{{http::verb::post, Guard::Auth, VL_WORK(acquire(s)), VL_QUICK(acquire(s))}}},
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
         {{{http::verb::get, Guard::Auth, VL_WORK(get_note(s, p)), VL_QUICK(get_note_quick(s, p))},
           {http::verb::put, Guard::Lease, VL_WORK(put_note(s, p, b))},
           {http::verb::delete_, Guard::Lease, VL_WORK(delete_note(s, p))}}},
         3},
        {"/attachment/",
         Param::Segment,
         {{{http::verb::get, Guard::Auth, VL_WORK(get_attachment(s, p)),
            VL_QUICK(get_attachment_quick(s, p))},
           {http::verb::head, Guard::Auth, VL_WORK(*head_attachment(s, p)),
            VL_QUICK(head_attachment(s, p))},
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
#undef VL_QUICK

// The route of a path below the prefix, and its raw segment parameter.
const Route* match(std::string_view path, std::string_view& segment) {
    for (const auto& route : routes()) {
        if (route.param == Param::Segment) {
            if (!path.starts_with(route.path)) continue;
            std::string_view rest = path.substr(route.path.size());
            // An empty or further divided rest does not match: "/lease/" and "/attachment/a/b" end
            // as 404. The segment is still encoded at this point, so a "%2F" inside it does not
            // count as a divider.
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
        // Plus signs become spaces before percent-decoding, so that an encoded plus survives:
        // "a+b%2Bc" becomes "a b+c".
        for (char& c : text)
            if (c == '+') c = ' ';
        return asset_path::percent_decode(text);
    };
    std::optional<std::string> found;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Each turn removes one pair. With "x=1&path=a.md" the first turn takes "x=1" and leaves
        // "path=a.md"; the last pair leaves an empty query, which ends the loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        auto key = form_decode(pair.substr(0, eq));
        auto value =
            form_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // Checked for each pair, so an undecodable value under some other key also refuses the
        // request.
        if (!key || !value) return refuse("invalid UTF-8 in the query");
        if (*key != "path") continue;
        // A repeated key is refused rather than letting the first or last one win, so there is no
        // doubt which note is meant.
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

// The content type is left empty as well, as there is no body to describe.
Answer empty_answer(http::status status) {
    return Answer{status, {}, {}};
}

// The scheme must be spelled exactly "Bearer " with one space; what follows is compared whole with
// the state's token. A missing header or one with bytes outside visible ASCII, space and tab fails
// before the comparison.
bool bearer_matches(const LanServerState& state, const http::fields& headers) {
    auto value = header_value(headers, "Authorization");
    if (!value || !plain_header_value(*value) || !value->starts_with(kBearer)) return false;
    return crypto::same_secret(value->substr(kBearer.size()), state.token);
}

std::optional<Answer> check_auth(const LanServerState& state, const http::fields& headers) {
    if (!bearer_matches(state, headers))
        return text_answer(http::status::unauthorized, "unauthorized");
    // Any authorized request that names the live lease extends it, so a long run of reads keeps
    // the session alive. The result is ignored, because these routes do not need a lease.
    if (auto lease = lease_header(headers)) renew_lease(state.leases, *lease, false);
    return std::nullopt;
}

// The token is checked first, so a caller without it gets 401 and learns nothing about the lease.
// The second renewal sets the used mark, which later decides whether the release runs after_sync.
std::optional<Answer> require_lease(const LanServerState& state, const http::fields& headers) {
    if (auto refused = check_auth(state, headers)) return refused;
    auto lease = lease_header(headers);
    if (lease && renew_lease(state.leases, *lease, true)) return std::nullopt;
    return text_answer(http::status::locked, "lease required");
}

// The detail goes to the log only; the client gets a fixed text.
Answer internal_error(const AppError& error) {
    vl_core::log::warn(kLogTarget, "[lan-sync] 处理请求失败: {}", error.display());
    return text_answer(http::status::internal_server_error, kInternalErrorText);
}

std::variant<Answer, Planned> plan_request(std::shared_ptr<const LanServerState> state,
                                           const http::request_header<>& head) {
    std::string_view target(head.target().data(), head.target().size());
    std::size_t question = target.find('?');
    // Without a question mark, find gives npos and substr takes the whole target as the path.
    std::string_view path = target.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    std::string_view prefix = kApiPrefix;
    if (!path.starts_with(prefix)) return text_answer(http::status::not_found, "Not Found");
    std::string_view segment;
    // Route, verb and parameter are settled before the guard, so a request that fails on them
    // neither renews nor marks a lease.
    const Route* route = match(path.substr(prefix.size()), segment);
    if (!route) return text_answer(http::status::not_found, "Not Found");
    const Method* method = nullptr;
    // The bound is count, not the array size: an unrecognized verb would otherwise equal the zero
    // value in an unfilled entry and select its null work.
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
        // require_lease has just passed, so the header is there. It is copied because the view
        // points into the request head, which the plan may outlive.
        planned.write_lease = std::string(*lease_header(head));
    } else if (auto refused = check_auth(*state, head)) {
        return std::move(*refused);
    }
    // Takes copies of the state and parameter, and must stay ahead of the next step, which moves
    // both away.
    if (Quick quick = method->quick)
        planned.quick = [state, quick, param] { return quick(state, param); };
    Work work = method->work;
    // The closure owns the shared state, which keeps it alive until the work has run, even on
    // another thread.
    planned.work = [state = std::move(state), work, param = std::move(param)](Upload& body) {
        return work(state, param, body);
    };
    return planned;
}

}  // namespace velmora::services::lan_server
