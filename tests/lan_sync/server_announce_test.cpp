// The mDNS record of a running server: label rule, instance and host names,
// TXT properties.
#include <gtest/gtest.h>

#include "services/lan_server/announce.h"

namespace {

namespace lan = velmora::services::lan_server;

TEST(ServerAnnounce, InstanceLabel) {
    std::string fourteen;
    for (int i = 0; i < 14; ++i) fourteen += "电";
    struct Case {
        std::string name;
        std::string label;
    } cases[] = {
        {"work.laptop", "worklaptop"},
        {"...", "Velmora"},
        {"   ", "Velmora"},
        {"", "Velmora"},
        {"\u3000", "Velmora"},
        {"a\tb\x7f"
         "c\u0085d",
         "abcd"},
        {fourteen, fourteen.substr(0, 39)},
        {std::string(40, 'x') + "y", std::string(40, 'x')},
        {"我的 电脑", "我的 电脑"},
    };
    for (const auto& tc : cases) EXPECT_EQ(lan::instance_label(tc.name), tc.label) << tc.name;
}

TEST(ServerAnnounce, ServiceRecord) {
    std::string fp = "AB:CD:01:23";
    for (int i = 4; i < 32; ++i) fp += ":EF";
    auto record = lan::service_record(fp, 47321, "work.laptop");
    EXPECT_EQ(record.service_type, "_vl-lan._tcp.local.");
    EXPECT_EQ(record.instance_name, "worklaptop (ABCD0123)");
    EXPECT_EQ(record.host_name, "vl-ABCD0123.local.");
    EXPECT_EQ(record.port, 47321);
    ASSERT_EQ(record.txt.size(), 2u);
    EXPECT_EQ(record.txt[0].first, "fp");
    EXPECT_EQ(record.txt[0].second.size(), 64u);
    EXPECT_EQ(record.txt[0].second.substr(0, 8), "ABCD0123");
    EXPECT_EQ(record.txt[1], (std::pair<std::string, std::string>{"v", "1"}));
    EXPECT_EQ(lan::short_id("AB:CD"), "ABCD");
}

}  // namespace
