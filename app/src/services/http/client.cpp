// GET over libcurl with our own redirect loop, the peer check at socket
// open, the body cap and the proxy chosen from the environment.
#include "services/http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "services/http/curl_global.h"
#include "services/http/header_lines.h"
#include "vl_core/text.h"

namespace velmora::services::http {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using ListHandle = std::unique_ptr<curl_slist, ListDeleter>;

struct ParsedUrl {
    std::string scheme;
    std::string host;  // as curl gives it: an IPv6 literal keeps its brackets
};

// A part the URL lacks gives none, since curl answers it with an error code; parse_url relies on
// this to tell that no user name or password is present. The text belongs to curl, so it is copied
// and then freed.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string value = text ? text : "";
    curl_free(text);
    return value;
}

// Only a literal address can be judged here. A host name passes, and the address it resolves to is
// judged in open_socket. Through a proxy, where open_socket skips that test, this is the address
// check that still applies.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text, AddressPolicy policy) {
    UrlHandle url(curl_url());
    if (!url) return std::unexpected("链接格式无效");
    std::string owned(text);
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_NO_HOST) return std::unexpected("链接缺少主机名");
    if (rc != CURLUE_OK) return std::unexpected("链接格式无效");
    ParsedUrl parsed;
    parsed.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
    if (parsed.scheme != "http" && parsed.scheme != "https")
        return std::unexpected("只支持 http 和 https 链接");
    if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD))
        return std::unexpected("链接不能包含用户名或密码");
    parsed.host = url_part(url.get(), CURLUPART_HOST).value_or("");
    if (parsed.host.empty()) return std::unexpected("链接缺少主机名");
    if (auto literal = IpAddress::parse(parsed.host); literal && !admits(policy, *literal))
        return std::unexpected("不允许访问本机或内网地址: " + literal->to_string());
    return parsed;
}

// 300 and 304 are left out, so get() hands them back as ordinary answers.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop's callbacks learn while curl runs.
struct Hop {
    AddressPolicy policy = AddressPolicy::PublicOnly;
    bool via_proxy = false;
    std::size_t cap = 0;

    long status = 0;
    // Set at the blank line that ends a final answer's headers. After a failed transfer it
    // separates BodyRead from Request.
    bool headers_done = false;
    std::vector<std::uint8_t> body;
    // Counts the bytes of a redirect's dropped body too, so the cap bounds that read as well.
    std::uint64_t received = 0;
    bool too_large = false;
    std::uint64_t too_large_size = 0;
    std::optional<std::string> refused_address;
};

// curl calls this for every address it tries, after name resolution, so the address judged is the
// one about to be connected to. CURL_SOCKET_BAD fails that attempt, and curl may go on to the
// host's next address.
curl_socket_t open_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
    auto* hop = static_cast<Hop*>(data);
    // Through a proxy every connection goes to the proxy the user set; the
    // site's name is resolved there.
    if (purpose == CURLSOCKTYPE_IPCXN && !hop->via_proxy) {
        auto peer = IpAddress::from_sockaddr(&address->addr);
        if (!peer || !admits(hop->policy, *peer)) {
            // Keeps the first refusal for the message. It counts only if the whole transfer fails,
            // as another address of the same host may still connect.
            if (!hop->refused_address)
                hop->refused_address = peer ? peer->to_string() : std::string("?");
            return CURL_SOCKET_BAD;
        }
    }
    return socket(address->family, address->socktype, address->protocol);
}

// Runs once per header line. Returning the line's full length tells curl to go on; any other count
// aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * count);
    if (auto status = detail::status_line_code(line)) {
        // One transfer can bring several header blocks: after "100" and its blank line comes "200"
        // with its own. Each status line starts afresh, and the test for 200 and above below keeps
        // the interim block from setting headers_done.
        hop->headers_done = false;
        hop->status = *status;
        return line.size();
    }
    if (detail::trim_header_line(line).empty()) {
        if (hop->status >= 200) hop->headers_done = true;
        return line.size();
    }
    if (vl_core::ascii_starts_with_ignore_case(line, "content-length:") && hop->status >= 200 &&
        !is_redirect(hop->status)) {
        // 15 is the length of "content-length:". The value must be a number to its last character;
        // otherwise it is ignored and on_body alone enforces the cap.
        auto value = detail::trim_header_line(line.substr(15));
        std::uint64_t declared = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
        if (ec == std::errc() && end == value.data() + value.size() && declared > hop->cap) {
            hop->too_large = true;
            hop->too_large_size = declared;
            return 0;  // stops the transfer before any of the body is read
        }
    }
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::size_t n = size * count;
    // Counted before the append, so the body never grows past the cap. With a cap of 100 and 90
    // bytes held, a piece of 20 makes 110 and stops the transfer with the 90 still in place. The
    // bytes are those after curl's content decoding, so a small compressed answer can still pass
    // the cap.
    hop->received += n;
    if (hop->received > hop->cap) {
        hop->too_large = true;
        hop->too_large_size = hop->received;
        return 0;
    }
    // A redirect's body is read and dropped: the next hop needs only its
    // Location, and curl yields that only for a transfer that completed.
    if (!is_redirect(hop->status)) hop->body.insert(hop->body.end(), data, data + n);
    return n;
}

// Credentials meant for one site never travel to another.
void drop_credentials(std::vector<Header>& headers) {
    std::erase_if(headers, [](const Header& h) {
        return vl_core::ascii_equals_ignore_case(h.name, "authorization") ||
               vl_core::ascii_equals_ignore_case(h.name, "cookie");
    });
}

}  // namespace

// Keeps only the verdict of parse_url and touches no network.
std::expected<void, std::string> check_url(std::string_view url, AddressPolicy policy) {
    auto parsed = parse_url(url, policy);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
}

