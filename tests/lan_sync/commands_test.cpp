// The LAN sync commands and the start-up task through the program's own
// dispatcher, with the real server on a free port and a TLS client checking
// what a phone would see (certificate fingerprint, token accepted or 401).
// The tests that start the server run in a network namespace, since a start
// announces the server by mDNS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "database/app_config.h"
#include "lan_fixture.h"
#include "netns.h"
#include "peer_process.h"
#include "services/lan_server/server.h"
#include "services/lan_sync.h"
#include "services/lan_sync_autostart.h"
#include "services/lan_sync_identity.h"
#include "state_fixture.h"
#include "test_app_handle.h"
#include "test_support.h"

namespace {

namespace cfg = velmora::database::app_config;
namespace http = lan_test::http;
using nlohmann::ordered_json;

// A socket holding a free port on 0.0.0.0 until closed.
class PortHolder {
  public:
    // The port and address stay zero from the value initialisation, so the kernel picks an unused
    // port on all interfaces. Listening as well as binding keeps a second listener off the port
    // for as long as the descriptor is open.
    PortHolder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        // The kernel's choice is known only after the bind; getsockname overwrites the zero port
        // with it, in network byte order.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~PortHolder() { release(); }
    // May run twice, by hand and again from the destructor: setting the descriptor to -1 keeps the
    // second call from closing a number that has since gone to another file or socket. The port
    // number stays readable afterwards, which is how the tests hand a freed port to the server.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class LanCommandsTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        invoker_.set_app(&app_);
    }
    // Runs after a failed ASSERT too, so a test that leaves early does not leave its server
    // listening.
    void TearDown() override { velmora::services::lan_server::stop_lan_server(*state_->lan); }

    std::string setting(const char* key) {
        return velmora::services::lan_sync::config_string(*state_->db, key);
    }

    // The status of GET /info with `token`.
    unsigned info_status(std::uint16_t port, const std::string& token) {
        // Each call opens its own connection, so the status depends on the token sent now and not
        // on what an earlier request on the same connection was granted.
        lan_test::TlsClient client(port);
        return client.request(http::verb::get, "/vl-lan/v1/info", lan_test::auth(token)).status;
    }

    // The command answers with a JSON string that itself holds JSON, hence the second parse. The
    // ordered type keeps the members as they were written, which the key order check relies on.
    ordered_json payload() {
        auto text = ok("lan_sync_pairing_payload");
        EXPECT_TRUE(text.is_string());
        return ordered_json::parse(text.get<std::string>());
    }

    test_support::TestAppHandle app_;
};

TEST_F(LanCommandsTest, StatusOfAFreshDesktop) {
    auto s = ok("lan_sync_status");
    // Comparing lists of keys in iteration order checks the order of the members as well as their
    // presence.
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "running", "port", "hosts", "deviceName",
                                              "fingerprint", "backendId", "lastClientSync",
                                              "hostLastError"}));
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(s["port"], 47321);
    EXPECT_TRUE(s["hosts"].is_array());
    EXPECT_EQ(s["deviceName"], velmora::services::lan_sync::device_name());
    for (const char* k : {"fingerprint", "backendId", "lastClientSync", "hostLastError"})
        EXPECT_TRUE(s[k].is_null()) << k;
    EXPECT_TRUE(setting("lan_sync.cert_der").empty()) << "the status creates no certificate";

    // Settings are read strictly for the switch and leniently for the port: the text "true" does
    // not count as on, while "+8080" with its sign reads as 8080.
    ASSERT_TRUE(cfg::set_value(*state_->db, "lan_sync.enabled", "true"));
    ASSERT_TRUE(cfg::set_value(*state_->db, "lan_sync.port", "+8080"));
    s = ok("lan_sync_status");
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["port"], 8080);
}

