// Network failure texts: the chain of causes, the hint by kind, and what
// never reaches such a text.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "services/http/client.h"

namespace {

namespace http = velmora::services::http;

// The parts are joined with arrows, and a hint, if one applies, follows after a full stop. Without
// a hint no stop is added.
TEST(NetworkErrorText, JoinsTheChainAndAddsTheHint) {
    struct Case {
        std::vector<std::string> chain;
        bool timed_out;
        // A curl result code; 0 is CURLE_OK, so in those rows the hint has to come from the text
        // or the time-out flag.
        int code;
        std::string expected;
    };
    // Matching ignores case, as "REFUSED" in the first row shows. A code does not override a more
    // exact text: CURLE_COULDNT_CONNECT with "No route to host" gives the unreachable-host hint,
    // not the refused-port one. Several rows reach the same hint once with a code and once by text
    // alone, so both ways must keep working.
    const Case cases[] = {
        {{"A", "B", "C: Connection REFUSED"},
         false,
         0,
         "A → B → C: Connection REFUSED。目标端口拒绝连接，请确认服务已开启、端口号正确"},
        // A cause already inside an earlier part, and an empty one, are left out.
        {{"error sending request: broken pipe", "broken pipe", "", "io"},
         false,
         0,
         "error sending request: broken pipe → io"},
        {{"no hint here"}, false, 0, "no hint here"},
        {{"Timeout was reached", "Operation timed out after 1000 milliseconds"},
         true,
         CURLE_OPERATION_TIMEDOUT,
         "Timeout was reached → Operation timed out after 1000 milliseconds。"
         "连接或读取超时，请确认服务器在线、网络通畅"},
        // The time-out test looks at the error, not at its text.
        {{"timed out"}, false, 0, "timed out"},
        {{"x", "Failed to connect: No route to host"},
         false,
         CURLE_COULDNT_CONNECT,
         "x → Failed to connect: No route to "
         "host。目标主机不可达，请确认本机与服务器在同一网络、地址正确"},
        {{"y (os error 65)"},
         false,
         0,
         "y (os error 65)。目标主机不可达，请确认本机与服务器在同一网络、地址正确"},
        {{"SSL peer certificate or SSH remote key was not OK"},
         false,
         CURLE_PEER_FAILED_VERIFICATION,
         "SSL peer certificate or SSH remote key was not OK。"
         "TLS 证书不受信任：自签证书需先在系统中设为信任，或改用受信证书"},
        {{"invalid peer: UnknownIssuer"},
         false,
         0,
         "invalid peer: UnknownIssuer。TLS "
         "证书不受信任：自签证书需先在系统中设为信任，或改用受信证书"},
        {{"Couldn't resolve host name", "Could not resolve host: nas.example"},
         false,
         CURLE_COULDNT_RESOLVE_HOST,
         "Couldn't resolve host name → Could not resolve host: "
         "nas.example。域名解析失败，请检查地址拼写与 DNS"},
        {{"dns error: failed to lookup address information"},
         false,
         0,
         "dns error: failed to lookup address information。域名解析失败，请检查地址拼写与 DNS"},
        // The first matching test wins: a refused port before a certificate.
        {{"connection refused", "certificate"},
         false,
         0,
         "connection refused → certificate。目标端口拒绝连接，请确认服务已开启、端口号正确"},
    };
    // The first part of the chain labels a failing row, so every row needs at least one part.
    for (const auto& c : cases)
        EXPECT_EQ(http::describe_network_error(c.chain, c.timed_out, c.code), c.expected)
            << c.chain.front();
}

TEST(NetworkErrorText, UrlsLoseQueryAndCredentials) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"https://s3.example/b/k?X-Amz-Signature=abc&X-Amz-Credential=AK",
         "https://s3.example/b/k"},
        {"https://u:p@dav.example/remote.php/dav/#frag", "https://dav.example/remote.php/dav/"},
        {"http://host/a@b/c?x", "http://host/a@b/c"},
        {"http://host", "http://host"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::redact_url(c.url), c.expected);
}

// Codes with a registered reason show it, including less common ones such as 207 and 451. Codes
// without one keep their number and get a placeholder, even inside a known class: 299 is not shown
// as "OK", nor 599 as a general server error.
TEST(NetworkErrorText, StatusDisplay) {
    EXPECT_EQ(http::status_display(403), "403 Forbidden");
    EXPECT_EQ(http::status_display(500), "500 Internal Server Error");
    EXPECT_EQ(http::status_display(207), "207 Multi-Status");
    EXPECT_EQ(http::status_display(599), "599 <unknown status code>");
    EXPECT_EQ(http::status_display(499), "499 <unknown status code>");
    EXPECT_EQ(http::status_display(451), "451 Unavailable For Legal Reasons");
    EXPECT_EQ(http::status_display(299), "299 <unknown status code>");
}

}  // namespace
