/*
 * Checks that an HTTP request must pass before it reaches the MCP service: the bearer token, the
 * Host header and the protocol version. The token and Host checks return nothing when the request
 * may go on and a complete refusal otherwise, so a caller can send the result as it is. The
 * version check gives a plain yes or no. No state is kept between calls.
 */
#include "services/mcp_http/gate.h"

#include <fmt/format.h>

#include <cstdint>

#include "crypto/crypto.h"

namespace velmora::services::mcp_http {

namespace {

constexpr std::string_view kProtocolHint =
    "MCP Streamable HTTP（不是思源 API / Obsidian Local REST API，那些协议接不上）";

std::string_view hint_of(std::string_view code) {
    if (code == "missing_token")
        return "请求缺少 Authorization 头。在Velmora「设置 → MCP 服务器 → HTTP 服务」复制 "
               "Token，             在客户端加请求头：Authorization: Bearer <token>";
    if (code == "malformed_header")
        return "Authorization 头格式不对，必须是 `Bearer <token>`（注意 Bearer 后有一个空格）";
    // Any other code ends up here, so a new refusal code needs its own branch above to get a
    // fitting hint.
    return "Token 不匹配。请在Velmora「设置 → MCP 服务器 → HTTP 服务」重新复制当前 Token";
}

Refusal unauthorized(std::string_view code) {
    // The texts need no escaping, so the body is written as it stands.
    return Refusal{401, "application/json; charset=utf-8",
                   fmt::format(R"({{"error":"{}","hint":"{}","protocol":"{}"}})", code,
                               hint_of(code), kProtocolHint),
                   true, std::string(code)};
}

// Tab and printable ASCII only; other control bytes and everything from 0x7f up are refused.
bool header_text_byte(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
}

Refusal plain(unsigned status, std::string_view text) {
    return Refusal{status, "text/plain; charset=utf-8", std::string(text), false, {}};
}

// The host is a view into the parsed text, so that text must outlive this value. A missing port
// stays distinct from port 0.
struct HostPort {
    std::string_view host;
    std::optional<std::uint16_t> port;
};

// host[:port] with a bracketed IPv6 literal allowed as the host.
std::optional<HostPort> parse_host_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    HostPort out;
    std::string_view rest;
    if (text.front() == '[') {
        auto close = text.find(']');
        // A closing bracket at index 1 means "[]", a literal with nothing in it.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        // The brackets stay part of the host, so an allowed entry must be written with them to
        // match.
        out.host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
    } else {
        auto colon = text.find(':');
        // Without a colon the count is npos and substr takes the whole text. With several, the
        // split is at the first, and the digit check below refuses the rest.
        out.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (out.host.empty()) return std::nullopt;
        for (char c : out.host) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '!' ||
                      c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                      c == '+' || c == ',' || c == ';' || c == '=';
            if (!ok) return std::nullopt;
        }
    }
    if (!rest.empty()) {
        std::string_view digits = rest.substr(1);
        // A colon must be followed by one to five digits. Five digits reach 99999 at most, which
        // fits the 32-bit sum, so the range test after the loop is enough: 65535 passes and 65536
        // is refused.
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        std::uint32_t port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (port > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(port);
    }
    return out;
}

}  // namespace

std::optional<Refusal> require_bearer_token(std::optional<std::string_view> authorization,
                                            std::string_view token) {
    std::string_view header = authorization.value_or(std::string_view());
    for (unsigned char c : header) {
        if (!header_text_byte(c)) {
            // A value with an unacceptable byte is treated as if the header were absent, so it is
            // reported as missing_token.
            header = {};
            break;
        }
    }
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme must match exactly, case and single space included: "bearer x" yields an empty
    // token, while a second space becomes part of the token.
    std::string_view provided =
        header.starts_with(kScheme) ? header.substr(kScheme.size()) : std::string_view();
    if (crypto::same_secret(provided, token)) return std::nullopt;
    // The order picks the reason: no header at all, then a header without a usable token, and what
    // is left is a wrong token.
    if (header.empty()) return unauthorized("missing_token");
    if (provided.empty()) return unauthorized("malformed_header");
    return unauthorized("invalid_token");
}

std::vector<std::string> loopback_hosts(unsigned port) {
    return {"localhost", "127.0.0.1", fmt::format("localhost:{}", port),
            fmt::format("127.0.0.1:{}", port)};
}

std::optional<Refusal> check_host(std::span<const std::string_view> hosts,
                                  const std::vector<std::string>& allowed) {
    // Exactly one Host header is accepted, since with two it would be unclear which one the check
    // applies to.
    if (hosts.empty()) return plain(400, "Bad Request: missing Host header");
    if (hosts.size() > 1) return plain(400, "Bad Request: multiple Host headers");
    const std::string_view* host = &hosts.front();
    for (unsigned char c : *host)
        if (c < 0x21 || c > 0x7e) return plain(400, "Bad Request: Invalid Host header encoding");
    auto parsed = parse_host_port(*host);
    if (!parsed) return plain(400, "Bad Request: Invalid Host header");
    // An empty list switches off the matching, but the header must still be single and well
    // formed.
    if (allowed.empty()) return std::nullopt;
    for (const auto& entry : allowed) {
        auto want = parse_host_port(entry);
        // Entries are parsed like the header itself, and one that does not parse is skipped and
        // matches nothing.
        if (!want || want->host != parsed->host) continue;
        // An entry without a port accepts any port: "localhost" matches "localhost:80". An entry
        // with a port needs the same one, so "localhost:80" does not match a bare "localhost".
        if (!want->port || want->port == parsed->port) return std::nullopt;
    }
    return plain(403, "Forbidden: Host header is not allowed");
}

bool supported_protocol_version(std::string_view version) {
    // Revisions are named by their date, YYYY-MM-DD, and compare as text.
    if (version.size() != 10 || version[4] != '-' || version[7] != '-') return false;
    // Digits are required everywhere but at the two dashes; with that fixed width, text order
    // equals date order.
    for (std::size_t i = 0; i < version.size(); ++i)
        if (i != 4 && i != 7 && (version[i] < '0' || version[i] > '9')) return false;
    // The bound itself is accepted, and so are later revisions, with no upper limit.
    return version >= "2024-11-05";
}

}  // namespace velmora::services::mcp_http
