// The S3 backend: object keys below the prefix, one presigned request per
// object operation, and the paged attachment listing.
#include "services/sync_v1/backend_s3.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_set>

#include "services/s3/list_objects.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::sync_v1 {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::services::sync_v1::backend_s3";
// The probe lands directly below the prefix, outside "attachments/", so list_attachments does not
// meet it. If its removal fails it stays in the bucket, and the next connection test writes over
// it.
constexpr std::string_view kProbeName = "__vl_sync_probe__.txt";

// Error bodies of refused uploads are only quoted, never kept whole.
constexpr std::size_t kPutAnswerBytes = 64 * 1024;
// Counted in characters of the already repaired text, not in bytes, so the quote does not end
// inside a multi-byte character.
constexpr std::size_t kPutBodyQuoteChars = 200;

// Redirects count as failures, and so does the 0 that stands for "no answer". Callers still look
// for 0 themselves so they can report a network error instead of a refusal.
bool success(long status) {
    return status >= 200 && status <= 299;
}

// A failed request whose status is 0 got no answer at all; one with a
// status had its headers in when its body failed (a cut connection, a body
// over the cap) and is judged by that status.
std::string network_text(const http::HttpError& error) {
    return http::describe_network_error(error);
}

// The client's own text of a failure, for a body that could not be read.
std::string read_failure_text(const http::HttpError& error) {
    std::string text = error.message;
    // The detail is added when the message does not already contain it: "read failed" with detail
    // "reset" gives "read failed: reset", while "connection reset" with the same detail stays as
    // it is.
    if (!error.detail.empty() && text.find(error.detail) == std::string::npos) {
        text += ": " + error.detail;
    }
    return text;
}

// Inner slashes stay: "/a/b/" gives "a/b", and "///" gives an empty text. object_key relies on
// this to join prefix and name with exactly one slash.
std::string trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// curl_url_get hands out memory the caller must release with curl_free. The destructor does so on
// each return path, and curl_free accepts the null left by a failed call.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    CurlText out;
    // With flags 0 curl does not fill in a default port, so a URL without one yields nullopt for
    // the port and the rebuilt base stays without it.
    if (curl_url_get(url, part, &out.text, 0) != CURLUE_OK || out.text == nullptr) {
        return std::nullopt;
    }
    return std::string(out.text);
}

// The endpoint resolved against "{bucket}/", as the signer needs it:
// lower-case scheme and host, the port only when the URL gives one, no
// user, query or fragment.
Result<std::string> resolve_bucket_url(const S3Config& config) {
    std::string endpoint = config.endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

    UrlHandle url(curl_url());
    if (!url) return fail(AppError::custom("S3 endpoint 无效: out of memory"));
    CURLUcode code =
        curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        return fail(AppError::custom(fmt::format("S3 endpoint 无效: {}", curl_url_strerror(code))));
    }
    // A relative URL set on a handle that holds one is resolved against it.
    const std::string relative = config.bucket + "/";
    code = curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        return fail(
            AppError::custom(fmt::format("S3 bucket 初始化失败: {}", curl_url_strerror(code))));
    }

    auto failed = [](std::string_view why) {
        return fail(AppError::custom(fmt::format("S3 bucket 初始化失败: {}", why)));
    };
    // The checks from here on look at the resolved URL, so they cover what the bucket text brought
    // in as well as the endpoint.
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return failed("Url is missing the `host`");
    std::string scheme = vl_core::ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https") return failed("unsupported Url scheme");
    // The base is rebuilt from scheme, host, port and path alone. Without this refusal a user name
    // or password in the address would be dropped silently.
    if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) {
        return failed("地址里不能带用户名或密码，请把密钥填在访问密钥一栏");
    }
    // A bucket "a?b" resolves to path "/a" and query "b/". Leaving the query out would give a base
    // without its final slash, naming another bucket, with keys glued to its name.
    if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) {
        return failed("地址或 bucket 名里不能有 ? 或 #");
    }
    // An endpoint on Host:9000 with bucket "notes" becomes host:9000/notes/ behind the lower-case
    // scheme. The path keeps its case.
    std::string base = scheme + "://" + vl_core::ascii_lower(*host);
    if (auto port = url_part(url.get(), CURLUPART_PORT)) base += ":" + *port;
    base += url_part(url.get(), CURLUPART_PATH).value_or("/");
    return base;
}

}  // namespace

