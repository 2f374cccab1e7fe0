// The program's one HTTP client, over libcurl: plain requests with headers,
// a cap on the body, timeouts, the system trust store and the proxies the
// environment names. Redirects are followed here, one hop at a time, so that
// every new URL passes the URL check again; every connection's peer address
// is checked as its socket opens, so a name that resolves to a refused
// address is refused as well.
#pragma once

// clang-format off
#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange
// clang-format on

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sockaddr;

namespace velmora::services::http {

// ---- peer addresses ----------------------------------------------------------------

// What kind of network an address belongs to.
enum class AddressClass {
    Public,
    Loopback,     // 127.0.0.0/8, ::1
    Private,      // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
    LinkLocal,    // 169.254.0.0/16, fe80::/10
    UniqueLocal,  // fc00::/7
    Unspecified,  // 0.0.0.0/8, ::
};

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// held as the IPv4 address it maps, since that is where it connects.
struct IpAddress {
    std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>> bytes;

    // A literal address ("10.0.0.1", "::1", "[::1]", "fe80::1%eth0"); none
    // for anything else, host names included.
    static std::optional<IpAddress> parse(std::string_view text);
    // The address of an AF_INET or AF_INET6 socket address; none otherwise.
    static std::optional<IpAddress> from_sockaddr(const sockaddr* address);

    std::string to_string() const;
    bool operator==(const IpAddress&) const = default;
};

AddressClass classify(const IpAddress& address);

// Which peer addresses a connection may reach. The program's refuses every
// address that is not public; tests admit 127.0.0.1 alone, their own servers.
enum class AddressPolicy { PublicOnly, PublicAndLoopbackV4 };

bool admits(AddressPolicy policy, const IpAddress& address);

// The rules for the peers of one request.
struct PeerRules {
    AddressPolicy policy = AddressPolicy::PublicOnly;
    // Fixed answers for host names, in curl's form "host:port:address"
    // (tests map a name to an address without a name server).
    std::vector<std::string> pinned_names;
};

// The URL check every request and every redirect target passes: http or
// https, no user name or password, a host, and no literal address the
// policy refuses. The failure is a short reason in the UI's language.
std::expected<void, std::string> check_url(std::string_view url, AddressPolicy policy);

// ---- proxies -------------------------------------------------------------------------

// Addresses on the local network, always reached without a proxy: IPv4
// 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16,
// 100.64.0.0/10 and 0.0.0.0; IPv6 ::1, ::, fc00::/7, fe80::/10 (a mapped
// IPv4 address is judged as that address).
bool is_local_address(const IpAddress& address);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy settings the environment gives, read each name in upper case
// first, then in lower case: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY;
// none at all when REQUEST_METHOD is set (a CGI environment, where
// HTTP_PROXY may come from a request header).
struct ProxySettings {
    std::optional<std::string> http;
    std::optional<std::string> https;
    std::optional<std::string> all;
    std::optional<std::string> no_proxy;
};
ProxySettings read_proxy_settings(const EnvLookup& env);

// The environment's settings, read again when they are 30 seconds old or
// older. Process-wide in the program; tests make their own with an
// environment and a clock of their choice.
class ProxySettingsCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    ProxySettingsCache(EnvLookup env, Clock clock);
    // The proxy URL for a URL of this scheme and host (no brackets), after
    // NO_PROXY; none for a direct connection.
    std::optional<std::string> lookup(std::string_view scheme, std::string_view host);
    // The next look-up reads the environment again.
    void forget();

  private:
    std::mutex mutex_;
    EnvLookup env_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> filled_at_;  // GUARDED_BY(mutex_)
    ProxySettings settings_;                                          // GUARDED_BY(mutex_)
};

// The program's proxy rule for a request URL: no proxy for a URL without a
// host, for a local address, for "localhost", a single-label name or a name
// ending in .localhost, .local, .lan, .home.arpa or .internal (decided
// without the cache); otherwise the environment's proxy through the cache,
// "http://" put in front of a value without a scheme, none for a value that
// is no URL. socks4, socks4a, socks5 and socks5h values are SOCKS proxies.
std::optional<std::string> proxy_for(std::string_view url);
std::optional<std::string> proxy_for(std::string_view url, ProxySettingsCache& cache);
// The process-wide cache proxy_for(url) uses (tests that change the
// environment call forget() on it).
ProxySettingsCache& process_proxy_settings();

