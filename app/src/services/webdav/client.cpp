// Requests and answers of the WebDAV client.
#include "services/webdav/client.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "crypto/crypto.h"
#include "services/webdav/wire.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::webdav {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::services::webdav";

using http::HttpError;
using http::HttpRequest;
using http::HttpResponse;

AppError custom(std::string text) {
    return AppError::custom(std::move(text));
}

// Gives the wording that read_failure and NoAnswer::worded share, so one network error reads the
// same in either message.
std::string described(const HttpError& error) {
    return http::describe_network_error(error);
}

// A failure answer's body as quoted text: empty when unreadable, cut to a
// length a message can carry.
std::string quoted_body(std::string_view body) {
    if (body.size() > kMaxQuotedBodyBytes) {
        // Index 2000 may fall inside a multi-byte character, so the cut moves back while it points
        // at a continuation byte (10xxxxxx). In a text of three-byte characters, byte 2000 is the
        // last byte of the one starting at 1998, so 1998 bytes are quoted and no half character
        // stands before the "…".
        std::size_t cut = kMaxQuotedBodyBytes;
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        return vl_core::utf8_lossy(body.substr(0, cut)) + "…";
    }
    return vl_core::utf8_lossy(body);
}

// Both statuses lead to kAuthFailed wherever this is used. propfind_folder tests them one by one
// instead, because a 403 has another meaning there.
bool is_auth_status(long status) {
    return status == 401 || status == 403;
}

HttpRequest request_for(std::string method, std::string url) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

// The URL's host, without brackets and port; empty when none can be found.
std::string_view url_host(std::string_view url) {
    auto scheme_end = url.find("://");
    // An empty result also stands for a URL without "://", so a caller can't tell that from an
    // empty host.
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // An IPv6 literal has colons of its own, so it is taken from between its brackets before the
    // search for a port colon below. An unclosed bracket gives an empty host.
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

}  // namespace

// Call this only when body_error is set: the optional is dereferenced without a test. The callers
// here look at it first.
AppError Answer::read_failure() const {
    return custom(fmt::format("读取响应失败: {}", described(*body_error)));
}

AppError NoAnswer::worded(std::string_view prefix) const {
    // A refusal is already a complete message, so it goes back without the prefix. Otherwise the
    // variant holds an HttpError, which makes the std::get below certain to succeed.
    if (const auto* refusal = std::get_if<AppError>(&why)) return *refusal;
    return custom(fmt::format("{}{}", prefix, described(std::get<HttpError>(why))));
}

const http::HttpClient& webdav_http_client() {
    // Built on the first call, once even when several threads arrive together, and shared from
    // then on. A change to these settings therefore reaches each account that was given no client
    // of its own.
    static const http::HttpClient client = [] {
        http::ClientSettings settings;
        settings.connect_timeout = std::chrono::seconds(15);
        settings.read_timeout = std::chrono::seconds(60);
        return http::HttpClient(http::install_proxy_rule(settings));
    }();
    return client;
}

std::vector<http::Header> auth_headers(std::string_view authorization) {
    return {http::Header{"Authorization", std::string(authorization)}};
}

// Judges by status alone and uses the body just for the last message. Both put_raw and the
// blocking upload_file end here, so the two ways of uploading report the same failures in the same
// words.
Result<void> check_put_response(const HttpResponse& response) {
    long status = response.status;
    if (status >= 200 && status < 300) return {};
    if (is_auth_status(status)) return std::unexpected(custom(kAuthFailed));
    if (status == 404 || status == 409) return std::unexpected(custom(kUploadFolderMissing));
    return std::unexpected(custom(fmt::format("上传失败 ({}): {}", http::status_display(status),
                                              quoted_body(response.body))));
}

// A client passed in is kept as a bare pointer and not owned, so it must outlive this object.
// Either a user or a password alone is enough to count as credentials for check_transport.
WebDavClient::WebDavClient(std::string_view url, std::string_view user, std::string_view password,
                           const http::HttpClient* client)
    : has_credentials_(!user.empty() || !password.empty()),
      client_(client ? client : &webdav_http_client()) {
    while (url.ends_with('/')) url.remove_suffix(1);
    base_url_ = std::string(url);
    // User "a" with password "b" gives "a:b" and the header value "Basic YTpi". Base64 is plain
    // encoding, not encryption, which is why check_transport cares about the scheme.
    std::string pair = fmt::format("{}:{}", user, password);
    authorization_ =
        "Basic " +
        crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()});
}

