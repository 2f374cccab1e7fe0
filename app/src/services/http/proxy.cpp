// The proxy the environment names for a URL. The client makes this choice
// itself and hands it to curl as final, so that it knows whether a socket
// opens to the proxy (the user's own choice) or to the site.
#include <charconv>
#include <span>

#include "services/http/client.h"

namespace velmora::services::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::span<const std::uint8_t> address_bytes(const IpAddress& a) {
    return std::visit([](const auto& b) { return std::span<const std::uint8_t>(b); }, a.bytes);
}

// "10.0.0.0/8" against a literal host address.
bool in_range(const IpAddress& host, std::string_view token) {
    auto slash = token.find('/');
    auto net = IpAddress::parse(token.substr(0, slash));
    if (!net || net->bytes.index() != host.bytes.index()) return false;
    auto net_bytes = address_bytes(*net);
    auto host_bytes = address_bytes(host);
    unsigned bits = 0;
    auto digits = token.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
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

bool listed_in_no_proxy(std::string_view host, std::string_view list) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    auto literal = IpAddress::parse(host);
    std::size_t pos = 0;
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
        if (token.front() == '.') token.remove_prefix(1);
        if (!token.empty() && token.back() == '.') token.remove_suffix(1);
        if (token.empty()) continue;
        if (iequals(token, host)) return true;
        if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
            iequals(token, host.substr(host.size() - token.size())))
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host,
                                     const EnvLookup& env) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        auto value = env(name);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    auto no_proxy = lookup("no_proxy");
    if (!no_proxy) no_proxy = lookup("NO_PROXY");
    if (no_proxy && listed_in_no_proxy(host, *no_proxy)) return std::nullopt;

    std::optional<std::string> proxy;
    // curl reads HTTP_PROXY in lower case only: a CGI program's request
    // header arrives as the upper-case variable.
    if (iequals(scheme, "http")) {
        proxy = lookup("http_proxy");
    } else if (iequals(scheme, "https")) {
        proxy = lookup("https_proxy");
        if (!proxy) proxy = lookup("HTTPS_PROXY");
    }
    if (!proxy) proxy = lookup("all_proxy");
    if (!proxy) proxy = lookup("ALL_PROXY");
    return proxy;
}

}  // namespace velmora::services::http
