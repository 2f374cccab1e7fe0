// mDNS: the DNS message codec against hostile input, and the responder and
// browser in a network namespace of the test's own (`unshare -rn`), where
// multicast to 224.0.0.251 stays on the loopback device, with Debian's
// python3-zeroconf as the other side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "netns.h"
#include "peer_process.h"
#include "services/lan_discovery.h"
#include "services/lan_discovery/dns_message.h"
#include "services/lan_sync_identity.h"
#include "test_support.h"

namespace {

namespace ld = velmora::services::lan_discovery;
namespace dns = ld::dns;
using test_support::PeerProcess;

constexpr const char* kPeer = VELMORA_TEST_PEERS_DIR "/mdns_peer.py";
// "AB:CD:01:23:..." for the announcement checks.
const std::string kFp = [] {
    // Four fixed pairs, then 28 that alternate E0 and 9F, give the 32 pairs of a SHA-256
    // fingerprint. The fixed start makes the short id a predictable ABCD0123.
    std::string fp = "AB:CD:01:23";
    for (int i = 4; i < 32; ++i) fp += ":" + std::string(i % 2 ? "9F" : "E0");
    return fp;
}();

// Keeps zero bytes, since the length comes from the vector; the tests can then search and alter
// the message as a string.
std::string bytes_of(const std::vector<std::uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// Encodes the four record kinds of an announcement and reads them back. The instance name has
// non-ASCII text, a space and parentheses, so it also shows that labels are carried as plain
// bytes.
TEST(DnsMessage, RoundTripWithCompression) {
    dns::Message m;
    m.flags = dns::kFlagResponse;
    std::string instance = "书房 (ABCD0123)._vl-lan._tcp.local.";
    m.answers.push_back(dns::ptr_record("_vl-lan._tcp.local.", instance, 4500));
    m.answers.push_back(dns::srv_record(instance, {0, 0, 47321, "vl-ABCD0123.local."}, 120, true));
    m.answers.push_back(dns::txt_record(instance, {"fp=ABCD", "v=1"}, 4500, true));
    m.answers.push_back(dns::a_record("vl-ABCD0123.local.", 0x0A000005, 120, true));
    auto wire = dns::encode(m);
    ASSERT_TRUE(wire);
    // "local" is written once; every later use is a pointer.
    std::string text = bytes_of(*wire);
    // On the wire a label is preceded by its length, so the search is for the byte 5 and "local".
    // The first and last match being the same means there is just one.
    EXPECT_EQ(text.find("\x05local"), text.rfind("\x05local"));
    auto back = dns::decode(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->answers.size(), 4u);
    EXPECT_EQ(std::get<std::string>(back->answers[0].data), instance);
    EXPECT_EQ(back->answers[1].name, instance);
    EXPECT_EQ(std::get<dns::SrvData>(back->answers[1].data).port, 47321);
    EXPECT_EQ(std::get<dns::SrvData>(back->answers[1].data).target, "vl-ABCD0123.local.");
    // In mDNS the top bit of a record's class asks receivers to replace cached records; the final
    // true set it above, and decoding must leave it in the class.
    EXPECT_EQ(back->answers[1].klass, dns::kClassIn | dns::kClassTopBit);
    EXPECT_EQ(std::get<dns::TxtData>(back->answers[2].data), (dns::TxtData{"fp=ABCD", "v=1"}));
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(back->answers[3].data),
              (std::vector<std::uint8_t>{10, 0, 0, 5}));
    // Names compare without regard to ASCII case, and a missing final dot makes no difference.
    EXPECT_TRUE(dns::same_name("VL-abcd0123.LOCAL", "vl-ABCD0123.local."));
}

TEST(DnsMessage, HostileInputIsRefused) {
    // Twelve header bytes, with 0x84 marking an authoritative response and the low bytes of the
    // question and answer counts filled in. A question name therefore begins at offset 12.
    auto header = [](int qd, int an) {
        return std::string{0, 0, char(0x84), 0, 0, char(qd), 0, char(an), 0, 0, 0, 0};
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string long_name;
    // Five labels of 63 bytes plus their length bytes make 320. Each label alone is legal, so only
    // the total length of the name is at fault.
    for (int i = 0; i < 5; ++i) long_name += std::string(1, 63) + std::string(63, 'a');
    // Pointer C0 0C leads to offset 12, where it stands itself; C0 20 leads to offset 32 in a
    // message of 18 bytes. Length 3F promises 63 bytes where three follow, and 80 uses a reserved
    // bit pattern. Some literals are split because a hex escape would swallow a following letter
    // such as "a".
    const Case cases[] = {
        {"short header", std::string(5, '\0')},
        {"pointer to itself", header(1, 0) + "\xC0\x0C" + std::string(4, '\0')},
        {"pointer forward", header(1, 0) + "\xC0\x20" + std::string(4, '\0')},
        {"label past the end", header(1, 0) + "\x3F"
                                              "abc"},
        {"reserved label bits", header(1, 0) +
                                    "\x80"
                                    "a" +
                                    std::string(5, '\0')},
        {"name over 255 bytes", header(1, 0) + long_name + std::string(5, '\0')},
        {"rdata past the end", header(0, 1) + std::string(1, '\0') + "\x00\x01\x00\x01" +
                                   std::string(4, '\0') + "\x00\x40" + "ab"},
        {"counts over the bound",
         std::string{0, 0, 0, 0, char(0xFF), char(0xFF), 0, 0, 0, 0, 0, 0}},
        {"over the size bound", header(0, 0) + std::string(dns::kMaxMessage, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(dns::decode(c.bytes));
    }
}

TEST(DnsMessage, MutatedDatagramsNeverOverrun) {
    // Every byte flip and cut of a real announcement either decodes or is
    // refused; run under the sanitizers this catches any read past the end.
    dns::Message m;
    m.flags = dns::kFlagResponse;
    m.answers.push_back(dns::ptr_record("_vl-lan._tcp.local.", "a (1)._vl-lan._tcp.local.", 1));
    m.answers.push_back(
        dns::srv_record("a (1)._vl-lan._tcp.local.", {0, 0, 1, "h.local."}, 1, true));
    m.answers.push_back(dns::txt_record("a (1)._vl-lan._tcp.local.", {"fp=AB", "v=1"}, 1, true));
    m.answers.push_back(dns::a_record("h.local.", 0x7F000001, 1, true));
    auto wire = dns::encode(m);
    ASSERT_TRUE(wire);
    std::string base = bytes_of(*wire);
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < base.size(); ++i) {
        // Values that steer the parser: 00 ends a name, FF and C0 look like compression pointers,
        // 3F is the longest label length, and the last flips one bit of the original byte.
        for (int v : {0x00, 0xFF, 0xC0, 0x3F, base[i] ^ 0x01}) {
            std::string b = base;
            b[i] = static_cast<char>(v);
            decoded += dns::decode(b).has_value();
        }
        // The cut keeps the first i bytes, from nothing at all up to one byte short of the whole
        // message.
        decoded += dns::decode(std::string_view(base).substr(0, i)).has_value();
    }
    EXPECT_TRUE(dns::decode(base));
    // At least one altered message must still decode; otherwise the loop could pass with a decoder
    // that turns every change away at once.
    EXPECT_GT(decoded, 0u);
}

TEST(DnsMessage, EncodeRefusesOverlongLabels) {
    dns::Message m;
    // 64 is one more than a label may have: the length byte has six bits for the count, its two
    // top bits being used to mark pointers.
    m.questions.push_back({std::string(64, 'a') + ".local.", dns::kTypeA, dns::kClassIn});
    EXPECT_FALSE(dns::encode(m));
}

TEST(MdnsNames, ShortIdAndInstanceLabel) {
    EXPECT_EQ(ld::short_id(kFp), "ABCD0123");
    // Input with fewer than eight digits gives what there is, without padding.
    EXPECT_EQ(ld::short_id("AB:C"), "ABC");
    struct Case {
        std::string device;
        std::string label;
    };
    // Dots go because they would read as label separators in the full name, and control characters
    // go too, including DEL and the two-byte U+0085. When nothing but blanks or dots was there,
    // the label falls back to "Velmora". The limit is 40 bytes, not characters, and the cut never
    // splits a character.
    for (const Case& c :
         {Case{"worklaptop", "worklaptop"}, Case{"my.host.lan", "myhostlan"},
          Case{"tab\there\x7f", "tabhere"}, Case{"\xc2\x85x", "x"}, Case{"   ", "Velmora"},
          Case{"...", "Velmora"}, Case{std::string(50, 'a'), std::string(40, 'a')},
          // 13 three-byte characters fit (39 bytes); the 14th would not.
          Case{"我的电脑我的电脑我的电脑我的电脑", "我的电脑我的电脑我的电脑我"}}) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(ld::instance_label(c.device), c.label);
    }
}

// Waits for a line with the given event and returns it parsed. The search text contains the space
// after the colon, so it depends on how the peer formats its JSON. A time-out gives null, which
// the callers check before reading members.
nlohmann::json next_event(PeerProcess& peer, const std::string& kind) {
    if (!peer.wait_for_line("\"event\": \"" + kind + "\"", test_support::kEventDeadline))
        return nullptr;
    return nlohmann::json::parse(peer.ready_line(), nullptr, false);
}

TEST(MdnsNamespace, ZeroconfResolvesTheAnnouncementAndSeesTheGoodbye) {
    if (lan_test::ran_in_namespace()) return;
    auto browser = PeerProcess::start({"/usr/bin/python3", kPeer, "browse", "60"}, "ready");
    ASSERT_TRUE(browser) << "python3-zeroconf";
    auto announced = ld::announce(kFp, 47999, "work.laptop");
    ASSERT_TRUE(announced) << announced.error();
    // The dot of "work.laptop" is gone, so the device name forms one label together with the short
    // id.
    EXPECT_EQ((*announced)->full_name(), "worklaptop (ABCD0123)._vl-lan._tcp.local.");

    auto resolved = next_event(*browser, "resolved");
    ASSERT_FALSE(resolved.is_null());
    EXPECT_EQ(resolved["name"], "worklaptop (ABCD0123)._vl-lan._tcp.local.");
    EXPECT_EQ(resolved["server"], "vl-ABCD0123.local.");
    EXPECT_EQ(resolved["port"], 47999);
    EXPECT_EQ(resolved["properties"]["fp"], velmora::services::lan_sync::fingerprint_digits(kFp));
    EXPECT_EQ(resolved["properties"]["v"], "1");
    // Collected into a set because the order of addresses means nothing. Only two are required;
    // the announcement may list more, as OurBrowserFindsOurResponder shows.
    std::set<std::string> addrs(resolved["addresses"].begin(), resolved["addresses"].end());
    EXPECT_TRUE(addrs.count("172.17.0.1") && addrs.count("10.0.0.5")) << resolved.dump();

    // Resets the pointer held in the result, which destroys the announcement; that alone must make
    // the browser report the removal.
    announced->reset();
    auto removed = next_event(*browser, "removed");
    ASSERT_FALSE(removed.is_null());
    EXPECT_EQ(removed["name"], "worklaptop (ABCD0123)._vl-lan._tcp.local.");
}

// Endpoints as "address:port" in a set, so comparisons ignore order and duplicates.
std::set<std::string> as_text(const std::vector<boost::asio::ip::tcp::endpoint>& eps) {
    std::set<std::string> out;
    for (const auto& e : eps) out.insert(e.address().to_string() + ":" + std::to_string(e.port()));
    return out;
}

TEST(MdnsNamespace, FindDesktopPicksThePairedFingerprintOnly) {
    if (lan_test::ran_in_namespace()) return;
    std::string digits = velmora::services::lan_sync::fingerprint_digits(kFp);
    // The peer publishes the fingerprint in lower case while the search gets it in upper case with
    // colons, so a match requires both to be brought to one form.
    std::string lower = digits;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Three decoys stand before the right desktop: another fingerprint, none, and an empty one.
    // Each has its own port and address, so a wrong pick would show in the result.
    nlohmann::json desktops = nlohmann::json::array({
        {{"name", "other"},
         {"fp", std::string(64, 'F')},
         {"port", 1001},
         {"addresses", {"10.0.0.9"}}},
        {{"name", "nofp"}, {"fp", nullptr}, {"port", 1002}, {"addresses", {"10.0.0.8"}}},
        {{"name", "emptyfp"}, {"fp", ""}, {"port", 1003}, {"addresses", {"10.0.0.7"}}},
        {{"name", "mine"},
         {"fp", lower},
         {"port", 47321},
         {"addresses", {"10.0.0.5", "172.17.0.1"}}},
    });
    auto peer =
        PeerProcess::start({"/usr/bin/python3", kPeer, "publish", desktops.dump()}, "ready");
    ASSERT_TRUE(peer);
    auto found = ld::find_desktop(kFp, std::chrono::seconds(8));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(as_text(*found), (std::set<std::string>{"10.0.0.5:47321", "172.17.0.1:47321"}));

    // A paired fingerprint nobody announces: empty after the time-out.
    auto none = ld::find_desktop(std::string(95, '0'), std::chrono::milliseconds(1500));
    // Finding nobody is a success with an empty list, not an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(MdnsNamespace, FindDesktopWaitsWhileOnlyIpv6IsKnown) {
    if (lan_test::ran_in_namespace()) return;
    test_support::LogCapture logs;
    // Lowered so that debug messages reach the capture too, for the check of the waiting message
    // at the end.
    vl_core::log::set_level(vl_core::log::Level::Debug);
    // The desktop is known by its fingerprint from the start but has only an IPv6 address; the
    // IPv4 one is listed separately to follow later. A search that stopped at the first match
    // would return without a usable address.
    nlohmann::json desktops = nlohmann::json::array({
        {{"name", "mine"},
         {"fp", velmora::services::lan_sync::fingerprint_digits(kFp)},
         {"port", 47321},
         {"addresses", {"fd00::5"}},
         {"later_addresses", {"10.0.0.5"}}},
    });
    auto peer =
        PeerProcess::start({"/usr/bin/python3", kPeer, "publish", desktops.dump()}, "ready");
    ASSERT_TRUE(peer);
    auto found = ld::find_desktop(kFp, std::chrono::seconds(10));
    ASSERT_TRUE(found) << found.error().display();
    // The IPv6 address was seen, as the log line shows, yet it is not among the results.
    EXPECT_EQ(as_text(*found), (std::set<std::string>{"10.0.0.5:47321"}));
    EXPECT_TRUE(logs.contains("mDNS 找到电脑但还没有 IPv4 地址，继续等: {fd00::5}"));
}

// Both ends are the program's own here, in one process, so responder and browser must also agree
// without zeroconf in between.
TEST(MdnsNamespace, OurBrowserFindsOurResponder) {
    if (lan_test::ran_in_namespace()) return;
    auto announced = ld::announce(kFp, 48001, "desk");
    ASSERT_TRUE(announced) << announced.error();
    auto found = ld::find_desktop(kFp, std::chrono::seconds(8));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(as_text(*found),
              (std::set<std::string>{"10.0.0.5:48001", "10.45.3.2:48001", "172.17.0.1:48001"}));
}

TEST(PairAddresses, NamespaceInterfacesAndDefaultRoute) {
    if (lan_test::ran_in_namespace()) return;
    // rmnet_data0 is a mobile link; the default route leaves through wlan0.
    EXPECT_EQ(velmora::services::lan_sync::local_ipv4_addrs(),
              (std::vector<std::string>{"10.0.0.5", "172.17.0.1"}));
}

}  // namespace