// Fails on an address that cannot be used, before any backend exists. Nothing is sent, so wrong
// keys or an unknown bucket show at the first operation.
Result<std::unique_ptr<S3Backend>> S3Backend::open(const S3Config& config,
                                                   const http::HttpClient& client,
                                                   S3Timeouts timeouts) {
    auto base = TRY(resolve_bucket_url(config));
    // Signing needs some region, so an empty setting falls back to this one.
    std::string region = config.region.empty() ? "us-east-1" : config.region;
    return std::unique_ptr<S3Backend>(new S3Backend(std::move(base), std::move(region),
                                                    {config.access_key, config.secret_key},
                                                    trim_slashes(config.prefix), client, timeouts));
}

// With prefix "vault", "manifest.json" becomes "vault/manifest.json". An empty prefix must not add
// a slash, since "/manifest.json" would be a different key in S3.
std::string S3Backend::object_key(std::string_view name) const {
    if (prefix_.empty()) return std::string(name);
    return prefix_ + "/" + std::string(name);
}

// The one way out to the store: signs the URL, then blocks the calling thread until the client has
// an answer or an error. The content type is not given to the signer and travels as a plain
// header.
http::HttpResult S3Backend::send(std::string_view method, const std::string& url,
                                 std::span<const s3::QueryParam> query, std::string body,
                                 std::string_view content_type, std::size_t max_body_bytes) {
    s3::PresignInput input;
    input.method = method;
    input.url = url;
    input.query = query;
    input.region = region_;
    input.credentials = &credentials_;
    // Taken anew for each request, because a presigned URL expires. A long batch therefore never
    // reuses a signature made at its start.
    input.now = std::chrono::system_clock::now();
    input.lifetime = kS3PresignLifetime;
    auto signed_url = s3::presign_url(input);
    // A signing failure is turned into an HttpError so that callers handle one error type. Nothing
    // has been sent at this point.
    if (!signed_url) {
        http::HttpError error;
        error.kind = http::HttpErrorKind::BadRequest;
        error.message = signed_url.error();
        return std::unexpected(std::move(error));
    }

    http::HttpRequest request;
    request.method = std::string(method);
    request.url = std::move(*signed_url);
    if (!content_type.empty())
        request.headers.push_back({"Content-Type", std::string(content_type)});
    request.body = std::move(body);
    request.connect_timeout = timeouts_.connect;
    request.read_timeout = timeouts_.read;
    request.max_body_bytes = max_body_bytes;
    return client_->block(std::move(request));
}

// Success depends on the status alone, as the answer's body serves just for the error text. A 200
// whose body was cut off still counts as stored.
Result<void> S3Backend::put_object(const std::string& key, std::string_view bytes,
                                   std::string_view content_type) {
    auto answer = send("PUT", base_url_ + s3::encode_key_path(key), {}, std::string(bytes),
                       content_type, kPutAnswerBytes);
    long status = 0;
    std::string body;
    if (answer) {
        status = answer->status;
        // The body comes from the store and may hold any bytes, so it is made valid UTF-8 before
        // it is quoted in a message.
        body = vl_core::utf8_lossy(answer->body);
    } else {
        status = answer.error().status;
        if (status == 0) {
            return fail(AppError::custom("S3 网络错误: " + network_text(answer.error())));
        }
        // An answer whose body cannot be read is judged by its status alone.
    }
    if (success(status)) return {};
    return fail(
        AppError::custom(fmt::format("S3 PUT 失败 {} ({}): {}", key, http::status_display(status),
                                     vl_core::utf8::first_chars(body, kPutBodyQuoteChars))));
}

// Gives the body on success, nullopt when the object does not exist, and an error for the rest.
// Callers with a size limit pass the error to report when the body exceeds it.
Result<std::optional<std::string>> S3Backend::get_object(const std::string& key,
                                                         std::optional<std::size_t> max_bytes,
                                                         std::optional<AppError> too_large) {
    auto answer = send("GET", base_url_ + s3::encode_key_path(key), {}, {}, {},
                       max_bytes.value_or(client_->settings().max_body_bytes));
    // Must come before the status tests: an object over the limit usually arrives with status 200
    // and would otherwise be reported as a plain read failure.
    if (!answer && too_large && answer.error().kind == http::HttpErrorKind::BodyTooLarge)
        return fail(std::move(*too_large));
    long status = answer ? answer->status : answer.error().status;
    if (!answer && status == 0) {
        return fail(AppError::custom("S3 网络错误: " + network_text(answer.error())));
    }
    // Tested before the general failure below, because a missing object is a normal result here: a
    // new store has no manifest yet.
    if (status == 404) return std::nullopt;
    if (!success(status)) {
        return fail(AppError::custom(
            fmt::format("S3 GET 失败 {} ({})", key, http::status_display(status))));
    }
    // The status was a success but the body did not arrive whole. Unlike put_object and
    // delete_object, a read cannot accept that.
    if (!answer) {
        return fail(AppError::custom("S3 读取响应失败: " + read_failure_text(answer.error())));
    }
    return std::move(answer->body);
}

