// Start, stop and restart of the LAN server: the relay backend row, the
// port, the TLS profile (1.2 and 1.3, no ALPN, no HTTP/2), the body limit,
// the bounds on connections, and what a child process inherits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "database/app_config.h"
#include "database/sync_v1_backends.h"
#include "lan_fixture.h"

namespace {

using namespace lan_test;
namespace lan = velmora::services::lan_server;
namespace fs = std::filesystem;
namespace sync_db = velmora::database::sync_v1;
namespace app_config = velmora::database::app_config;

class ServerStartTest : public LanServerTest {
  protected:
    std::string backend_id_setting() {
        auto v = app_config::get_value(*db_, "lan_sync.backend_id");
        return v && *v ? **v : std::string();
    }
    // A plain TCP connection to the server.
    std::unique_ptr<tcp::socket> raw_connect() {
        auto socket = std::make_unique<tcp::socket>(io_);
        socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        return socket;
    }
    // Reads until the server closes; the bytes it sent.
    static std::string read_to_close(tcp::socket& socket) {
        std::string got;
        char buf[512];
        beast::error_code ec;
        while (!ec) got.append(buf, socket.read_some(asio::buffer(buf), ec));
        return got;
    }
    asio::io_context io_;
};

TEST_F(ServerStartTest, RelayBackendRowIsMadeOnceAndReused) {
    start();
    std::string id = backend_id_setting();
    ASSERT_FALSE(id.empty());
    auto row = sync_db::get_backend(*db_, std::stoll(id));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->name, "局域网同步（本机中转）");
    EXPECT_EQ(nlohmann::json::parse((*row)->config_json),
              nlohmann::json({{"path", (dir_.path() / "lan-vault").string()}}));
    EXPECT_TRUE((*row)->enabled);
    EXPECT_TRUE((*row)->auto_sync);
    EXPECT_EQ((*row)->sync_interval_min, 5);
    EXPECT_TRUE(fs::is_directory(vault()));

    start();
    EXPECT_EQ(backend_id_setting(), id) << "a second start reuses the row";

    for (const char* stale : {"99999", "abc", " 1"}) {
        ASSERT_TRUE(app_config::set_value(*db_, "lan_sync.backend_id", stale));
        start();
        std::string fresh = backend_id_setting();
        EXPECT_NE(fresh, stale);
        EXPECT_TRUE(sync_db::get_backend(*db_, std::stoll(fresh)).value_or(std::nullopt)) << stale;
    }
}

TEST_F(ServerStartTest, RestartOnTheSamePortKeepsTheLease) {
    start();
    configured_port_ = port();
    std::string lease = take_lease();
    {
        auto c = client();  // a connection of the old server
        start();
        EXPECT_EQ(port(), configured_port_);
        EXPECT_TRUE(c.closed_by_server());
    }
    auto c = client();
    EXPECT_EQ(
        c.request(http::verb::put, "/vl-lan/v1/note?path=a.md", auth(token_, lease), "x").status,
        204u);
    lan::stop_lan_server(runtime_);
    EXPECT_EQ(lan::running_server(runtime_), nullptr);
    // The port is free when the stop returns.
    tcp::acceptor probe(io_);
    probe.open(tcp::v4());
    // The closed connections linger in TIME_WAIT; a listener may bind beside them.
    probe.set_option(asio::socket_base::reuse_address(true));
    beast::error_code ec;
    probe.bind(tcp::endpoint(asio::ip::address_v4::any(), configured_port_), ec);
    EXPECT_FALSE(ec) << ec.message();
    lan::stop_lan_server(runtime_);  // nothing runs: returns at once
}

TEST_F(ServerStartTest, PortInUseFailsAndLeavesNothingRunning) {
    start();
    tcp::acceptor other(io_, tcp::endpoint(asio::ip::address_v4::any(), 0));
    configured_port_ = other.local_endpoint().port();
    auto started = lan::start_lan_server({}, dir_.path().string(), runtime_, *db_, services());
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().display().starts_with(
        "局域网同步端口 0.0.0.0:" + std::to_string(configured_port_) +
        " 监听失败（可能已被占用）: "))
        << started.error().display();
    EXPECT_EQ(lan::running_server(runtime_), nullptr);
}

TEST_F(ServerStartTest, CertificateThatDoesNotMatchItsKeyIsRefused) {
    identity_.key_der = make_test_identity().key_der;
    auto started = lan::start_lan_server({}, dir_.path().string(), runtime_, *db_, services());
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().display().starts_with("局域网证书无效: "))
        << started.error().display();
}

