// The LAN peer backend against a real TLS server on 127.0.0.1
// (tests/peers/lan_vault_peer.py): the pinned certificate, the choice of
// the base URL, the lease and its header, re-discovery, and how each answer
// of the peer becomes a result.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "contract.h"
#include "lan_vault_peer.h"
#include "services/sync_v1/backend_lan.h"
#include "test_support.h"

namespace {

namespace sv = velmora::services::sync_v1;
using boost::asio::ip::tcp;
using test_support::LanVaultPeer;

LanVaultPeer& peer() {
    static auto* started = LanVaultPeer::start().release();
    if (started == nullptr) throw std::runtime_error("tests/peers/lan_vault_peer.py did not start");
    return *started;
}

// A port on 127.0.0.1 that nobody listens on: bound, then closed.
int dead_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

std::string wrong_fingerprint() {
    std::string fp = peer().fingerprint();
    fp[0] = fp[0] == 'A' ? 'B' : 'A';
    return fp;
}

sv::LanBackendSettings settings_for(const std::string& token) {
    sv::LanBackendSettings settings;
    settings.hosts = {"127.0.0.1"};
    settings.port = static_cast<std::uint16_t>(peer().port());
    settings.fingerprint = peer().fingerprint();
    settings.token = token;
    return settings;
}

std::unique_ptr<sv::LanBackend> open(sv::LanBackendSettings settings) {
    auto opened = sv::LanBackend::open(std::move(settings));
    if (!opened) throw std::runtime_error(opened.error().display());
    return std::move(*opened);
}

std::string unreachable(const std::vector<std::string>& urls) {
    std::string joined;
    for (const auto& url : urls) joined += (joined.empty() ? "" : "、") + url;
    return "连不上电脑端（试了 " + joined +
           "）：确认电脑开着Velmora并已开启局域网同步、两台设备在同一个 Wi-Fi";
}

std::string error_of(const auto& result) {
    return result.has_value() ? std::string("(success)") : result.error().display();
}

TEST(LanBackend, BaseUrlsComeFromTheHostsInOrder) {
    std::vector<std::string> hosts = {" ", "192.168.1.20", " 10.0.0.5:40000 ", "192.168.1.20"};
    EXPECT_EQ(sv::host_base_urls(hosts, 47321),
              (std::vector<std::string>{"https://192.168.1.20:47321", "https://10.0.0.5:40000",
                                        "https://192.168.1.20:47321"}));
    sv::LanBackendSettings blank;
    blank.hosts = {"", "  "};
    blank.port = 47321;
    auto none = sv::LanBackend::open(blank);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), sv::kLanNoHosts);
}

// Trust rests on the fingerprint alone: the self-signed certificate with
// the paired fingerprint is accepted in any letter case; another
// fingerprint refuses the handshake, so the token never reaches the server.
TEST(LanBackend, TheCertificateIsJudgedByItsFingerprint) {
    auto token = peer().new_vault();
    auto lower = settings_for(token);
    std::transform(lower.fingerprint.begin(), lower.fingerprint.end(), lower.fingerprint.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    auto tested = open(lower)->test_connection();
    EXPECT_TRUE(tested.has_value()) << error_of(tested);
    auto seen = peer().requests(token).size();

    auto other = settings_for(token);
    other.fingerprint = wrong_fingerprint();
    auto backend = open(other);
    EXPECT_EQ(error_of(backend->test_connection()), unreachable(backend->base_urls()));
    EXPECT_EQ(peer().requests(token).size(), seen);

    // The verifier's own answer, for the transport error's text.
    sv::PinnedCertVerifier verifier(other.fingerprint);
    EXPECT_EQ(verifier.check("not a certificate"), std::string(sv::kLanFingerprintMismatch));
    EXPECT_NE(verifier.debug_text().find(other.fingerprint), std::string::npos);
}

// Connections are never shared between pins: a backend with another
// fingerprint does not ride on a connection verified for the first.
TEST(LanBackend, AnotherPinNeverRidesOnAVerifiedConnection) {
    auto token = peer().new_vault();
    auto settings = settings_for(token);
    auto backend = open(settings);
    ASSERT_TRUE(backend->test_connection().has_value());
    settings.fingerprint = wrong_fingerprint();
    settings.hosts = {"127.0.0.1:" + std::to_string(peer().port())};
    auto other = open(settings);
    EXPECT_FALSE(other->test_connection().has_value());
}

TEST(LanBackend, AProbeAnswered401IsChosenAndTheOperationFails) {
    auto settings = settings_for(std::string(64, 'f'));  // no vault: 401
    auto backend = open(settings);
    EXPECT_EQ(error_of(backend->get_note("notes/a.md")), "配对已失效，请在电脑端重新配对");
}

// A dead first address costs one refused connection; the second answers
// and carries every later request of the run, with one probe only.
TEST(LanBackend, TheFirstAddressThatAnswersServesTheRun) {
    auto token = peer().new_vault();
    auto settings = settings_for(token);
    settings.hosts = {"127.0.0.1:" + std::to_string(dead_port()), "127.0.0.1"};
    auto backend = open(settings);
    ASSERT_TRUE(backend->put_note("notes/a.md", "a").has_value());
    ASSERT_TRUE(backend->get_note("notes/a.md").has_value());
    ASSERT_TRUE(backend->test_connection().has_value());
    auto lines = peer().requests(token);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.starts_with("GET /vl-lan/v1/ping "); }),
        2);  // the probe and test_connection's own request
}

