// The program's proxy rule. The client makes this choice itself and hands
// it to curl as final (curl would otherwise read the lower-case variables on
// its own), so that addresses on the local network are always reached
// directly, whatever proxy the environment names, and so that the client
// knows whether a socket opens to the proxy or to the site.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <span>

#include "services/http/client.h"
#include "services/http/curl_global.h"
#include "vl_core/text.h"

namespace velmora::services::http {

namespace {

// The span points into `a`, so the address must outlive it. It holds 4 bytes for IPv4 and 16 for
// IPv6, which lets in_range run one loop for both.
std::span<const std::uint8_t> address_bytes(const IpAddress& a) {
    return std::visit([](const auto& b) { return std::span<const std::uint8_t>(b); }, a.bytes);
}

// "10.0.0.0/8" against a literal host address.
bool in_range(const IpAddress& host, std::string_view token) {
    // The caller has already found a '/' in the token, so both halves can be cut at it.
    auto slash = token.find('/');
    auto net = IpAddress::parse(token.substr(0, slash));
    // The variant's index is the address family: an IPv4 range never covers an IPv6 host, and the
    // byte loop below can rely on equal lengths.
    if (!net || net->bytes.index() != host.bytes.index()) return false;
    auto net_bytes = address_bytes(*net);
    auto host_bytes = address_bytes(host);
    unsigned bits = 0;
    auto digits = token.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The prefix length must be a whole number that fits the family: "/", "/8x" and, for IPv4,
    // "/33" match nothing rather than being read as some shorter prefix.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        bits > net_bytes.size() * 8)
        return false;
    for (std::size_t i = 0; i < net_bytes.size() && bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
        if ((net_bytes[i] & mask) != (host_bytes[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// Brackets and one final dot are taken off the host first. A literal address is then compared only
// with addresses and ranges in the list, a name only with names; nothing is resolved.
bool listed_in_no_proxy(std::string_view host, std::string_view list) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    auto literal = IpAddress::parse(host);
    std::size_t pos = 0;
    // `pos` may equal the size once, which gives an empty token; the step to `end + 1` then ends
    // the loop. An empty list is handled the same way.
    while (pos <= list.size()) {
        auto end = list.find_first_of(", \t", pos);
        if (end == std::string_view::npos) end = list.size();
        auto token = list.substr(pos, end - pos);
        pos = end + 1;
        if (token.empty()) continue;
        if (token == "*") return true;
        if (literal) {
            if (token.find('/') != std::string_view::npos) {
                if (in_range(*literal, token)) return true;
            } else if (auto listed = IpAddress::parse(token); listed && *listed == *literal) {
                return true;
            }
            continue;
        }
        // ".example.com" and "example.com" mean the same here: the domain itself and every name
        // below it.
        if (token.front() == '.') token.remove_prefix(1);
        if (!token.empty() && token.back() == '.') token.remove_suffix(1);
        if (token.empty()) continue;
        if (vl_core::ascii_equals_ignore_case(token, host)) return true;
        // The character before the matching tail has to be a dot, so that only whole labels count.
        // With the token "example.com" (11 characters), "api.example.com" (15) has a dot at index
        // 3 and matches; "badexample.com" (14) has 'd' at index 2 and does not.
        if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
            vl_core::ascii_equals_ignore_case(token, host.substr(host.size() - token.size())))
            return true;
    }
    return false;
}

}  // namespace

bool is_local_address(const IpAddress& address) {
    if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&address.bytes)) {
        const auto& b = *v4;
        return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
               (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
               (b[0] == 100 && (b[1] & 0xc0) == 64) || (b[0] | b[1] | b[2] | b[3]) == 0;
    }
    // IpAddress holds a mapped IPv4 address as IPv4, so it was judged above.
    const auto& b = std::get<std::array<std::uint8_t, 16>>(address.bytes);
    bool zero_head = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    if (zero_head && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    if ((b[0] & 0xfe) == 0xfc) return true;                    // fc00::/7
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;              // fe80::/10
}

namespace {

// The leading dot keeps the match on a label boundary: "nas.lan" is local, "dev.mylan" is not.
constexpr const char* kLocalSuffixes[] = {".localhost", ".local", ".lan", ".home.arpa",
                                          ".internal"};
// How long a changed environment may go unnoticed, unless forget() is called.
constexpr auto kCacheLifetime = std::chrono::seconds(30);

// Keeps "unset" apart from "set but empty", which read_proxy_settings depends on. The value is
// copied because a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The URL's scheme and host (brackets of an IPv6 literal removed); none for
// a URL curl cannot read or one without a host.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
    detail::ensure_curl_initialised();
    CURLU* handle = curl_url();
    if (handle == nullptr) return std::nullopt;
    // curl needs a terminated string, which a string_view does not promise.
    std::string owned(url);
    std::optional<std::pair<std::string, std::string>> result;
    if (curl_url_set(handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host)
            result.emplace(vl_core::ascii_lower(scheme ? scheme : ""), host);
        // Both strings belong to the caller even when only the scheme was read; curl_free accepts
        // null.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    if (result) {
        auto& host = result->second;
        if (!host.empty() && host.front() == '[') host.erase(0, 1);
        if (!host.empty() && host.back() == ']') host.pop_back();
    }
    return result;
}

// A proxy value as a URL curl takes: "http://" in front when it names no
// scheme; none when it still is no URL with a host.
std::optional<std::string> proxy_url(const std::string& value) {
    std::string candidate = value.find("://") == std::string::npos ? "http://" + value : value;
    CURLU* handle = curl_url();
    if (handle == nullptr) return std::nullopt;
    bool ok = curl_url_set(handle, CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
              CURLUE_OK;
    char* host = nullptr;
    if (ok) ok = curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    curl_free(host);
    curl_url_cleanup(handle);
    // An unusable proxy value therefore ends as a direct connection, not as an error.
    if (!ok) return std::nullopt;
    return candidate;
}

}  // namespace

bool is_local_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // A literal is judged by its range alone and must return here: an IPv6 address has no dot and
    // would pass as a local name below.
    if (auto literal = IpAddress::parse(host)) return is_local_address(*literal);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string name = vl_core::ascii_lower(host);
    // A name without a dot, such as "nas", counts as local, and so does an empty host.
    if (name.empty() || name == "localhost" || name.find('.') == std::string::npos) return true;
    for (const char* suffix : kLocalSuffixes)
        if (name.ends_with(suffix)) return true;
    return false;
}

// The mere presence of REQUEST_METHOD drops all four settings, not just the HTTP one.
ProxySettings read_proxy_settings(const EnvLookup& env) {
    ProxySettings settings;
    // In a CGI environment HTTP_PROXY can be a request's "Proxy:" header.
    if (env("REQUEST_METHOD")) return settings;
    // The upper-case name wins as soon as it is set, even to nothing: HTTP_PROXY="" hides
    // http_proxy and leaves the setting empty, so lookup() goes on to ALL_PROXY.
    auto read = [&](const char* upper, const char* lower) -> std::optional<std::string> {
        auto value = env(upper);
        if (!value) value = env(lower);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    settings.http = read("HTTP_PROXY", "http_proxy");
    settings.https = read("HTTPS_PROXY", "https_proxy");
    settings.all = read("ALL_PROXY", "all_proxy");
    settings.no_proxy = read("NO_PROXY", "no_proxy");
    return settings;
}

ProxySettingsCache::ProxySettingsCache(EnvLookup env, Clock clock)
    : env_(std::move(env)), clock_(std::move(clock)) {}

// Expects the scheme in lower case, as scheme_and_host delivers it. The exception list is asked
// before any proxy is chosen, so it also overrides ALL_PROXY.
std::optional<std::string> ProxySettingsCache::lookup(std::string_view scheme,
                                                      std::string_view host) {
    std::optional<std::string> value;
    {
        // The lock covers refilling and reading together, so no caller sees half-replaced
        // settings; the URL check in proxy_url works on a copy after the lock is released.
        std::lock_guard lock(mutex_);
        auto now = clock_();
        if (!filled_at_ || now - *filled_at_ >= kCacheLifetime) {
            settings_ = read_proxy_settings(env_);
            filled_at_ = now;
        }
        if (settings_.no_proxy && listed_in_no_proxy(host, *settings_.no_proxy))
            return std::nullopt;
        if (scheme == "http") value = settings_.http;
        if (scheme == "https") value = settings_.https;
        // ALL_PROXY serves schemes other than http and https, and those two when they have no
        // entry of their own.
        if (!value) value = settings_.all;
    }
    if (!value) return std::nullopt;
    return proxy_url(*value);
}

std::optional<std::string> proxy_for(std::string_view url, ProxySettingsCache& cache) {
    auto parts = scheme_and_host(url);
    if (!parts) return std::nullopt;
    // Local hosts are settled before the cache is touched, so no setting can send them through a
    // proxy.
    if (is_local_host(parts->second)) return std::nullopt;
    return cache.lookup(parts->first, parts->second);
}

// Only the time stamp is dropped; the next lookup() reads the environment anew.
void ProxySettingsCache::forget() {
    std::lock_guard lock(mutex_);
    filled_at_.reset();
}

ProxySettingsCache& process_proxy_settings() {
    // The steady clock keeps the cache's lifetime independent of changes to the system time.
    static ProxySettingsCache cache(from_environment,
                                    [] { return std::chrono::steady_clock::now(); });
    return cache;
}

std::optional<std::string> proxy_for(std::string_view url) {
    return proxy_for(url, process_proxy_settings());
}

}  // namespace velmora::services::http
