// The program's proxy rule: local targets go direct whatever the
// environment says, other targets follow the environment (upper case first)
// through a cache that is read again after 30 seconds.
#include <gtest/gtest.h>

#include <map>

#include "services/http/client.h"

namespace http = velmora::services::http;

namespace {

using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

http::ProxySettingsCache cache_over(const Env& env, const Clock::time_point& now) {
    return http::ProxySettingsCache(
        [&env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        [&now] { return now; });
}

TEST(ProxyRule, LocalTargetsAlwaysGoDirect) {
    const Env env = {{"HTTPS_PROXY", "http://proxy.example.com:3128"},
                     {"HTTP_PROXY", "http://proxy.example.com:3128"},
                     {"ALL_PROXY", "socks5h://proxy.example.com:1080"}};
    Clock::time_point now{};
    auto cache = cache_over(env, now);
    const char* urls[] = {
        "https://127.0.0.1/",     "http://[::1]:8080/dav",      "https://192.168.1.10/",
        "https://100.64.0.1/",    "https://172.31.255.255/",    "https://169.254.3.4/",
        "https://[fd00::1]/",     "https://[::ffff:10.0.0.1]/", "https://[fe80::1]/",
        "https://0.0.0.0/",       "http://10.1.2.3/",           "https://nas/",
        "https://NAS./",          "https://localhost/",         "https://LOCALHOST./",
        "https://box.local/",     "https://Box.LOCAL./",        "https://router.lan/",
        "https://a.home.arpa/",   "https://svc.corp.internal/", "https://x.localhost/",
        "https://x.localhost../",
        "file:///etc/passwd",  // no host
    };
    for (const char* url : urls) EXPECT_EQ(http::proxy_for(url, cache), std::nullopt) << url;
}

TEST(ProxyRule, OtherTargetsFollowTheEnvironment) {
    struct Case {
        Env env;
        const char* url;
        std::optional<std::string> expected;
    };
    const std::string p = "http://p.example:1";
    const Case cases[] = {
        {{}, "https://example.com/", std::nullopt},
        {{{"HTTPS_PROXY", p}}, "https://example.com/", p},
        {{{"https_proxy", p}}, "https://example.com/", p},
        // Upper case first.
        {{{"HTTPS_PROXY", p}, {"https_proxy", "http://lower:2"}}, "https://example.com/", p},
        {{{"HTTP_PROXY", p}}, "http://example.com/", p},
        {{{"HTTPS_PROXY", p}}, "http://example.com/", std::nullopt},
        // Addresses that are not local follow the environment.
        {{{"HTTPS_PROXY", p}}, "https://172.32.0.1/", p},
        {{{"HTTPS_PROXY", p}}, "https://203.0.113.7/", p},
        {{{"HTTPS_PROXY", p}}, "https://100.128.0.1/", p},
        // ALL_PROXY when the scheme's own gives none.
        {{{"ALL_PROXY", "socks5h://s.example:1080"}}, "https://a.b/", "socks5h://s.example:1080"},
        {{{"all_proxy", "socks5://s:1"}, {"HTTPS_PROXY", p}}, "https://a.b/", p},
        // A host and port alone is an HTTP proxy.
        {{{"HTTPS_PROXY", "proxy.example:3128"}}, "https://a.b/", "http://proxy.example:3128"},
        {{{"HTTPS_PROXY", "user:pw@proxy.example:3128"}},
         "https://a.b/",
         "http://user:pw@proxy.example:3128"},
        // A value that is no URL: direct.
        {{{"HTTPS_PROXY", "http://"}}, "https://a.b/", std::nullopt},
        // A CGI environment: nothing from the environment.
        {{{"HTTPS_PROXY", p}, {"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}},
         "https://example.com/",
         std::nullopt},
        {{{"HTTP_PROXY", p}, {"REQUEST_METHOD", ""}}, "http://example.com/", std::nullopt},
        // NO_PROXY in curl's way.
        {{{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, "https://example.com/", std::nullopt},
        {{{"HTTPS_PROXY", p}, {"no_proxy", "other.org, example.com"}},
         "https://img.example.com/",
         std::nullopt},
        {{{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, "https://badexample.com/", p},
        {{{"HTTPS_PROXY", p}, {"NO_PROXY", "203.0.113.0/24"}},
         "https://203.0.113.7/",
         std::nullopt},
    };
    for (const auto& c : cases) {
        Clock::time_point now{};
        auto cache = cache_over(c.env, now);
        EXPECT_EQ(http::proxy_for(c.url, cache), c.expected) << c.url;
    }
}

// The environment is read when the cache is filled and again once it is 30
// seconds old, not before.
TEST(ProxyRule, AChangedEnvironmentCountsAfterThirtySeconds) {
    Env env = {{"HTTPS_PROXY", "http://old.example:1"}};
    Clock::time_point now{};
    auto cache = cache_over(env, now);
    EXPECT_EQ(http::proxy_for("https://example.com/", cache), "http://old.example:1");
    env["HTTPS_PROXY"] = "http://new.example:1";
    now += std::chrono::milliseconds(29'999);
    EXPECT_EQ(http::proxy_for("https://example.com/", cache), "http://old.example:1");
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(http::proxy_for("https://example.com/", cache), "http://new.example:1");
    env.erase("HTTPS_PROXY");
    now += std::chrono::seconds(10);
    EXPECT_EQ(http::proxy_for("https://example.com/", cache), "http://new.example:1");
    now += std::chrono::seconds(20);
    EXPECT_EQ(http::proxy_for("https://example.com/", cache), std::nullopt);
}

}  // namespace