// Returns the status unjudged, including 404 and 403, and leaves its meaning to has_attachment. An
// error means that no status was received.
Result<long> S3Backend::head_object(const std::string& key) {
    auto answer = send("HEAD", base_url_ + s3::encode_key_path(key), {}, {}, {}, kPutAnswerBytes);
    if (answer) return answer->status;
    if (long status = answer.error().status) return status;
    return fail(AppError::custom("S3 网络错误: " + network_text(answer.error())));
}

Result<void> S3Backend::delete_object(const std::string& key) {
    auto answer = send("DELETE", base_url_ + s3::encode_key_path(key), {}, {}, {}, kPutAnswerBytes);
    long status = answer ? answer->status : answer.error().status;
    if (status == 0) return fail(AppError::custom("S3 网络错误: " + network_text(answer.error())));
    // An object that is already gone counts as deleted, so repeating a delete succeeds.
    if (success(status) || status == 404) return {};
    return fail(
        AppError::custom(fmt::format("S3 DELETE 失败 {} ({})", key, http::status_display(status))));
}

// Fetches one page of raw XML, with list_attachments driving the paging. The request goes to the
// bucket URL itself, and the first page is asked for without a token.
Result<std::string> S3Backend::list_objects_page(const std::string& prefix,
                                                 const std::optional<std::string>& token) {
    std::vector<s3::QueryParam> query = {
        {"list-type", "2"}, {"encoding-type", "url"}, {"prefix", prefix}};
    if (token) query.push_back({"continuation-token", *token});
    auto answer = send("GET", base_url_, query, {}, {}, s3::kMaxListPageBytes);
    long status = answer ? answer->status : answer.error().status;
    if (status == 0) {
        return fail(AppError::custom("S3 list 网络错误: " + network_text(answer.error())));
    }
    if (!success(status)) {
        return fail(
            AppError::custom(fmt::format("S3 list 失败 ({})", http::status_display(status))));
    }
    if (!answer) {
        return fail(AppError::custom("S3 list 读取失败: " + read_failure_text(answer.error())));
    }
    // Checked before the text reaches the page parser, so broken bytes give a read error and not
    // garbled names.
    if (!vl_core::sql::is_valid_utf8(answer->body)) {
        return fail(AppError::custom("S3 list 读取失败: 响应正文不是有效的 UTF-8"));
    }
    return std::move(answer->body);
}

// Proves that the credentials may write and delete below the prefix. Reading and listing are not
// tried, so a store that refuses those still passes.
Result<void> S3Backend::test_connection() {
    const std::string key = object_key(kProbeName);
    if (auto put = put_object(key, "ok", "text/plain"); !put) {
        return fail(AppError::custom("S3 写入测试失败: " + put.error().display()));
    }
    if (auto removed = delete_object(key); !removed) {
        return fail(AppError::custom("S3 删除测试失败: " + removed.error().display()));
    }
    vl_core::log::info(kLogTarget, "[s3] connection test OK (prefix={})", prefix_);
    return {};
}

Result<std::optional<SyncManifestV1>> S3Backend::read_manifest() {
    auto bytes = TRY(get_object(object_key("manifest.json"), kMaxRemoteManifestBytes,
                                remote_manifest_too_large()));
    // No manifest is an empty result, kept apart from one that cannot be fetched or decoded, which
    // is an error.
    if (!bytes) return std::nullopt;
    return TRY(decode_remote_manifest(*bytes));
}

// There is nothing to flush first, unlike in LocalBackend: put_object reports success after the
// store has answered with a 2xx, so earlier uploads are already accepted when this request goes
// out.
Result<void> S3Backend::write_manifest(const SyncManifestV1& manifest) {
    const std::string json = manifest::serialize_manifest(manifest, manifest::ManifestForm::Pretty);
    return put_object(object_key("manifest.json"), json, "application/json");
}

