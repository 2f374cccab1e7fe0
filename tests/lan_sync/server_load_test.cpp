// The LAN server under hostile and heavy clients: slow connections from one
// address of the network, a flood of failed handshakes, and uploads that go
// to the vault's staging folder as they arrive instead of into memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "lan_fixture.h"
#include "services/lan_server/upload.h"
#include "services/sync_v1/backend.h"
#include "vl_core/hash.h"

namespace {

using namespace lan_test;
namespace lan = velmora::services::lan_server;
namespace fs = std::filesystem;

class ServerLoadTest : public LanServerTest {
  protected:
    std::unique_ptr<tcp::socket> raw_connect() {
        auto socket = std::make_unique<tcp::socket>(io_);
        socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        return socket;
    }
    // Waits for the server to close the connection.
    static void wait_closed(tcp::socket& socket) {
        char buf[512];
        beast::error_code ec;
        while (!ec) socket.read_some(asio::buffer(buf), ec);
    }
    fs::path staging() const { return fs::path(vault()) / lan::kStagingFolder; }
    std::vector<fs::path> staged() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(staging(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path());
        return out;
    }
    static std::string put_head(const std::string& target, const std::string& token,
                                const std::string& lease, std::size_t length) {
        return "PUT " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
               "\r\nx-vl-lease: " + lease + "\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n";
    }
    asio::io_context io_;
};

TEST_F(ServerLoadTest, SlowClientsFromOneAddressMakeWayForAPairedRequest) {
    lan::ConnectionLimits limits;
    limits.handshake = std::chrono::minutes(10);  // only newcomers end them here
    limits.head = std::chrono::minutes(10);
    limits.settle = std::chrono::milliseconds(0);  // a newcomer may take a place at once
    start(limits);
    // Silent TCP connections, then slow TLS clients that send half a
    // request head, all of one address.
    std::vector<std::unique_ptr<tcp::socket>> silent;
    for (int i = 0; i < 64; ++i) silent.push_back(raw_connect());
    std::vector<std::unique_ptr<TlsClient>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<TlsClient>(port()));
        slow.back()->send_raw("GET /vl-lan/v1/ping HTTP/1.1\r\nHost: x\r\n");
    }
    // The address holds at most its share of connections without the
    // token: the oldest went first.
    for (auto& s : silent) wait_closed(*s);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(slow[i]->closed_by_server()) << i;

    TlsClient paired(port());
    EXPECT_EQ(paired.request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
    EXPECT_TRUE(slow[8]->closed_by_server());
    // Once it has shown the token, no newcomer takes its place.
    for (int i = 0; i < 12; ++i) silent.push_back(raw_connect());
    EXPECT_EQ(paired.request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
}

TEST_F(ServerLoadTest, AFloodOfFailedHandshakesLogsALineNowAndThen) {
    start();
    test_support::LogCapture log;
    for (int i = 0; i < 30; ++i) {
        auto socket = raw_connect();
        asio::write(*socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
        wait_closed(*socket);
    }
    EXPECT_EQ(client().request(http::verb::get, "/vl-lan/v1/ping", auth(token_)).status, 204u);
    auto lines = log.count("TLS 握手失败");
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 10u);
}

TEST_F(ServerLoadTest, BodiesArriveInTheStagingFolderAndLeaveNothingThere) {
    fs::create_directories(staging());
    test_support::write_file(staging() / "upload-1-2-left-by-a-killed-server", "x");
    start();
    EXPECT_TRUE(staged().empty()) << "the start removes what an earlier server left";
    std::string lease = take_lease();

    std::string bytes(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    std::string hash = vl_core::sha256_hex(bytes);
    {
        TlsClient c(port());
        c.send_raw(put_head("/vl-lan/v1/attachment/" + hash, token_, lease, bytes.size()));
        c.send_raw(std::string_view(bytes).substr(0, 2 * 1024 * 1024));
        // The first megabytes are in a file before the rest has come.
        ASSERT_TRUE(test_support::wait_until([&] {
            auto files = staged();
            std::error_code ec;
            return files.size() == 1 && fs::file_size(files[0], ec) >= 1024 * 1024;
        }));
        c.send_raw(std::string_view(bytes).substr(2 * 1024 * 1024));
        auto reply = c.read_reply();
        EXPECT_EQ(reply.status, 204u) << reply.body;
    }
    EXPECT_TRUE(staged().empty());
    auto got = client().request(http::verb::get, "/vl-lan/v1/attachment/" + hash, auth(token_));
    EXPECT_EQ(got.status, 200u);
    EXPECT_TRUE(got.body == bytes);

    // Under another name the same bytes are refused and leave no file.
    std::string other = vl_core::sha256_hex("other");
    auto refused = client().request(http::verb::put, "/vl-lan/v1/attachment/" + other,
                                    auth(token_, lease), bytes);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "附件内容与 hash 不符");
    EXPECT_FALSE(
        fs::exists(fs::path(vault()) / velmora::services::sync_v1::attachment_remote_path(other)));
    EXPECT_TRUE(staged().empty());

    // A long note comes back from its file whole.
    std::string note;
    while (note.size() < 2 * 1024 * 1024) note += "一行笔记 line\n";
    EXPECT_EQ(client()
                  .request(http::verb::put, "/vl-lan/v1/note?path=notes/long.md",
                           auth(token_, lease), note)
                  .status,
              204u);
    EXPECT_TRUE(test_support::read_file(fs::path(vault()) / "notes/long.md") == note);
    EXPECT_TRUE(staged().empty());

    // An upload cut off half way leaves nothing behind either.
    {
        TlsClient c(port());
        c.send_raw(put_head("/vl-lan/v1/attachment/" + hash, token_, lease, bytes.size()));
        c.send_raw(std::string_view(bytes).substr(0, 2 * 1024 * 1024));
        ASSERT_TRUE(test_support::wait_until([&] { return !staged().empty(); }));
    }
    EXPECT_TRUE(test_support::wait_until([&] { return staged().empty(); }));
}

}  // namespace
