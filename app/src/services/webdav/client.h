// The WebDAV client of one account: list a folder, test the account, read,
// write, create folders, test for and delete files. Every operation is a
// coroutine for the sync runtime (services/sync_v1/runtime.h) that ends
// with a value or a Custom AppError whose text is the complete Chinese
// message; network failures are worded by describe_network_error.
//
// Every request of an account goes through send(), which adds the
// Authorization header and refuses to send the credentials over http:// to
// a host outside the local network, where anyone on the way could read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "services/http/client.h"  // with boost::asio::awaitable
#include "services/webdav/wire.h"

namespace velmora::services::webdav {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// The failure texts that callers test for.
inline constexpr const char* kAuthFailed = "认证失败，请检查用户名/密码";
inline constexpr const char* kFolderMissing = "云端文件夹不存在";
inline constexpr const char* kUploadFolderMissing = "云端文件夹不存在，请先在 WebDAV 服务端创建";
inline constexpr const char* kDepthRefused = "PROPFIND 被拒绝（部分服务器禁用 Depth:infinity）";
inline constexpr const char* kPlainHttpCredentials =
    "WebDAV 地址是 http:// 且不在局域网内，用户名和密码会以明文在网络上传输，已拒绝发送。请改用 "
    "https:// 地址";

// The most bytes of a multistatus answer read (about 150,000 entries).
inline constexpr std::size_t kMaxListingBytes = std::size_t{128} << 20;
// The most bytes of a failure answer quoted in a message.
inline constexpr std::size_t kMaxQuotedBodyBytes = 2000;

// The one HTTP client of all WebDAV traffic: the program's proxy rule, a
// connect time-out of 15 s and a read time-out of 60 s (the longest wait
// for the next piece of an answer), no overall limit, so large transfers
// are bounded by the read time-out only.
const http::HttpClient& webdav_http_client();

// {"Authorization": authorization}.
std::vector<http::Header> auth_headers(std::string_view authorization);

// The answer to a PUT: 2xx success; 401/403 auth failed; 404/409 the upload
// folder is missing; else "上传失败 ({status}): {body}".
Result<void> check_put_response(const http::HttpResponse& response);

// What came back for one request: its status and, when it could be read,
// its body. A body that broke off after the status line (or was too large)
// keeps the status, so that a 2xx can say the answer was unreadable and a
// 404 stays a 404.
struct Answer {
    long status = 0;
    std::string body;
    std::optional<http::HttpError> body_error;
    std::vector<http::Header> headers;

    bool ok() const { return status >= 200 && status < 300; }
    // "读取响应失败: {}" with the body's failure described.
    AppError read_failure() const;
};

// No answer at all: the request's transport failure, or the refusal to send
// the credentials (kPlainHttpCredentials).
struct NoAnswer {
    std::variant<http::HttpError, AppError> why;

    // The operation's failure: `prefix` and the described transport error
    // ("上传失败: ..."), or the refusal unchanged.
    AppError worded(std::string_view prefix) const;
};

class WebDavClient {
  public:
    // `url` is the account's folder; every trailing "/" is removed and
    // nothing else checked. The credentials become "Basic " + Base64 of
    // "user:password". Requests go out with webdav_http_client unless another
    // client is given (tests shorten the time-outs). Never fails.
    WebDavClient(std::string_view url, std::string_view user, std::string_view password,
                 const http::HttpClient* client = nullptr);

    const std::string& base_url() const { return base_url_; }
    const std::string& authorization() const { return authorization_; }
    const http::HttpClient& client() const { return *client_; }

    // base_url, "/" and the path, the path's bytes encoded as a URL path
    // (encode_path): a leading "/" of the path gives a double "/".
    std::string join_url(std::string_view path) const;

    // Sends one request of this account with its Authorization header and
    // gives what came back. Requests of other modules (the MOVE of the
    // manifest, the snapshot backups) go through here too, so that the
    // transport check holds for every one.
    boost::asio::awaitable<std::expected<Answer, NoAnswer>> exchange(
        http::HttpRequest request) const;
    // Whether the credentials may go to base_url: https, or http to a host on
    // the local network, or no credentials at all.
    Result<void> check_transport() const;

    // PROPFIND Depth 0 on the account's folder. Folders are always named
    // with a trailing "/" (PROPFIND and MKCOL alike).
    Task<void> test_connection() const;
    // The file names in the account's folder (PROPFIND Depth 1), sorted.
    Task<std::vector<std::string>> list_dir() const;
    // The decoded href values of a PROPFIND of the folder `path` (leading
    // "/" removed; the account's folder when empty) with this Depth ("1",
    // "infinity"); empty for a folder that does not exist.
    Task<std::vector<std::string>> list_hrefs(std::string_view path, std::string_view depth) const;
    // The files below the folder `path` (as list_hrefs), each with the
    // length and the time of last change the server gives it; only these
    // two are asked for, and a folder is known by the "/" that ends its
    // href. With them the server's time of the answer (its Date header), so
    // that the files' times can be compared on the server's own clock.
    struct FileListing {
        std::vector<ListedFile> files;
        std::optional<std::int64_t> server_time;
    };
    Task<FileListing> list_files(std::string_view path, std::string_view depth) const;
    // The file's bytes; none on 404.
    Task<std::optional<std::string>> get(std::string_view path) const;
    // As get, for a file of at most `max_bytes`: a larger one fails with
    // `too_large` (nothing past the limit is read).
    Task<std::optional<std::string>> get_at_most(std::string_view path, std::size_t max_bytes,
                                                 AppError too_large) const;
    // HEAD; a server without HEAD (405) is asked with GET.
    Task<bool> exists(std::string_view path) const;
    // What is stored at the path, by the same requests as exists: none when
    // nothing is; else the size the answer declares (Content-Length), none
    // when it declares none.
    struct Stored {
        std::optional<std::uint64_t> size;
    };
    Task<std::optional<Stored>> stat(std::string_view path) const;
    // ensure_dir of the path's folder, then put_raw.
    Task<void> put(std::string_view path, std::string_view bytes) const;
    // MKCOL of every level of the folder path, from the top; a level that
    // exists already (405) is no failure.
    Task<void> ensure_dir(std::string_view folder) const;
    // One PUT, no folder creation.
    Task<void> put_raw(std::string_view path, std::string_view bytes) const;
    // DELETE; a missing file (404) is success.
    Task<void> remove(std::string_view path) const;

  private:
    // The multistatus body of a PROPFIND of the folder `path`, with the
    // failures of list_hrefs; `query` is the request's body (empty: none,
    // which asks for every property). The answer's Date header goes to
    // `date` when one is given.
    Task<std::string> propfind_folder(std::string_view path, std::string_view depth,
                                      std::string_view query,
                                      std::optional<std::int64_t>* date = nullptr) const;

    std::string base_url_;
    std::string authorization_;
    bool has_credentials_;
    const http::HttpClient* client_;
};

}  // namespace velmora::services::webdav