std::expected<Response, Failure> get(const Request& request) {
    detail::ensure_curl_initialised();
    ListHandle pinned;
    for (const auto& entry : request.peers.pinned_names)
        pinned.reset(curl_slist_append(pinned.release(), entry.c_str()));

    for (const auto& h : request.headers) {
        // A line break would let a value (a Referer from the page) add
        // headers of its own.
        auto bad = [](const std::string& t) {
            return t.find_first_of(std::string_view("\r\n\0", 3)) != t.npos;
        };
        // A colon in the name would move the point where the name ends and the value starts. The
        // view's explicit length of 3 above makes NUL one of the characters searched for.
        if (bad(h.name) || bad(h.value) || h.name.find(':') != std::string::npos)
            return std::unexpected(Failure{FailureKind::BadHeader, "请求头 " + h.name + " 无效"});
    }

    // Fixed once for all hops: with a timeout of 120 s, a first hop that takes 50 s leaves the
    // second 70 s.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    std::string url = request.url;
    std::string first_host;
    std::vector<Header> headers = request.headers;
    // What curl holds pointers to lives as long as the handle.
    Hop hop;
    ListHandle header_list;
    char error_text[CURL_ERROR_SIZE] = {};
    // One handle for every hop: a redirect to the same site reuses the
    // connection, whose peer has passed the check.
    EasyHandle easy(curl_easy_init());
    if (!easy) return std::unexpected(Failure{FailureKind::Request, "无法创建 HTTP 会话"});
    // The loop has no end condition: a redirect with a target continues it, and everything else
    // returns.
    for (int redirects = 0;; ++redirects) {
        auto parsed = parse_url(url, request.peers.policy);
        if (!parsed) return std::unexpected(Failure{FailureKind::UrlRefused, parsed.error()});
        // Compared with the first host, not the previous one. Dropped headers don't come back, so
        // going from a to b and back to a sends no cookie on the last hop.
        if (redirects == 0)
            first_host = parsed->host;
        else if (!vl_core::ascii_equals_ignore_case(parsed->host, first_host))
            drop_credentials(headers);

        // Used only in the refusal message: "[::1]" becomes "::1".
        std::string host_bare = parsed->host;
        if (host_bare.size() >= 2 && host_bare.front() == '[')
            host_bare = host_bare.substr(1, host_bare.size() - 2);
        // Chosen anew for each hop, since a redirect may lead to a host or scheme with another
        // proxy rule.
        auto proxy = proxy_for(url);

        // Assigning in place clears the last hop's status, body and flags while the address given
        // to the callbacks stays the same.
        hop = Hop{};
        hop.policy = request.peers.policy;
        hop.via_proxy = proxy.has_value();
        hop.cap = request.max_body_bytes;

        // Rebuilt for each hop because drop_credentials may have removed headers. The handle still
        // points to the freed list until CURLOPT_HTTPHEADER is set again below, which must happen
        // before the transfer.
        header_list.reset();
        for (const auto& h : headers) {
            std::string line = h.name + ": " + h.value;
            header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
        }

        error_text[0] = '\0';
        CURL* c = easy.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        // Keeps curl from using signals for its time-outs, which is unfit for a program with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // With curl following redirects itself, new targets would skip parse_url, the credential
        // drop and the proxy choice above.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_USERAGENT,
                         request.user_agent.empty() ? nullptr : request.user_agent.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
        // An empty string offers every encoding this libcurl supports and has curl decode the
        // answer.
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_timeout.count()));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // curl takes a time-out of 0 as no limit, so a remainder that rounds down to 0 ms must
        // fail here.
        if (left.count() <= 0) return std::unexpected(Failure{FailureKind::Request, "请求超时", 0});
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // Together with the next option: less than 1 byte per second for stall_timeout seconds
        // ends the transfer.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.stall_timeout.count()));
        // The proxy decision is made above and is final: curl must not read
        // the environment again.
        curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        // Otherwise the proxy's own "200" to CONNECT would reach on_header and pass for the site's
        // status.
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);

        CURLcode rc = curl_easy_perform(c);
        // Tested before rc, because a callback that stops the transfer also makes curl report an
        // error, which would hide the real cause.
        if (hop.too_large) {
            Failure f{FailureKind::BodyTooLarge, "", hop.status, hop.too_large_size};
            return std::unexpected(std::move(f));
        }
        if (rc != CURLE_OK) {
            if (hop.refused_address && !hop.headers_done)
                return std::unexpected(
                    Failure{FailureKind::AddressRefused,
                            host_bare + " 指向本机或内网地址 " + *hop.refused_address});
            std::string detail = error_text[0] ? error_text : curl_easy_strerror(rc);
            FailureKind kind = hop.headers_done ? FailureKind::BodyRead : FailureKind::Request;
            return std::unexpected(Failure{kind, std::move(detail), hop.status});
        }

        if (is_redirect(hop.status)) {
            char* next = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
            // curl gives the target as an absolute URL even when Location was relative. A redirect
            // without one falls through and is returned as a Response with an empty body.
            if (next != nullptr && *next != '\0') {
                // With max_redirects at 5, redirects 0 to 4 are followed, so the sixth answer
                // fails if it redirects again.
                if (redirects >= request.max_redirects)
                    return std::unexpected(Failure{FailureKind::TooManyRedirects, "", hop.status});
                url = next;
                continue;
            }
        }

        Response response;
        response.status = hop.status;
        char* content_type = nullptr;
        curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
        // The text belongs to the handle, so it is copied before the handle goes away.
        if (content_type != nullptr) response.content_type = content_type;
        response.url = url;
        response.body = std::move(hop.body);
        return response;
    }
}

}  // namespace velmora::services::http