std::string WebDavClient::join_url(std::string_view path) const {
    return base_url_ + "/" + encode_path(path);
}

Result<void> WebDavClient::check_transport() const {
    if (!has_credentials_) return {};
    if (!vl_core::ascii_starts_with_ignore_case(base_url_, "http://")) return {};
    if (http::is_local_host(url_host(base_url_))) return {};
    return std::unexpected(custom(kPlainHttpCredentials));
}

boost::asio::awaitable<std::expected<Answer, NoAnswer>> WebDavClient::exchange(
    HttpRequest request) const {
    // This comes before the header is added and before anything is sent, so a refused request
    // causes no network traffic at all.
    if (auto allowed = check_transport(); !allowed)
        co_return std::unexpected(NoAnswer{allowed.error()});
    for (auto& header : auth_headers(authorization_)) request.headers.push_back(std::move(header));
    // The request is taken by value and moved on, so it belongs to the coroutine while it is
    // suspended and the caller need not keep it.
    auto result = co_await client_->send(std::move(request));
    if (result)
        co_return Answer{result->status, std::move(result->body), std::nullopt,
                         std::move(result->headers)};
    HttpError& error = result.error();
    // A failure that still carries a status counts as an answer if the connection broke or the
    // body passed its limit. A 200 that breaks off midway becomes an Answer with status 200, an
    // empty body and body_error set. ok() is then true, so whoever needs the body must also test
    // body_error.
    bool answered = error.status > 0 && (error.kind == http::HttpErrorKind::Transport ||
                                         error.kind == http::HttpErrorKind::BodyTooLarge);
    // Braced initialisers are evaluated from left to right, so the status is read before the error
    // is moved away. The headers stay empty in this case.
    if (answered) co_return Answer{error.status, {}, std::move(error), {}};
    co_return std::unexpected(NoAnswer{std::move(error)});
}

namespace {

// The URL of a folder: its path with a trailing "/". Servers disagree about
// a folder named without it: some answer 405 (the name falls outside the
// shared location), some redirect, and some list the folder itself as a file.
std::string collection_url(std::string url) {
    // Adds the slash only where it is missing, so applying it twice changes nothing.
    if (!url.ends_with('/')) url += '/';
    return url;
}

// `body` empty asks for every property (no body at all).
HttpRequest propfind(std::string url, std::string_view depth, std::string body = {}) {
    HttpRequest request = request_for("PROPFIND", std::move(url));
    request.headers.push_back({"Depth", std::string(depth)});
    request.headers.push_back({"Content-Type", "application/xml"});
    request.body = std::move(body);
    // A listing past this limit is given up as BodyTooLarge. When the status is known, exchange
    // turns that into body_error, and the listing methods report it as an unreadable answer and
    // not as a short list.
    request.max_body_bytes = kMaxListingBytes;
    return request;
}

// The one property a listing of files with their lengths needs: a server
// that need not work out every property of every file answers a deep
// listing in about half the time, and one that is not asked for the
// resource type writes about a third less. Folders are told by the "/" that
// ends their href (and by a resource type a server sends unasked).
constexpr std::string_view kFilesQuery =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    R"(<D:propfind xmlns:D="DAV:"><D:prop><D:getcontentlength/><D:getlastmodified/>)"
    R"(</D:prop></D:propfind>)";

}  // namespace

