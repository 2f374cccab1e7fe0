// The program's one HTTP client, over libcurl: plain requests with headers,
// a cap on the body, timeouts, the system trust store and the proxies the
// environment names. Redirects are followed here, one hop at a time, so that
// every new URL passes the URL check again; every connection's peer address
// is checked as its socket opens, so a name that resolves to a refused
// address is refused as well.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy the environment names for a URL of this scheme and host, chosen
// the way curl chooses it: http_proxy (lower case only) for http,
// https_proxy or HTTPS_PROXY for https, else all_proxy or ALL_PROXY; none
// when no_proxy (or NO_PROXY) lists the host ("*", a domain and its
// sub-domains, an address or an address range such as 10.0.0.0/8).
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host,
                                     const EnvLookup& env);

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

}  // namespace velmora::services::http