// Reads before the lease carry no header, everything after it does, the
// release carries none and names the id in its path.
TEST(LanBackend, TheLeaseHeaderFollowsTheLease) {
    auto token = peer().new_vault();
    std::string lease;
    {
        auto backend = open(settings_for(token));
        ASSERT_TRUE(backend->get_note("notes/x.md").has_value());
        auto manifest = backend->read_manifest();
        ASSERT_TRUE(manifest.has_value()) << error_of(manifest);
        EXPECT_FALSE(manifest->has_value());
        ASSERT_TRUE(backend->get_note("notes/x.md").has_value());
        ASSERT_TRUE(backend->has_attachment(std::string(64, 'a')).has_value());
        ASSERT_TRUE(backend->put_note("notes/sub dir/a b.md", "text").has_value());
        auto lines = peer().requests(token);
        ASSERT_EQ(lines.size(), 7u);
        lease = lines[4].substr(lines[4].find("lease=") + 6);
        ASSERT_EQ(lease.size(), 32u);
        EXPECT_EQ(
            lines,
            (std::vector<std::string>{
                "GET /vl-lan/v1/ping lease=-", "GET /vl-lan/v1/note?path=notes%2Fx.md lease=-",
                "POST /vl-lan/v1/lease lease=-", "GET /vl-lan/v1/manifest lease=" + lease,
                "GET /vl-lan/v1/note?path=notes%2Fx.md lease=" + lease,
                "HEAD /vl-lan/v1/attachment/" + std::string(64, 'a') + " lease=" + lease,
                "PUT /vl-lan/v1/note?path=notes%2Fsub+dir%2Fa+b.md lease=" + lease}));
    }
    auto lines = peer().requests(token);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines.back(), "DELETE /vl-lan/v1/lease/" + lease + " lease=-");

    // A backend that never took the lease sends nothing at its end.
    {
        auto reader = open(settings_for(token));
        ASSERT_TRUE(reader->get_note("notes/sub dir/a b.md").has_value());
    }
    EXPECT_EQ(peer().requests(token).size(), 10u);
}

// Giving the lease back never fails the run: a lease the peer already
// dropped (404) is no failure at all, any other refusal is only logged.
TEST(LanBackend, TheReleaseOnlyLogsItsFailure) {
    test_support::LogCapture log;
    for (int status : {404, 500}) {
        SCOPED_TRACE(status);
        log.clear();
        auto token = peer().new_vault();
        peer().set_overrides(token, {{{"method", "DELETE"},
                                      {"path_prefix", "/lease/"},
                                      {"status", status},
                                      {"body", "nope"}}});
        open(settings_for(token))->write_manifest({}).value();
        EXPECT_EQ(peer().requests(token).back().substr(0, 24), "DELETE /vl-lan/v1/lease/");
        EXPECT_EQ(log.contains("[lan-sync] 释放同步会话失败（到期会自动释放）: 电脑端返回错误 500 "
                               "Internal Server Error: nope"),
                  status == 500);
    }
}