// Two kinds of refusal with different texts. 1023 and 0 are valid 16-bit numbers and fail the
// command's own lower limit; 65536, -1 and a string are no 16-bit port at all and fail as
// arguments.
TEST_F(LanCommandsTest, EnableRefusesLowAndMalformedPorts) {
    EXPECT_EQ(error("lan_sync_enable", {{"port", 1023}}), "端口请用 1024 以上");
    EXPECT_EQ(error("lan_sync_enable", {{"port", 0}}), "端口请用 1024 以上");
    // A refused port must leave no trace: neither the port nor the switch is written. A port that
    // is acceptable but taken behaves differently, see EnableOnATakenPortFailsAndKeepsTheSwitch.
    EXPECT_TRUE(setting("lan_sync.port").empty());
    EXPECT_TRUE(setting("lan_sync.enabled").empty());
    for (auto bad : {nlohmann::json(65536), nlohmann::json(-1), nlohmann::json("47321")}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_TRUE(error("lan_sync_enable", {{"port", bad}}).starts_with("invalid args `port`"));
    }
    // Leaving the port out is an argument error as well; the command does not fall back to the
    // 47321 that the status reports.
    EXPECT_TRUE(error("lan_sync_enable").starts_with("invalid args `port`"));
    EXPECT_FALSE(ok("lan_sync_status")["running"].get<bool>());
}

TEST_F(LanCommandsTest, EnablePairResetAndDisable) {
    if (lan_test::ran_in_namespace()) return;
    // The holder only finds a number nobody uses; it has to let go before the enable, or the
    // server could not bind it.
    PortHolder free_port;
    std::uint16_t port = free_port.port();
    free_port.release();

    auto s = ok("lan_sync_enable", {{"port", port}});
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["port"], port);
    ASSERT_TRUE(s["fingerprint"].is_string());
    EXPECT_TRUE(s["backendId"].is_number_integer());
    // The settings hold text: the port in decimal and the switch as "1", the value the start-up
    // task needs to see later.
    EXPECT_EQ(setting("lan_sync.port"), std::to_string(port));
    EXPECT_EQ(setting("lan_sync.enabled"), "1");

    // The payload a phone scans: member order, and what it names is what
    // the server presents.
    auto p = payload();
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"t", "v", "name", "hosts", "port", "fp", "token"}));
    EXPECT_EQ(p["t"], "vl-lan");
    EXPECT_EQ(p["v"], 1);
    EXPECT_EQ(p["port"], port);
    EXPECT_EQ(p["fp"], s["fingerprint"]);
    EXPECT_EQ(p["hosts"], s["hosts"]);
    std::string old_token = p["token"];
    {
        // The fingerprint is computed from the certificate received in this handshake, so the
        // check ties the payload to what the server really presents and not just to a stored
        // setting. The block closes the connection before the pairing is reset.
        lan_test::TlsClient client(port);
        EXPECT_EQ(
            client.request(http::verb::get, "/vl-lan/v1/info", lan_test::auth(old_token)).status,
            200u);
        EXPECT_EQ(client.peer_fingerprint(), s["fingerprint"].get<std::string>());
    }
    EXPECT_EQ(payload(), p) << "a second payload is the same";

    // A reset replaces the token and nothing else: the server keeps running on the same port with
    // the same certificate. The old token gets 401 and the new one 200 without a restart by the
    // test.
    auto r = ok("lan_sync_reset_pairing");
    EXPECT_EQ(r["running"], true);
    EXPECT_EQ(r["fingerprint"], s["fingerprint"]);
    std::string new_token = payload()["token"];
    EXPECT_NE(new_token, old_token);
    EXPECT_EQ(info_status(port, old_token), 401u);
    EXPECT_EQ(info_status(port, new_token), 200u);

    // Disabling clears the switch but keeps the port, so the status still names the one used last.
    auto d = ok("lan_sync_disable");
    EXPECT_EQ(d["enabled"], false);
    EXPECT_EQ(d["running"], false);
    EXPECT_EQ(d["port"], port);
    PortHolder again;  // nothing listens any more: the port can be bound
    EXPECT_EQ(ok("lan_sync_disable")["running"], false) << "disabling twice is fine";
}