TEST_F(ServerStartTest, TlsProfile) {
    start();
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        TlsClient c(port(), version);
        EXPECT_EQ(c.negotiated_protocol(), version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
        EXPECT_EQ(c.peer_fingerprint(), identity_.fingerprint);
        EXPECT_EQ(c.request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
    }
    // openssl s_client offering h2: the server picks no protocol.
    std::string cmd =
        "echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port()) +
        " -alpn h2,http/1.1 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    EXPECT_NE(out.find("No ALPN negotiated"), std::string::npos) << out;
}

TEST_F(ServerStartTest, Http2PrefaceAndPlainHttpAreRefused) {
    start();
    TlsClient h2(port());
    h2.send_raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(h2.closed_by_server());

    test_support::LogCapture log;
    auto plain = raw_connect();
    std::string local = fmt::format("127.0.0.1:{}", plain->local_endpoint().port());
    asio::write(*plain,
                asio::buffer(std::string("GET /vl-lan/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n")));
    read_to_close(*plain);
    EXPECT_TRUE(test_support::wait_until(
        [&] { return log.contains("[lan-sync] " + local + " TLS 握手失败: "); }));
}

TEST_F(ServerStartTest, PipelinedRequestsAreAnsweredInOrder) {
    start();
    TlsClient c(port());
    std::string ping =
        "GET /vl-lan/v1/ping HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
    std::string info =
        "GET /vl-lan/v1/info HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
    c.send_raw(ping + info);
    EXPECT_EQ(c.read_reply().status, 204u);
    EXPECT_EQ(c.read_reply().status, 200u);
}

TEST_F(ServerStartTest, BodyLimitIsCheckedAfterTheGuards) {
    start();
    std::string lease = take_lease();
    auto head = [&](const std::string& authorization, std::size_t length) {
        return "PUT /vl-lan/v1/manifest HTTP/1.1\r\nHost: x\r\n" + authorization +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    std::string with_lease =
        "Authorization: Bearer " + token_ + "\r\nx-vl-lease: " + lease + "\r\n";
    {
        TlsClient c(port());
        c.send_raw(head(with_lease, lan::kBodyLimit + 1));
        auto reply = c.read_reply();
        EXPECT_EQ(reply.status, 413u);
        EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
    }
    {
        TlsClient c(port());
        c.send_raw(head("", lan::kBodyLimit + 1));
        EXPECT_EQ(c.read_reply().status, 401u) << "no body is taken in before the token";
    }
    {
        // Exactly the limit is taken in whole: the manifest decoder sees it.
        TlsClient c(port());
        c.send_raw(head(with_lease, lan::kBodyLimit));
        std::string chunk(1 << 20, ' ');
        for (std::size_t sent = 0; sent < lan::kBodyLimit; sent += chunk.size()) c.send_raw(chunk);
        auto reply = c.read_reply();
        EXPECT_EQ(reply.status, 400u);
        EXPECT_TRUE(reply.body.starts_with("manifest 解析失败: ")) << reply.body;
    }
}

TEST_F(ServerStartTest, SilentAndSlowClientsAreDroppedWhileOthersAreServed) {
    lan::ConnectionLimits limits;
    limits.handshake = std::chrono::milliseconds(300);
    limits.head = std::chrono::milliseconds(300);
    limits.idle = std::chrono::milliseconds(600);
    start(limits);
    auto silent = raw_connect();
    TlsClient slow(port());
    slow.send_raw("GET /vl-lan/v1/ping HTTP/1.1\r\nHost: x\r\n");
    TlsClient idle(port());
    ASSERT_EQ(idle.request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
    {
        TlsClient other(port());
        EXPECT_EQ(other.request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
    }
    EXPECT_EQ(read_to_close(*silent), "");
    // Past the handshake the end is told in TLS: the clients read a closed
    // connection, not a cut one.
    EXPECT_EQ(slow.read_to_end(), asio::error::eof);
    EXPECT_EQ(idle.read_to_end(), asio::error::eof);
}

TEST_F(ServerStartTest, AtTheCapTheOldestConnectionWithoutTheTokenMakesWay) {
    lan::ConnectionLimits limits;
    // One place for a paired client, one for a connection without the token.
    limits.max_connections = 1;
    limits.max_unauthenticated = 1;
    limits.handshake = std::chrono::minutes(10);  // only a newcomer ends them here
    // No time to show the token first: a newcomer of the same address may
    // take the place at once.
    limits.settle = std::chrono::milliseconds(0);
    start(limits);
    auto silent = raw_connect();
    TlsClient paired(port());
    EXPECT_EQ(paired.request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
    auto newcomer = raw_connect();
    EXPECT_EQ(read_to_close(*silent), "");
    // Another paired client gets through; the one that showed the token
    // first is never the one to go.
    TlsClient other(port());
    EXPECT_EQ(other.request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
    EXPECT_EQ(read_to_close(*newcomer), "");
    EXPECT_EQ(paired.request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
    // Full of paired clients: a newcomer is closed at once.
    auto refused = raw_connect();
    EXPECT_EQ(read_to_close(*refused), "");
}

// The socket inodes of the TCP sockets whose local port is `port` (the
// listener and the server's side of the connections it accepted).
std::set<std::string> socket_inodes_at(std::uint16_t port) {
    std::set<std::string> out;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned local_port = 0;
        char inode[32] = {};
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %31s",
                        &local_port, inode) == 2 &&
            local_port == port && std::string_view(inode) != "0")
            out.insert(std::string("socket:[") + inode + "]");
    }
    return out;
}

TEST_F(ServerStartTest, AChildOfTheProgramHoldsNeitherTheListenerNorAConnection) {
    start();
    TlsClient served(port());
    ASSERT_EQ(served.request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
    auto silent = raw_connect();  // accepted, not yet served
    ASSERT_TRUE(test_support::wait_until([&] { return socket_inodes_at(port()).size() >= 3; }));
    auto server_side = socket_inodes_at(port());

    // A child that waits on its input, started as the program starts one.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    char cat[] = "cat";
    char* argv[] = {cat, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawnp(&child, "cat", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    std::vector<std::string> inherited;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(child) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        auto target = fs::read_symlink(it->path(), ec);
        if (!ec && server_side.contains(target.string())) inherited.push_back(target.string());
        ec.clear();
    }
    ::close(input[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(inherited.empty())
        << inherited.size() << " of the server's sockets, of " << server_side.size();
}

}  // namespace
