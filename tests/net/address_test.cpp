// The pure parts of the HTTP client: the address classifier and policies,
// the URL check.
#include <gtest/gtest.h>

#include <map>

#include "services/http/client.h"

namespace http = velmora::services::http;
using http::AddressClass;
using http::AddressPolicy;

namespace {

TEST(AddressClassifier, ClassifiesEachRangeAndItsEdges) {
    struct Case {
        const char* text;
        AddressClass expected;
    };
    const Case cases[] = {
        {"10.0.0.0", AddressClass::Private},
        {"10.255.255.255", AddressClass::Private},
        {"9.255.255.255", AddressClass::Public},
        {"11.0.0.0", AddressClass::Public},
        {"172.15.255.255", AddressClass::Public},
        {"172.16.0.0", AddressClass::Private},
        {"172.31.255.255", AddressClass::Private},
        {"172.32.0.0", AddressClass::Public},
        {"192.168.0.1", AddressClass::Private},
        {"192.167.255.255", AddressClass::Public},
        {"192.169.0.0", AddressClass::Public},
        {"169.254.169.254", AddressClass::LinkLocal},
        {"169.253.255.255", AddressClass::Public},
        {"127.0.0.1", AddressClass::Loopback},
        {"127.255.255.254", AddressClass::Loopback},
        {"0.0.0.0", AddressClass::Unspecified},
        {"8.8.8.8", AddressClass::Public},
        {"::1", AddressClass::Loopback},
        {"::", AddressClass::Unspecified},
        {"fc00::1", AddressClass::UniqueLocal},
        {"fdff:ffff::1", AddressClass::UniqueLocal},
        {"fbff::1", AddressClass::Public},
        {"fe80::1", AddressClass::LinkLocal},
        {"febf::1", AddressClass::LinkLocal},
        {"fec0::1", AddressClass::Public},
        {"::ffff:10.0.0.1", AddressClass::Private},
        {"::ffff:127.0.0.1", AddressClass::Loopback},
        {"::ffff:8.8.4.4", AddressClass::Public},
        {"2001:4860:4860::8888", AddressClass::Public},
    };
    for (const auto& c : cases) {
        auto address = http::IpAddress::parse(c.text);
        ASSERT_TRUE(address.has_value()) << c.text;
        EXPECT_EQ(http::classify(*address), c.expected) << c.text;
    }
}

TEST(AddressClassifier, ReadsLiteralsOnly) {
    EXPECT_EQ(http::IpAddress::parse("[::1]")->to_string(), "::1");
    EXPECT_EQ(http::IpAddress::parse("fe80::1%eth0")->to_string(), "fe80::1");
    // A mapped address is held as the IPv4 address it reaches.
    EXPECT_EQ(http::IpAddress::parse("::ffff:192.168.1.2")->to_string(), "192.168.1.2");
    for (const char* text :
         {"", "localhost", "example.com", "127.1", "2130706433", "1.2.3.4.5", "[::1", "::g"})
        EXPECT_FALSE(http::IpAddress::parse(text).has_value()) << text;
}

TEST(AddressPolicyTest, ProgramRefusesAllButPublicAndTestsAdmitOnly127001) {
    struct Case {
        const char* text;
        bool public_only;
        bool with_loopback;
    };
    const Case cases[] = {
        {"93.184.216.34", true, true},     {"2606:2800::1", true, true},
        {"127.0.0.1", false, true},        {"::ffff:127.0.0.1", false, true},
        {"127.0.0.2", false, false},       {"::1", false, false},
        {"10.0.0.1", false, false},        {"192.168.1.1", false, false},
        {"169.254.169.254", false, false}, {"fd00::1", false, false},
        {"0.0.0.0", false, false},
    };
    for (const auto& c : cases) {
        auto address = *http::IpAddress::parse(c.text);
        EXPECT_EQ(http::admits(AddressPolicy::PublicOnly, address), c.public_only) << c.text;
        EXPECT_EQ(http::admits(AddressPolicy::PublicAndLoopbackV4, address), c.with_loopback)
            << c.text;
    }
}

TEST(UrlCheck, AdmitsWebUrlsAndRefusesTheRest) {
    for (const char* url : {"https://example.com/a.png", "http://example.com:8080/x?y=1",
                            "http://93.184.216.34/", "https://[2606:2800::1]/i.png"})
        EXPECT_TRUE(http::check_url(url, AddressPolicy::PublicOnly).has_value()) << url;

    struct Case {
        const char* url;
        const char* reason;
    };
    const Case refused[] = {
        {"ftp://example.com/a.png", "只支持 http 和 https 链接"},
        {"file:///etc/passwd", "只支持 http 和 https 链接"},
        {"https://user:secret@example.com/a.png", "链接不能包含用户名或密码"},
        {"https://user@example.com/a.png", "链接不能包含用户名或密码"},
        {"http://:80/a.png", "链接缺少主机名"},
        {"http://[]/a.png", "链接格式无效"},
        {"not a url", "链接格式无效"},
        {"http://127.0.0.1/a.png", "不允许访问本机或内网地址: 127.0.0.1"},
        {"http://10.1.2.3/a.png", "不允许访问本机或内网地址: 10.1.2.3"},
        {"http://[::1]:8080/a.png", "不允许访问本机或内网地址: ::1"},
        {"http://[::ffff:192.168.0.1]/", "不允许访问本机或内网地址: 192.168.0.1"},
        {"http://[fe80::1]/", "不允许访问本机或内网地址: fe80::1"},
    };
    for (const auto& c : refused) {
        auto checked = http::check_url(c.url, AddressPolicy::PublicOnly);
        ASSERT_FALSE(checked.has_value()) << c.url;
        EXPECT_EQ(checked.error(), c.reason) << c.url;
    }
    EXPECT_TRUE(http::check_url("http://127.0.0.1:1/", AddressPolicy::PublicAndLoopbackV4));
    // Numeric host forms are read as the address they name.
    EXPECT_EQ(http::check_url("http://2130706433/", AddressPolicy::PublicOnly).error(),
              "不允许访问本机或内网地址: 127.0.0.1");
    EXPECT_FALSE(http::check_url("http://127.0.0.2:1/", AddressPolicy::PublicAndLoopbackV4));
}

}  // namespace