// Whether a host (a name, or a literal address with or without brackets) is
// on the local network by the rule above: a local address, "localhost", a
// single-label name or a name with one of the local suffixes, trailing dots
// and case ignored.
bool is_local_host(std::string_view host);

// ---- requests ------------------------------------------------------------------------

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string url;
    std::vector<Header> headers;
    std::string user_agent;
    // The most body bytes kept; a larger body fails (the transfer stops there).
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    std::chrono::milliseconds connect_timeout{15'000};
    // The whole request, every redirect included.
    std::chrono::milliseconds timeout{120'000};
    // A transfer that receives nothing for this long is given up.
    std::chrono::seconds stall_timeout{30};
    int max_redirects = 5;
    PeerRules peers;
};

struct Response {
    long status = 0;
    std::string content_type;  // as the server sent it; empty when it sent none
    std::string url;           // the URL that answered, after redirects
    std::vector<std::uint8_t> body;
};

enum class FailureKind {
    UrlRefused,        // the URL (or a redirect target) failed check_url
    BadHeader,         // a header name or value holds a line break or NUL
    AddressRefused,    // the host name resolved to an address the policy refuses
    TooManyRedirects,  // more than max_redirects redirects
    Request,           // no answer: resolution, connection, TLS, timeout
    BodyTooLarge,      // the body passed max_body_bytes
    BodyRead,          // the answer began, then its body could not be read
};

struct Failure {
    FailureKind kind;
    std::string detail;            // reason or transport error text
    long status = 0;               // the answer's status, when one had arrived
    std::uint64_t body_bytes = 0;  // BodyTooLarge: the declared or received size
};

// One GET with its redirects. A status outside 2xx is a Response, not a
// Failure: the caller judges it.
std::expected<Response, Failure> get(const Request& request);

// ---- general requests ----------------------------------------------------------------
//
// Any method (GET, HEAD, PUT, POST, DELETE, PROPFIND, MKCOL, MOVE, ...) with
// headers and a body. Transfers run on one curl_multi engine driven by the
// sync runtime's two "sync-v1-rt" threads (services/sync_v1/runtime.h), so
// many can be in flight at once. Every request goes out with CURLOPT_PROXY
// set from the client's proxy rule ("" for a direct connection): curl never
// reads proxy variables itself. A status outside 2xx is an answer, not an
// error.

// Which proxy a request uses: none (direct) or the program's rule.
enum class ProxyRule { Direct, Program };

// A check of the TLS server certificate that takes the place of the system
// trust store, for peers that are trusted by a pinned certificate rather than
// by a certificate authority: no chain, host name, validity period or
// revocation is checked, only what `check` decides.
class ServerCertCheck {
  public:
    virtual ~ServerCertCheck() = default;
    // Called during the handshake with the DER bytes of the server's own
    // (end-entity) certificate; none accepts it, a text refuses the
    // handshake and becomes the detail of the request's transport error.
    virtual std::optional<std::string> check(std::string_view leaf_der) const = 0;
};

// A client's settings; everything is curl's default but what is set here.
struct ClientSettings {
    ProxyRule proxy = ProxyRule::Direct;
    // None: curl's own connect limit.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // The read time-out: the transfer fails when it moves less than one byte
    // per second for this long. None: no such limit.
    std::optional<std::chrono::seconds> read_timeout;
    // The whole request. None: no overall limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Redirects followed by curl (http and https only); 0 follows none.
    long max_redirects = 10;
    // The most answer body bytes kept; a larger body fails the request.
    std::size_t max_body_bytes = std::size_t{1} << 30;
    std::string user_agent;  // empty: no User-Agent header
    // Set: the server's certificate is judged by this check alone, over
    // TLS 1.2 or 1.3, and every request gets a connection of its own, so that
    // no connection verified under one check carries a request of another.
    std::shared_ptr<const ServerCertCheck> server_cert_check;
};

// The settings with the program's proxy rule as their only proxy source.
ClientSettings install_proxy_rule(ClientSettings settings);

// A request body read piece by piece, for files too large to hold in memory:
// `length` bytes; `read` fills up to `max` bytes of `buffer` and answers how
// many (0 only at the end, none on a failure, which ends the request);
// `rewind` goes back to the first byte when the body must be sent again.
struct BodySource {
    std::uint64_t length = 0;
    std::function<std::optional<std::size_t>(char* buffer, std::size_t max)> read;
    std::function<bool()> rewind;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    // Sent as the request body for PUT and POST (also when empty) and for any
    // method when not empty, with its Content-Length.
    std::string body;
    // When set, the body comes from here instead of `body`.
    std::shared_ptr<BodySource> body_source;
    // When set, the body of a 2xx answer goes here piece by piece instead of
    // into the response (and is not bounded by max_body_bytes); false ends
    // the request. Runs on a worker of the sync runtime.
    std::function<bool(const char* data, std::size_t size)> body_sink;
    // Per-request overrides of the client's settings.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::seconds> read_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::size_t> max_body_bytes;
    std::optional<long> max_redirects;
};

struct HttpResponse {
    long status = 0;
    std::vector<Header> headers;  // of the final answer, in the order received
    std::string body;             // bytes (nothing for HEAD)
    std::string url;              // the URL that answered, after redirects

    // The first header of that name (ASCII case-blind); none when absent.
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
    Transport,     // curl failed: resolution, connection, TLS, time-out, a cut body
    BodyTooLarge,  // the answer's body passed max_body_bytes
    BadRequest,    // the request could not be formed (a header with a line break, no URL)
    Refused,       // block() called from a worker of the sync runtime
};

// A failed request. Texts never hold a URL's query (a presigned signature).
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transport;
    int curl_code = 0;       // the CURLcode; 0 when curl did not run
    std::string message;     // curl's text for the code, or what went wrong
    std::string detail;      // curl's error buffer, when it says more
    int os_errno = 0;        // the system's error of a failed connection (ECONNREFUSED, ...)
    bool timed_out = false;  // the connection, a read or the whole request ran out of time
    long status = 0;         // the answer's status when headers had arrived

    // The error with its chain of causes, outermost first: message, then
    // detail when it is not empty, then the system's text for os_errno.
    std::vector<std::string> chain() const;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// ---- streamed downloads --------------------------------------------------------------
//
// A GET whose body goes to a receiver piece by piece instead of into memory,
// run on the calling thread (for long downloads on a thread of their own).
// The receiver sees the final answer's status first, then each piece as it
// arrives, and is asked after every wait for the network, at least once per
// tick, whether to go on. Any of its calls returning false ends the transfer.

class BodyReceiver {
  public:
    virtual ~BodyReceiver() = default;
    // The final answer's headers are in (redirects followed); the declared
    // body length, none when the answer declares none.
    virtual bool on_answer(long status, std::optional<std::uint64_t> content_length) = 0;
    virtual bool on_chunk(std::string_view bytes) = 0;
    virtual bool on_wait() = 0;
};

enum class StreamEnd {
    Complete,  // the whole body was handed over
    Stopped,   // the receiver ended the transfer
};

class HttpClient {
  public:
    explicit HttpClient(ClientSettings settings = {});

    const ClientSettings& settings() const { return settings_; }

    // Starts the request and returns at once; `done` runs exactly once, on a
    // worker of the sync runtime, never inside start(). Keep it short: it
    // holds up other transfers.
    void start(HttpRequest request, std::function<void(HttpResult)> done) const;
    // The same for a coroutine running on the sync runtime.
    boost::asio::awaitable<HttpResult> send(HttpRequest request) const;
    // Blocks the calling thread until the answer is in; from a worker of the
    // sync runtime it fails at once with kind Refused.
    HttpResult block(HttpRequest request) const;
    // A GET streamed to `receiver` (above); the request's body cap does not
    // apply. The error of a failed transfer carries the answer's status when
    // its headers had arrived.
    std::expected<StreamEnd, HttpError> stream(HttpRequest request, BodyReceiver& receiver,
                                               std::chrono::milliseconds tick) const;

  private:
    ClientSettings settings_;
};

// The one process-wide client: the program's proxy rule and otherwise
// curl's defaults (no time-outs, no User-Agent). Built on first use.
const HttpClient& shared_http_client();

// One user-facing text for a failed request: its chain of causes joined by
// " → " (a cause already contained in an earlier part is left out), then,
// for the common kinds of failure, "。" and a hint in Chinese: a time-out,
// an unreachable host, a refused port, an untrusted certificate, a failed
// name look-up.
std::string describe_network_error(const HttpError& error);
// The same over a chain of texts (outermost first), for errors that did not
// come from this client.
std::string describe_network_error(const std::vector<std::string>& chain, bool timed_out,
                                   int curl_code = 0);

// A status as "403 Forbidden"; "599 <unknown status code>" for a code
// without a standard reason phrase.
std::string status_display(long code);

// The URL for a log line or an error text: its query and fragment cut off,
// and user name and password left out.
std::string redact_url(std::string_view url);

}  // namespace velmora::services::http
