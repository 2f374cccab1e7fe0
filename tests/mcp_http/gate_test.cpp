// The bearer gate, the Host check and the protocol revisions, as pure
// functions over header values.
#include "services/mcp_http/gate.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using velmora::services::mcp_http::check_host;
using velmora::services::mcp_http::loopback_hosts;
using velmora::services::mcp_http::require_bearer_token;
using velmora::services::mcp_http::supported_protocol_version;

// Feeds tables of header values to the gate's functions, with no server running, and compares each
// refusal's status and whole text. An empty optional means the request may pass; the tables write
// that as a null code or a status of 0. For the bearer gate the code of a case picks the expected
// body, which body_of builds in front of kProtocol, the tail that closes the JSON object. The Host
// table runs each row twice, once against the loopback names and once against an empty list, which
// sets no limit on the name.
const std::string kProtocol =
    "\"protocol\":\"MCP Streamable HTTP（不是思源 API / Obsidian Local REST "
    "API，那些协议接不上）\"}";

std::string body_of(const std::string& code) {
    // The 13 blanks in the middle of this hint are part of the expected text, written as a count
    // so they can be checked by eye.
    if (code == "missing_token")
        return R"({"error":"missing_token","hint":"请求缺少 Authorization 头。在Velmora「设置 → MCP 服务器 → HTTP 服务」复制 Token，)" +
               std::string(13, ' ') + R"(在客户端加请求头：Authorization: Bearer <token>",)" +
               kProtocol;
    if (code == "malformed_header")
        return R"({"error":"malformed_header","hint":"Authorization 头格式不对，必须是 `Bearer <token>`（注意 Bearer 后有一个空格）",)" +
               kProtocol;
    // Any code other than the two above gets this body, so a new code in the table needs a branch
    // of its own.
    return R"({"error":"invalid_token","hint":"Token 不匹配。请在Velmora「设置 → MCP 服务器 → HTTP 服务」重新复制当前 Token",)" +
           kProtocol;
}

// The codes follow from the order of the checks. A header that is absent, empty or holds a byte
// outside printable ASCII is missing_token, a tab excepted; one without the exact prefix "Bearer "
// and something after it is malformed_header; what follows the prefix is then compared whole.
// "Bearer  abc123" leaves " abc123", which differs from the token by its leading blank, so it is
// invalid_token.
TEST(McpHttpGate, BearerHeaderForms) {
    const std::string token = "abc123";
    struct Case {
        std::optional<std::string> header;
        const char* code;  // null: accepted
    } cases[] = {
        {"Bearer abc123", nullptr},
        {std::nullopt, "missing_token"},
        {"", "missing_token"},
        {"Bearer abc\xc3\xa9", "missing_token"},  // a non-ASCII byte counts as no header
        {"Bearer abc123\x01", "missing_token"},
        {"bearer abc123", "malformed_header"},
        {"Bearerabc123", "malformed_header"},
        {"Bearer ", "malformed_header"},
        {"Basic YWJjOjEyMw==", "malformed_header"},
        {"Bearer abc12", "invalid_token"},
        {"Bearer abc1234", "invalid_token"},
        {"Bearer abc124", "invalid_token"},
        {"Bearer  abc123", "invalid_token"},
        {"Bearer abc123 ", "invalid_token"},
        {"Bearer\tabc123", "malformed_header"},
    };
    for (const auto& c : cases) {
        std::string shown = c.header.value_or("<none>");
        // An absent header stays nullopt, apart from an empty one. The view points into the case's
        // own string, which outlives the call.
        auto refusal = require_bearer_token(
            c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, token);
        if (!c.code) {
            EXPECT_FALSE(refusal) << shown;
            continue;
        }
        // ASSERT and not EXPECT: the lines below dereference the refusal.
        ASSERT_TRUE(refusal) << shown;
        EXPECT_EQ(refusal->status, 401u) << shown;
        EXPECT_EQ(refusal->content_type, "application/json; charset=utf-8");
        EXPECT_TRUE(refusal->bearer_challenge);
        EXPECT_EQ(refusal->body, body_of(c.code)) << shown;
        EXPECT_EQ(refusal->code, c.code) << shown;
    }
    // A stored token is taken as it is, blanks included.
    EXPECT_FALSE(require_bearer_token("Bearer  padded ", " padded "));
}