Task<void> WebDavClient::test_connection() const {
    HttpRequest request = request_for("PROPFIND", collection_url(base_url_));
    request.headers.push_back({"Depth", "0"});
    request.max_body_bytes = kMaxListingBytes;
    auto outcome = co_await exchange(std::move(request));
    if (!outcome) co_return std::unexpected(outcome.error().worded("网络错误: "));
    long status = outcome->status;
    // The status alone decides and body_error is not consulted: a 207 whose body broke off still
    // shows that the folder was reached and the login accepted.
    if (outcome->ok()) co_return Result<void>{};
    if (is_auth_status(status)) co_return std::unexpected(custom(kAuthFailed));
    if (status == 400 || status == 404 || status == 409)
        co_return std::unexpected(
            custom(fmt::format("云端文件夹不存在或路径无效（{}）。请先登录 WebDAV "
                               "服务端（如坚果云网页版），手动创建配置中填写的目录后重试",
                               status)));
    co_return std::unexpected(
        custom(fmt::format("连接失败，服务器返回 {}", http::status_display(status))));
}

Task<std::vector<std::string>> WebDavClient::list_dir() const {
    auto outcome = co_await exchange(propfind(collection_url(base_url_), "1"));
    if (!outcome) co_return std::unexpected(outcome.error().worded("列目录失败: "));
    long status = outcome->status;
    if (is_auth_status(status)) co_return std::unexpected(custom(kAuthFailed));
    // A missing account folder is an error here, whereas propfind_folder answers 404 with an empty
    // body.
    if (status == 404) co_return std::unexpected(custom(kFolderMissing));
    if (!outcome->ok())
        co_return std::unexpected(
            custom(fmt::format("列目录失败，服务器返回 {}", http::status_display(status))));
    // Tested after the status, so that a 404 with a broken body is still reported as a missing
    // folder. Without this test a truncated listing would look like an empty folder.
    if (outcome->body_error) co_return std::unexpected(outcome->read_failure());
    co_return scan_hrefs(outcome->body, HrefMode::FileName);
}

Task<std::string> WebDavClient::propfind_folder(std::string_view path, std::string_view depth,
                                                std::string_view query,
                                                std::optional<std::int64_t>* date) const {
    std::string_view relative = path;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    // An empty path, or one made of slashes only, means the account's folder itself. "/a/b"
    // becomes base_url_ + "/a/b", and collection_url then adds the closing slash.
    std::string url = relative.empty() ? base_url_ : join_url(relative);
    auto outcome =
        co_await exchange(propfind(collection_url(std::move(url)), depth, std::string(query)));
    if (!outcome)
        co_return std::unexpected(outcome.error().worded(fmt::format("PROPFIND {} 失败: ", path)));
    long status = outcome->status;
    // Success with nothing in it: list_hrefs and list_files scan an empty text, and `date` keeps
    // the value the caller gave it.
    if (status == 404) co_return std::string();
    if (status == 401) co_return std::unexpected(custom(kAuthFailed));
    // Kept apart from 401, because a server that forbids deep listings may answer 403 though the
    // login is right. Callers can recognise this text and treat it differently from kAuthFailed.
    if (status == 403) co_return std::unexpected(custom(kDepthRefused));
    if (!outcome->ok())
        co_return std::unexpected(
            custom(fmt::format("PROPFIND {} 返回 {}", path, http::status_display(status))));
    if (outcome->body_error) co_return std::unexpected(outcome->read_failure());
    // `date` points into the awaiting caller's frame, which stays alive until this coroutine ends.
    // Header names are compared without regard to case, as HTTP requires.
    if (date != nullptr) {
        for (const auto& header : outcome->headers)
            if (vl_core::ascii_equals_ignore_case(header.name, "Date"))
                *date = parse_http_date(header.value);
    }
    // The body is a member of `outcome` and not a local variable of its own, so without std::move
    // it would be copied, and a listing can be large.
    co_return std::move(outcome->body);
}

Task<std::vector<std::string>> WebDavClient::list_hrefs(std::string_view path,
                                                        std::string_view depth) const {
    auto body = co_await propfind_folder(path, depth, {});
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return scan_hrefs(*body, HrefMode::Href);
}

Task<WebDavClient::FileListing> WebDavClient::list_files(std::string_view path,
                                                         std::string_view depth) const {
    FileListing listing;
    // kFilesQuery limits the answer to lengths and change times. server_time is filled in during
    // this call and stays empty after a 404.
    auto body = co_await propfind_folder(path, depth, kFilesQuery, &listing.server_time);
    if (!body) co_return std::unexpected(std::move(body.error()));
    listing.files = scan_files(*body);
    co_return listing;
}