TEST_F(LanCommandsTest, EnableAnnouncesTheBoundPortAndDisableSaysGoodbye) {
    if (lan_test::ran_in_namespace()) return;
    // The browser must report ready before the server starts, so that it is already listening when
    // the announcement goes out.
    auto browser = test_support::PeerProcess::start(
        {"/usr/bin/python3", VELMORA_TEST_PEERS_DIR "/mdns_peer.py", "browse", "60"}, "ready");
    ASSERT_TRUE(browser) << "python3-zeroconf";
    PortHolder free_port;
    std::uint16_t port = free_port.port();
    free_port.release();
    auto s = ok("lan_sync_enable", {{"port", port}});
    ASSERT_EQ(s["running"], true);
    std::string fp = s["fingerprint"];
    // The first eight digits of the fingerprint mark this desktop in both the service name and the
    // host name; a fingerprint starting AB:CD:01:23 gives ABCD0123.
    std::string id = velmora::services::lan_sync::fingerprint_digits(fp).substr(0, 8);

    ASSERT_TRUE(browser->wait_for_line("\"resolved\"", test_support::kEventDeadline));
    auto resolved = nlohmann::json::parse(browser->ready_line());
    // Only the end of the name is compared, because the part before it comes from the device name
    // of the machine running the test.
    EXPECT_TRUE(resolved["name"].get<std::string>().ends_with(" (" + id + ")._vl-lan._tcp.local."))
        << resolved.dump();
    EXPECT_EQ(resolved["server"], "vl-" + id + ".local.");
    EXPECT_EQ(resolved["port"], port);
    EXPECT_EQ(resolved["properties"]["fp"], velmora::services::lan_sync::fingerprint_digits(fp));

    ok("lan_sync_disable");
    // The removal has to arrive within the event deadline and carry the same eight digits, so the
    // withdrawal of some other service would not pass.
    ASSERT_TRUE(browser->wait_for_line("\"removed\"", test_support::kEventDeadline));
    EXPECT_NE(browser->ready_line().find(id), std::string::npos);
}

// Needs no namespace, since nothing here starts the server or announces it. The payload has a
// token even though the server never ran, and a reset must change that token without starting
// anything.
TEST_F(LanCommandsTest, ResetOnAStoppedServerLeavesItStopped) {
    auto before = payload()["token"];
    auto r = ok("lan_sync_reset_pairing");
    EXPECT_EQ(r["running"], false);
    EXPECT_NE(payload()["token"], before);
}

TEST_F(LanCommandsTest, EnableOnATakenPortFailsAndKeepsTheSwitch) {
    if (lan_test::ran_in_namespace()) return;
    // Stays in scope to the end of the test, so the port is occupied during the enable.
    PortHolder taken;
    std::string text = error("lan_sync_enable", {{"port", taken.port()}});
    EXPECT_NE(text.find("监听失败"), std::string::npos) << text;
    auto s = ok("lan_sync_status");
    // Switch and port survive the failed start, so the wish to have the server on is kept and a
    // later start can try the same port again.
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(s["port"], taken.port());
}

TEST_F(LanCommandsTest, AutostartFollowsTheSwitch) {
    if (lan_test::ran_in_namespace()) return;
    // Shares the invoker's states, so the status command sees what the start-up task did.
    velmora::services::sync_v1_scheduler::SchedulerApp app{&invoker_.states(), &app_, nullptr};
    {
        // Off ("true" is not "1"): nothing starts, nothing is logged.
        ASSERT_TRUE(cfg::set_value(*state_->db, "lan_sync.enabled", "true"));
        test_support::LogCapture logs;
        velmora::autostart_lan_sync(app);
        EXPECT_FALSE(logs.contains("[lan-sync]"));
        EXPECT_EQ(ok("lan_sync_status")["running"], false);
    }
    ASSERT_TRUE(cfg::set_value(*state_->db, "lan_sync.enabled", "1"));
    {
        // Holder and log capture live just for this block: the port is taken during the start, and
        // the count covers this one attempt. The failure is logged once and leaves the switch on.
        PortHolder taken;
        ASSERT_TRUE(cfg::set_value(*state_->db, "lan_sync.port", std::to_string(taken.port())));
        test_support::LogCapture logs;
        velmora::autostart_lan_sync(app);
        EXPECT_EQ(logs.count("[lan-sync] 自动启动失败: "), 1u);
        auto s = ok("lan_sync_status");
        EXPECT_EQ(s["enabled"], true);
        EXPECT_EQ(s["running"], false);
    }
    PortHolder free_port;
    std::uint16_t port = free_port.port();
    free_port.release();
    ASSERT_TRUE(cfg::set_value(*state_->db, "lan_sync.port", std::to_string(port)));
    // The same call now succeeds with only the port setting changed, so the failed attempt before
    // it left nothing that blocks a new start.
    velmora::autostart_lan_sync(app);
    auto s = ok("lan_sync_status");
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["port"], port);
    EXPECT_EQ(info_status(port, payload()["token"]), 200u);
}

}  // namespace