// A busy peer is asked again every second until it grants the lease; after
// lease_wait the busy answer is the failure.
TEST(LanBackend, ABusyPeerIsAskedAgainUntilTheWaitEnds) {
    auto token = peer().new_vault();
    peer().make_busy(token, std::chrono::milliseconds(1500));
    auto backend = open(settings_for(token));
    auto written = backend->put_note("notes/a.md", "a");
    EXPECT_TRUE(written.has_value()) << error_of(written);
    auto lines = peer().requests(token);
    EXPECT_GE(std::count(lines.begin(), lines.end(), "POST /vl-lan/v1/lease lease=-"), 2);

    auto held = peer().new_vault();
    peer().make_busy(held, std::chrono::hours(1));
    auto settings = settings_for(held);
    settings.lease_wait = std::chrono::milliseconds(1200);
    auto waiting = open(settings);
    EXPECT_EQ(error_of(waiting->write_manifest({})), sv::kLanPeerBusy);
    lines = peer().requests(held);
    EXPECT_GE(std::count(lines.begin(), lines.end(), "POST /vl-lan/v1/lease lease=-"), 2);
    EXPECT_EQ(lines.back(), "POST /vl-lan/v1/lease lease=-");  // no lease, no release
}

// Each answer of the peer, as the operation reports it.
TEST(LanBackend, AnswersBecomeResults) {
    auto token = peer().new_vault();
    const std::string hash = std::string(64, 'b');
    peer().set_overrides(
        token,
        {{{"method", "PUT"}, {"path", "/note"}, {"status", 404}, {"body", "gone"}},
         {{"method", "GET"}, {"path", "/note"}, {"status", 200}, {"body_hex", "61ff62"}},
         {{"method", "DELETE"}, {"path", "/note"}, {"status", 404}, {"body", "not found"}},
         {{"method", "PUT"}, {"path", "/manifest"}, {"status", 423}, {"body", "lease required"}},
         {{"method", "GET"}, {"path", "/attachments"}, {"status", 404}, {"body", ""}},
         {{"method", "GET"}, {"path", "/root-files"}, {"status", 200}, {"body", "[1]"}},
         {{"method", "PUT"}, {"path", "/attachment/" + hash}, {"status", 500}, {"body", "boom"}},
         {{"method", "GET"},
          {"path", "/attachment/" + hash},
          {"status", 409},
          {"body", "vault busy"}}});
    auto backend = open(settings_for(token));
    EXPECT_EQ(error_of(backend->put_note("notes/a.md", "a")), "电脑端返回错误 404 Not Found: gone");
    EXPECT_EQ(error_of(backend->get_note("notes/a.md")),
              "笔记不是 UTF-8: 第 1 字节起不是有效的 UTF-8");
    EXPECT_TRUE(backend->delete_note("notes/a.md").has_value());
    EXPECT_EQ(error_of(backend->write_manifest({})), "同步会话已过期，请重新同步");
    EXPECT_TRUE(error_of(backend->list_attachments()).starts_with("附件列表解析失败: "));
    EXPECT_EQ(error_of(backend->list_root_files()), "文件列表解析失败: 数组元素不是字符串");
    EXPECT_EQ(error_of(backend->put_attachment(hash, "x")),
              "电脑端返回错误 500 Internal Server Error: boom");
    EXPECT_EQ(error_of(backend->get_attachment(hash)), sv::kLanPeerBusy);

    // Refused before any request: a bad hash, a note path out of the vault.
    auto before = peer().requests(token).size();
    EXPECT_EQ(error_of(backend->has_attachment("ABC")), "附件 hash 格式不对");
    EXPECT_TRUE(error_of(backend->get_note("../x.md")).starts_with("笔记路径「../x.md」不可用"));
    EXPECT_EQ(peer().requests(token).size(), before);
}

TEST(LanBackend, UnreadableLeaseAndManifestAnswersAreNamed) {
    auto token = peer().new_vault();
    peer().set_overrides(
        token, {{{"method", "POST"}, {"path", "/lease"}, {"status", 200}, {"body", "{}"}}});
    EXPECT_EQ(error_of(open(settings_for(token))->put_note("notes/a.md", "a")),
              "同步会话响应解析失败: 缺少字段 lease_id");

    auto other = peer().new_vault();
    { std::ofstream(peer().vault(other) / "manifest.json") << "{"; }
    EXPECT_TRUE(error_of(open(settings_for(other))->read_manifest())
                    .starts_with("远端 manifest 解析失败: "));
}