TEST(McpHttpGate, HostCheck) {
    // The list holds each name with and without the port. "localhost:1" is not in it and still
    // passes below, so a name listed without a port admits other ports too.
    auto loopback = loopback_hosts(8765);
    EXPECT_EQ(loopback, (std::vector<std::string>{"localhost", "127.0.0.1", "localhost:8765",
                                                  "127.0.0.1:8765"}));
    // A malformed or repeated header is 400 in both columns, so its form counts even where no list
    // limits the name. Well-formed names differ: 403 against the loopback list, allowed with the
    // empty one. "localhost.evil.example:8765" is refused there because beginning with a listed
    // name is not enough, and "[::1]" because the list does not hold it.
    struct Case {
        std::optional<std::string> host;
        unsigned loopback_status;  // 0: allowed
        unsigned lan_status;
        const char* text;
    } cases[] = {
        {"localhost", 0, 0, ""},
        {"localhost:1", 0, 0, ""},
        {"127.0.0.1:8765", 0, 0, ""},
        {"127.0.0.1", 0, 0, ""},
        {"[::1]", 403, 0, "Forbidden: Host header is not allowed"},
        {"[::1]:8765", 403, 0, "Forbidden: Host header is not allowed"},
        {"evil.example", 403, 0, "Forbidden: Host header is not allowed"},
        {"localhost.evil.example:8765", 403, 0, "Forbidden: Host header is not allowed"},
        {"192.168.1.5:8765", 403, 0, "Forbidden: Host header is not allowed"},
        {std::nullopt, 400, 400, "Bad Request: missing Host header"},
        {"local\xc3\xa9", 400, 400, "Bad Request: Invalid Host header encoding"},
        {"local host", 400, 400, "Bad Request: Invalid Host header encoding"},
        {"", 400, 400, "Bad Request: Invalid Host header"},
        {"localhost:", 400, 400, "Bad Request: Invalid Host header"},
        {"localhost:99999", 400, 400, "Bad Request: Invalid Host header"},
        {"localhost:8x", 400, 400, "Bad Request: Invalid Host header"},
        {"user@localhost", 400, 400, "Bad Request: Invalid Host header"},
        {"[::1", 400, 400, "Bad Request: Invalid Host header"},
        // A second Host field, whatever the two say.
        {"127.0.0.1:8765\nevil.example", 400, 400, "Bad Request: multiple Host headers"},
        {"localhost\nlocalhost", 400, 400, "Bad Request: multiple Host headers"},
    };
    for (const auto& c : cases) {
        std::string shown = c.host.value_or("<none>");
        // "\n" separates the values of several Host fields.
        std::vector<std::string_view> fields;
        // No host leaves the list empty, while "" gives one empty field; that is why the first is
        // reported as missing and the second as invalid.
        if (c.host) {
            std::string_view rest(*c.host);
            for (auto cut = rest.find('\n'); cut != std::string_view::npos; cut = rest.find('\n')) {
                fields.push_back(rest.substr(0, cut));
                rest.remove_prefix(cut + 1);
            }
            // Runs without a separator too, so a single value makes exactly one field.
            fields.push_back(rest);
        }
        for (auto [allowed, status] : {std::pair{loopback, c.loopback_status},
                                       std::pair{std::vector<std::string>{}, c.lan_status}}) {
            auto refusal = check_host(fields, allowed);
            if (status == 0) {
                EXPECT_FALSE(refusal) << shown;
                // Goes on to the second list, not to the next case: a host allowed on loopback is
                // still checked against the empty list.
                continue;
            }
            ASSERT_TRUE(refusal) << shown;
            EXPECT_EQ(refusal->status, status) << shown;
            EXPECT_EQ(refusal->body, c.text) << shown;
        }
    }
}

TEST(McpHttpGate, ProtocolRevisions) {
    // The last date is later than the other four and passes as well, so acceptance does not end
    // with 2025-11-25.
    for (const char* v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-01-01"})
        EXPECT_TRUE(supported_protocol_version(v)) << v;
    // The first is a well-formed date earlier than those accepted above; the others fail on their
    // form. "2025-3-26" lacks a zero, "2025-03-26 " has a trailing blank, and "9999-99-9x" ends in
    // a letter, although as plain text it sorts after every accepted date.
    for (const char* v : {"2024-10-07", "", "latest", "2025-3-26", "2025-03-26 ", "9999-99-9x"})
        EXPECT_FALSE(supported_protocol_version(v)) << v;
}

}  // namespace