// As in the other tasks, `path` is a view and the coroutine starts only when awaited, so the text
// behind it must live until the task has ended.
Task<std::optional<std::string>> WebDavClient::get(std::string_view path) const {
    auto outcome = co_await exchange(request_for("GET", join_url(path)));
    if (!outcome) co_return std::unexpected(outcome.error().worded("下载失败: "));
    long status = outcome->status;
    if (is_auth_status(status)) co_return std::unexpected(custom(kAuthFailed));
    // An absent file is an empty optional, an empty file is an optional holding "". Callers must
    // not treat the two alike.
    if (status == 404) co_return std::optional<std::string>{};
    if (!outcome->ok())
        co_return std::unexpected(
            custom(fmt::format("下载失败，服务器返回 {}", http::status_display(status))));
    if (outcome->body_error) co_return std::unexpected(outcome->read_failure());
    co_return std::optional<std::string>(std::move(outcome->body));
}

Task<std::optional<std::string>> WebDavClient::get_at_most(std::string_view path,
                                                           std::size_t max_bytes,
                                                           AppError too_large) const {
    HttpRequest request = request_for("GET", join_url(path));
    request.max_body_bytes = max_bytes;
    auto outcome = co_await exchange(std::move(request));
    if (!outcome) {
        // BodyTooLarge without a status arrives as NoAnswer, with a status as body_error below.
        // Both have to be caught for `too_large` to be reported in each case. The pointer is null
        // when the transport check refused the request.
        const auto* error = std::get_if<HttpError>(&outcome.error().why);
        if (error && error->kind == http::HttpErrorKind::BodyTooLarge)
            co_return std::unexpected(too_large);
        co_return std::unexpected(outcome.error().worded("下载失败: "));
    }
    long status = outcome->status;
    if (is_auth_status(status)) co_return std::unexpected(custom(kAuthFailed));
    if (status == 404) co_return std::optional<std::string>{};
    if (!outcome->ok())
        co_return std::unexpected(
            custom(fmt::format("下载失败，服务器返回 {}", http::status_display(status))));
    // The status has been judged by now, so an oversized error page gives its status message, or
    // none for a 404, and `too_large` is left to a 2xx.
    if (outcome->body_error) {
        if (outcome->body_error->kind == http::HttpErrorKind::BodyTooLarge)
            co_return std::unexpected(too_large);
        co_return std::unexpected(outcome->read_failure());
    }
    co_return std::optional<std::string>(std::move(outcome->body));
}

Task<bool> WebDavClient::exists(std::string_view path) const {
    auto stored = co_await stat(path);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Tests whether there is an entry, not whether its size is known: a file without a declared
    // length exists too.
    co_return stored->has_value();
}

Task<std::optional<WebDavClient::Stored>> WebDavClient::stat(std::string_view path) const {
    auto outcome = co_await exchange(request_for("HEAD", join_url(path)));
    if (!outcome) co_return std::unexpected(outcome.error().worded("HEAD 探测失败: "));
    long status = outcome->status;
    if (outcome->ok()) {
        Stored stored;
        for (const auto& header : outcome->headers) {
            if (vl_core::ascii_equals_ignore_case(header.name, "Content-Length")) {
                std::uint64_t length = 0;
                std::string_view text = vl_core::trim_white_space(header.value);
                auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
                // The whole trimmed text must be one number that fits 64 bits. " 42 " gives 42,
                // while "42, 42", an empty value or an overflow leaves the size unset, and the
                // file still counts as stored.
                if (ec == std::errc() && end == text.data() + text.size()) stored.size = length;
                // The first Content-Length decides, even when it could not be parsed.
                break;
            }
        }
        co_return std::optional<Stored>(stored);
    }
    if (is_auth_status(status)) co_return std::unexpected(custom(kAuthFailed));
    if (status == 404) co_return std::optional<Stored>{};
    if (status == 405) {
        vl_core::log::debug(kLogTarget, "[webdav] HEAD 不被支持（405），降级 GET 探测 {}", path);
        // This fallback downloads the complete file just to learn that it exists and how long it
        // is, so it can be costly on a large one. The size is then the count of bytes received,
        // not a declared length.
        auto got = co_await get(path);
        if (!got) co_return std::unexpected(std::move(got.error()));
        if (!*got) co_return std::optional<Stored>{};
        co_return std::optional<Stored>(Stored{(*got)->size()});
    }
    co_return std::unexpected(
        custom(fmt::format("HEAD 探测失败，服务器返回 {}", http::status_display(status))));
}

