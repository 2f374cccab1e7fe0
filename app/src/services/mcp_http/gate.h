// The checks every request to the MCP HTTP server passes before any MCP work:
// the bearer token (ahead of routing, so unknown paths are refused without a
// token too), the Host header (against DNS rebinding in loopback mode) and
// the protocol revision a client announces. Pure functions over header
// values, so they are tested without a socket.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::services::mcp_http {

// A refusal the server answers by itself: status, content type and body.
struct Refusal {
    unsigned status = 0;
    std::string content_type;
    std::string body;
    bool bearer_challenge = false;  // adds WWW-Authenticate: Bearer realm="velmora-mcp"
    std::string code;  // of a 401: "missing_token", "malformed_header", "invalid_token"
};

inline constexpr std::string_view kBearerChallenge = "Bearer realm=\"velmora-mcp\"";

// The bearer gate: none when `authorization` (the header's value; none when
// absent) presents exactly `token`, else the 401 refusal with its code
// ("missing_token", "malformed_header", "invalid_token"). The server logs
// the code ("[mcp-http] 鉴权失败（{}）"), at most once in a while, so a
// flood of refused requests does not fill the log. The comparison takes
// the same time for every token of the right length.
std::optional<Refusal> require_bearer_token(std::optional<std::string_view> authorization,
                                            std::string_view token);

// The Host list of loopback mode for `port`; LAN mode uses an empty list.
std::vector<std::string> loopback_hosts(unsigned port);

// The Host check over the values of every Host field of the request: none
// when there is exactly one and `allowed` allows it (an empty list allows
// every well-formed Host), else the 400 or 403 refusal. Two Host fields are
// refused whatever they say: a proxy and this server could each read
// another one.
std::optional<Refusal> check_host(std::span<const std::string_view> hosts,
                                  const std::vector<std::string>& allowed);

// Whether an MCP-Protocol-Version value names a revision this server
// speaks: 2024-11-05 or any later dated revision.
bool supported_protocol_version(std::string_view version);

}  // namespace velmora::services::mcp_http
