// A paired client under connection floods from other addresses of the
// network (127.0.0.2 and up): while hundreds or thousands of connections
// reconnect as soon as they are dropped and never get as far as a request,
// the client's requests, each on a new connection, are still answered;
// and connections the server refuses but keeps open take no more bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lan_fixture.h"
#include "lan_flood.h"

namespace {

using namespace lan_test;
namespace lan = velmora::services::lan_server;
using lan_flood::Kind;

class ServerFloodTest : public LanServerTest {
  protected:
    // Before the start: the server keeps refused connections open up to a
    // share of this limit, and both ends of every connection live here.
    void SetUp() override {
        LanServerTest::SetUp();
        descriptors_ = lan_flood::raise_descriptor_limit();
        ASSERT_GE(descriptors_, 1024u);
    }
    // What is counted is who gets a place, not how fast: no deadline here
    // that a loaded machine could reach.
    static lan::ConnectionLimits patient() {
        lan::ConnectionLimits limits;
        limits.handshake = std::chrono::minutes(2);
        limits.head = std::chrono::minutes(2);
        return limits;
    }
    struct Case {
        Kind kind;
        std::size_t addresses;
        std::size_t connections;
    };
    // Runs each flood in turn and asks for the ping 40 times meanwhile.
    void expect_answered(const std::vector<Case>& cases, const std::string& server) {
        constexpr int kRequests = 40;
        for (const auto& tc : cases) {
            lan_flood::FloodOptions options;
            options.kind = tc.kind;
            options.port = port();
            options.sources = lan_flood::loopback_sources(tc.addresses);
            options.connections = std::min(tc.connections, (descriptors_ - 512) / 2);
            std::string what = server + ": " + lan_flood::kind_name(tc.kind) + ", " +
                               std::to_string(options.connections) + " connections from " +
                               std::to_string(tc.addresses) + " addresses";
            lan_flood::Flood flood(options);
            // In full swing: each of its connections made.
            ASSERT_TRUE(test_support::wait_until([&] {
                return flood.connected() >= options.connections;
            })) << what;
            int answered = 0;
            std::string failure;
            for (int i = 0; i < kRequests; ++i) {
                auto sample = lan_flood::paired_request(port(), token_, "/vl-lan/v1/ping", 204);
                if (sample.answered)
                    ++answered;
                else if (failure.empty())
                    failure = sample.failure;
            }
            EXPECT_GE(answered * 100, kRequests * 95) << what << ": " << failure;
        }
    }
    std::size_t descriptors_ = 0;
};

TEST_F(ServerFloodTest, APairedClientIsAnsweredUnderFloodsFromFewAddresses) {
    start(patient());
    expect_answered({{Kind::Silent, 1, 3000},
                     {Kind::Silent, 8, 300},
                     {Kind::StalledHello, 1, 300},
                     {Kind::StalledHello, 8, 3000},
                     {Kind::TrickledHead, 1, 3000},
                     {Kind::TrickledHead, 8, 300}},
                    "default bounds");
}

// Each address stays under its own cap, and together they hold more
// connections without the token than the server has places for.
TEST_F(ServerFloodTest, APairedClientIsAnsweredUnderFloodsFromTwoHundredAddresses) {
    const std::vector<Case> floods = {{Kind::StalledHello, 200, 1000},
                                      {Kind::TrickledHead, 200, 300}};
    start(patient());
    expect_answered(floods, "bounds for this process's descriptors");
    // Sized for the default limit of 1,024 descriptors.
    auto small = patient();
    small.descriptors = 1024;
    start(small);
    expect_answered(floods, "bounds for 1,024 descriptors");
}

// A raw TCP connection to the server from `source`.
int connect_from(const std::string& source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        throw std::runtime_error("connect");
    return fd;
}

// Whether the server has ended the connection (reset or closed).
bool ended(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

TEST_F(ServerFloodTest, RefusedConnectionsHeldOpenTakeNoBytesAndOneAddressHoldsHalfOfThem) {
    auto limits = patient();
    limits.max_unauthenticated_per_peer = 1;
    limits.max_waiting_per_peer = 0;
    limits.max_held = 8;
    limits.held_for = std::chrono::minutes(10);
    // The silent one keeps its place however long the crowd takes to come.
    limits.settle = std::chrono::minutes(10);
    start(limits);
    std::vector<int> fds;
    // One connection of the address starts and stays silent; the others
    // are refused as its crowd and each sends 256 KiB that is no TLS.
    fds.push_back(connect_from("127.0.0.2", port()));
    std::vector<int> crowd;
    const std::string junk(256 * 1024, 'x');
    for (int i = 0; i < 6; ++i) {
        int fd = connect_from("127.0.0.2", port());
        ::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        crowd.push_back(fd);
        fds.push_back(fd);
    }
    // One more, after them: its end tells that the server has taken them all.
    int last = connect_from("127.0.0.2", port());
    fds.push_back(last);
    ASSERT_TRUE(test_support::wait_until([&] { return ended(last); }));
    // Four of the crowd are held (half of the eight), the rest were reset.
    int reset = 0;
    for (int fd : crowd) reset += ended(fd) ? 1 : 0;
    EXPECT_EQ(reset, 2);
    // The held ones keep a byte each of what they sent, not the 128 KiB a
    // receive buffer takes.
    EXPECT_TRUE(test_support::wait_until([&] {
        return lan_flood::queued_at(port()).bytes <= 4 * 4096;
    })) << lan_flood::queued_at(port()).bytes
        << " bytes waiting";
    // A held connection its client ends goes at once: of the silent one
    // and the four held, three are left on the server's side. (With its
    // junk unsent behind the window it was refused, a client can only
    // reset it.)
    std::vector<int> held;
    for (int fd : crowd)
        if (!ended(fd)) held.push_back(fd);
    ASSERT_EQ(held.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        linger off{1, 0};
        ::setsockopt(held[i], SOL_SOCKET, SO_LINGER, &off, sizeof off);
        ::close(held[i]);
        std::erase(fds, held[i]);
    }
    EXPECT_TRUE(test_support::wait_until([&] {
        return lan_flood::queued_at(port()).connections == 3;
    })) << lan_flood::queued_at(port()).connections;
    for (int fd : fds) ::close(fd);
}

}  // namespace