// A manifest over either bound is refused, the larger one as soon as the
// bound is passed (a sparse file in the vault: it takes no disk).
TEST(LanBackend, AManifestOverTheBoundsIsRefused) {
    auto many = peer().new_vault();
    {
        std::ofstream(peer().vault(many) / "manifest.json")
            << sync_transport_test::manifest_of_records(sv::manifest::kMaxManifestRecords + 1, 0);
    }
    EXPECT_TRUE(error_of(open(settings_for(many))->read_manifest())
                    .starts_with("远端 manifest 的条目超过 500000 条"));

    auto large = peer().new_vault();
    const auto file = peer().vault(large) / "manifest.json";
    { std::ofstream created(file); }
    std::filesystem::resize_file(file, sv::kMaxRemoteManifestBytes + 1);
    EXPECT_EQ(error_of(open(settings_for(large))->read_manifest()),
              sv::remote_manifest_too_large().display());
}

// No configured address answers: mDNS is asked; an address it finds that
// answers serves the run and is handed to the engine once.
TEST(LanBackend, ReDiscoveryFindsTheDesktopAtANewAddress) {
    test_support::LogCapture log;
    auto token = peer().new_vault();
    auto settings = settings_for(token);
    settings.hosts = {"127.0.0.1:" + std::to_string(dead_port())};
    std::string asked;
    settings.find_desktop = [&](std::string_view fp, std::chrono::milliseconds timeout) {
        asked = std::string(fp);
        EXPECT_EQ(timeout, std::chrono::milliseconds(4000));
        return velmora::Result<std::vector<tcp::endpoint>>(
            std::vector<tcp::endpoint>{tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                     static_cast<unsigned short>(peer().port()))});
    };
    auto backend = open(settings);
    auto written = backend->put_note("notes/a.md", "a");
    ASSERT_TRUE(written.has_value()) << error_of(written);
    EXPECT_EQ(asked, peer().fingerprint());
    const std::string found = "127.0.0.1:" + std::to_string(peer().port());
    EXPECT_TRUE(log.contains("[lan-sync] 记下的地址连不上，mDNS 找到电脑新地址 https://" + found));
    EXPECT_EQ(backend->take_rediscovered_hosts(), std::vector<std::string>{found});
    EXPECT_FALSE(backend->take_rediscovered_hosts().has_value());
}

TEST(LanBackend, ReDiscoveryThatFindsNothingUsableEndsUnreachable) {
    test_support::LogCapture log;
    auto token = peer().new_vault();
    auto base = settings_for(token);
    base.fingerprint = wrong_fingerprint();  // the server is there, but not the paired one
    using Found = velmora::Result<std::vector<tcp::endpoint>>;
    struct Case {
        const char* name;
        sv::FindDesktop find;
        std::string error;
        std::string logged;
    };
    const auto same_address = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(peer().port()));
    const std::string urls = unreachable({"https://127.0.0.1:" + std::to_string(peer().port())});
    const std::vector<Case> cases = {
        {"same address", [&](auto, auto) { return Found(std::vector{same_address}); }, urls,
         "[lan-sync] mDNS 没找到可连的电脑（找到 1 个地址）"},
        {"browse failed",
         [](auto, auto) {
             return Found(std::unexpected(velmora::AppError::custom("mDNS 启动失败: x")));
         },
         urls, "[lan-sync] mDNS 查找电脑失败: mDNS 启动失败: x"},
        {"thread died", [](auto, auto) -> Found { throw std::runtime_error("boom"); },
         "mDNS 查找线程异常: boom", ""},
        {"switched off", nullptr, urls, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto settings = base;
        settings.find_desktop = c.find;
        auto backend = open(settings);
        EXPECT_EQ(error_of(backend->test_connection()), c.error);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        EXPECT_FALSE(backend->take_rediscovered_hosts().has_value());
    }
    EXPECT_TRUE(peer().requests(token).empty());
}

// A server gone after the base URL was chosen: a transport failure, and no
// other address is tried.
TEST(LanBackend, APeerThatGoesAwayIsATransportFailure) {
    auto gone = LanVaultPeer::start();
    ASSERT_NE(gone, nullptr);
    auto token = gone->new_vault();
    sv::LanBackendSettings settings;
    settings.hosts = {"127.0.0.1"};
    settings.port = static_cast<std::uint16_t>(gone->port());
    settings.fingerprint = gone->fingerprint();
    settings.token = token;
    auto backend = open(settings);
    ASSERT_TRUE(backend->test_connection().has_value());
    gone.reset();
    auto after = backend->get_note("notes/a.md");
    EXPECT_TRUE(
        error_of(after).starts_with("连不上电脑端（确认电脑开着Velmora、两台设备在同一局域网）: "))
        << error_of(after);
}

}  // namespace