Task<void> WebDavClient::put(std::string_view path, std::string_view bytes) const {
    // "a/b/c.bin" first creates "a/b". "c.bin" and "/c.bin" have no folder part and go straight to
    // the upload.
    if (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0) {
        auto made = co_await ensure_dir(path.substr(0, slash));
        // Without its folder the PUT is not tried, and the caller gets the reason from ensure_dir.
        if (!made) co_return made;
    }
    co_return co_await put_raw(path, bytes);
}

Task<void> WebDavClient::ensure_dir(std::string_view folder) const {
    while (folder.starts_with('/')) folder.remove_prefix(1);
    while (folder.ends_with('/')) folder.remove_suffix(1);
    std::string prefix;
    std::size_t pos = 0;
    // `pos` is the start of the next part and moves past the end after the last one. "a//b" gives
    // "a", an empty part that is skipped, then "b" with pos 5, which ends the loop. The requests
    // name "a/" and then "a/b/", parents first, because MKCOL does not create missing parents.
    while (pos <= folder.size() && !folder.empty()) {
        std::size_t slash = folder.find('/', pos);
        std::string_view part = folder.substr(
            pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        pos = slash == std::string_view::npos ? folder.size() + 1 : slash + 1;
        if (part.empty()) continue;
        if (!prefix.empty()) prefix += '/';
        prefix += part;
        // The collection's own URL ends in "/": some servers refuse a MKCOL
        // without it (409).
        auto outcome = co_await exchange(request_for("MKCOL", join_url(prefix) + "/"));
        if (!outcome) co_return std::unexpected(outcome.error().worded("创建目录失败: "));
        long status = outcome->status;
        if (is_auth_status(status)) co_return std::unexpected(custom(kAuthFailed));
        // 405 is what MKCOL answers for a level that is already there, so repeated calls succeed.
        // Any other failure stops here, and levels created so far remain.
        if (outcome->ok() || status == 405) continue;
        co_return std::unexpected(
            custom(fmt::format("MKCOL {} 失败 ({}): {}", prefix, http::status_display(status),
                               quoted_body(outcome->body))));
    }
    co_return Result<void>{};
}

Task<void> WebDavClient::put_raw(std::string_view path, std::string_view bytes) const {
    HttpRequest request = request_for("PUT", join_url(path));
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    // The request gets its own copy of the bytes, so memory use grows with the file.
    request.body = std::string(bytes);
    // The answer to a PUT is a short status page at most.
    request.max_body_bytes = std::size_t{1} << 20;
    auto outcome = co_await exchange(std::move(request));
    if (!outcome) co_return std::unexpected(outcome.error().worded("上传失败: "));
    // Repackaged so that check_put_response can judge it. body_error is dropped on purpose of the
    // status: a 2xx whose status page was cut off still counts as uploaded.
    HttpResponse response;
    response.status = outcome->status;
    response.body = std::move(outcome->body);
    co_return check_put_response(response);
}

Task<void> WebDavClient::remove(std::string_view path) const {
    auto outcome = co_await exchange(request_for("DELETE", join_url(path)));
    if (!outcome) co_return std::unexpected(outcome.error().worded("删除失败: "));
    long status = outcome->status;
    // Taking 404 as success lets a deletion be repeated after an interrupted run.
    if (outcome->ok() || status == 404) co_return Result<void>{};
    if (is_auth_status(status)) co_return std::unexpected(custom(kAuthFailed));
    co_return std::unexpected(custom(fmt::format("删除失败 ({})", http::status_display(status))));
}

}  // namespace velmora::services::webdav