Result<void> S3Backend::put_note(std::string_view remote_path, std::string_view text) {
    // A path that fails the check is refused before any request. LocalBackend instead drops "."
    // and ".." parts and uses what is left.
    TRY(check_remote_note_path(remote_path));
    return put_object(object_key(remote_path), text, "text/markdown; charset=utf-8");
}

// Uploads one after another on the calling thread, ignoring the concurrency argument. Result i
// belongs to item i, and a failed note does not stop those after it.
std::vector<Result<void>> S3Backend::put_notes_batch(std::span<const BatchItem> items,
                                                     unsigned /*concurrency*/) {
    std::vector<Result<void>> results;
    results.reserve(items.size());
    for (const auto& item : items) results.push_back(put_note(item.remote_path, item.text));
    return results;
}

Result<std::optional<std::string>> S3Backend::get_note(std::string_view remote_path) {
    TRY(check_remote_note_path(remote_path));
    auto bytes = TRY(get_object(object_key(remote_path), kMaxNoteFileBytes, note_file_too_large()));
    if (!bytes) return std::nullopt;
    return note_text_from_bytes(std::move(*bytes));
}

Result<void> S3Backend::delete_note(std::string_view remote_path) {
    TRY(check_remote_note_path(remote_path));
    return delete_object(object_key(remote_path));
}

Result<void> S3Backend::put_attachment(std::string_view hash, std::string_view bytes) {
    // The hash becomes part of an object key, so it is checked before the key is built.
    auto path = TRY(checked_attachment_remote_path(hash));
    return put_object(object_key(path), bytes, "application/octet-stream");
}

Result<std::optional<std::string>> S3Backend::get_attachment(std::string_view hash,
                                                             std::uint64_t max_bytes) {
    auto path = TRY(checked_attachment_remote_path(hash));
    return get_object(object_key(path), max_bytes, attachment_file_too_large(max_bytes));
}

Result<bool> S3Backend::has_attachment(std::string_view hash) {
    auto path = TRY(checked_attachment_remote_path(hash));
    long status = TRY(head_object(object_key(path)));
    if (success(status)) return true;
    if (status == 404) return false;
    // Any other status, such as 403, is an error and not "absent": the store has not said whether
    // the object exists. LocalBackend answers false when it cannot look.
    return fail(AppError::custom(fmt::format("S3 HEAD 失败 ({})", status)));
}

Result<std::vector<std::string>> S3Backend::list_attachments() {
    // The final slash keeps keys such as "attachments2/x" out of the listing.
    const std::string prefix = object_key("attachments/");
    std::vector<std::string> names;
    std::optional<std::string> token;
    std::unordered_set<std::string> tokens_seen;
    for (std::size_t pages = 0;; ++pages) {
        // Tested before the fetch, so at most kS3MaxListPages requests are made, even if the store
        // hands out new tokens without end.
        if (pages == kS3MaxListPages) {
            return fail(AppError::custom(
                fmt::format("S3 list 解析失败: more than {} listing pages", kS3MaxListPages)));
        }
        const std::string body = TRY(list_objects_page(prefix, token));
        auto page = s3::read_list_page(body);
        if (!page) return fail(AppError::custom("S3 list 解析失败: " + page.error()));
        for (const auto& key : page->keys) {
            // Keeps the part after the last slash: "vault/attachments/ab12" gives "ab12". Names
            // are not checked against the hash rule here, as LocalBackend does.
            auto slash = key.rfind('/');
            std::string_view name = slash == std::string::npos
                                        ? std::string_view(key)
                                        : std::string_view(key).substr(slash + 1);
            // A key ending in a slash, as some tools create to stand for a folder, leaves an empty
            // name. Names starting with "_" are skipped in LocalBackend too.
            if (name.empty() || name.front() == '_') continue;
            names.emplace_back(name);
        }
        // The sole successful exit. A failure on a later page discards the names gathered so far,
        // so a caller never takes a partial list for the whole.
        if (!page->next_continuation_token) return names;
        // A store that hands back a token it gave before would list forever.
        if (!tokens_seen.insert(*page->next_continuation_token).second) {
            return fail(AppError::custom(
                "S3 list 解析失败: NextContinuationToken repeats an earlier token"));
        }
        token = std::move(page->next_continuation_token);
    }
}

}  // namespace velmora::services::sync_v1
