// A paired client under connection floods from other addresses of the
// network (127.0.0.2 and up): while hundreds or thousands of connections
// reconnect as soon as they are dropped and never get as far as a request,
// the client's requests, each on a new connection, are still answered: a
// device's first request from an address under floods from a few
// addresses, and every request of one that has shown the token, one or
// four at a time or over a slow link, under floods from more addresses
// than the server has places; and connections the server refuses but
// keeps open take no more bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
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
    std::unique_ptr<lan_flood::Flood> flood(const Case& tc, std::string& what) {
        lan_flood::FloodOptions options;
        options.kind = tc.kind;
        options.port = port();
        options.sources = lan_flood::loopback_sources(tc.addresses);
        options.connections = std::min(tc.connections, (descriptors_ - 512) / 2);
        what = lan_flood::kind_name(tc.kind) + std::string(", ") +
               std::to_string(options.connections) + " connections from " +
               std::to_string(tc.addresses) + " addresses";
        auto made = std::make_unique<lan_flood::Flood>(options);
        // In full swing: each of its connections made.
        EXPECT_TRUE(test_support::wait_until([&] {
            return made->connected() >= options.connections;
        })) << what;
        return made;
    }
    // Runs each flood in turn and asks for the ping 40 times meanwhile,
    // each time from an address the server has not seen yet.
    void expect_answered(const std::vector<Case>& cases, const std::string& server) {
        constexpr int kRequests = 40;
        for (const auto& tc : cases) {
            std::string what;
            auto running = flood(tc, what);
            int answered = 0;
            std::string failure;
            for (int i = 0; i < kRequests; ++i) {
                lan_flood::PairedOptions client;
                client.source = "127.1.0." + std::to_string(++first_contacts_ % 250 + 1);
                auto sample =
                    lan_flood::paired_request(port(), token_, "/vl-lan/v1/ping", 204, client);
                if (sample.answered)
                    ++answered;
                else if (failure.empty())
                    failure = sample.failure;
            }
            EXPECT_GE(answered * 100, kRequests * 95) << server << ": " << what << ": " << failure;
        }
    }
    std::size_t descriptors_ = 0;
    std::size_t first_contacts_ = 0;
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

// A client that has shown the token once keeps places of its own: under
// floods from more addresses than there are places (stalled handshakes,
// handshakes begun and left at once, heads trickled after the handshake),
// at the bounds for 1,024 descriptors and for this process's, its requests
// are answered, and none is refused, with one connection at a time, four
// at a time, and over a link whose round trip (500 ms) is longer than the
// time a newcomer without the token keeps its place.
TEST_F(ServerFloodTest, APairedClientKeepsItsPlacesUnderFloodsFromMoreAddressesThanPlaces) {
    struct Mode {
        const char* name;
        std::size_t clients;
        std::size_t requests;
        std::chrono::milliseconds one_way_delay;
    };
    const Mode modes[] = {{"one at a time", 1, 12, std::chrono::milliseconds(0)},
                          {"four at a time", 4, 4, std::chrono::milliseconds(0)},
                          {"over a 500 ms round trip", 1, 3, std::chrono::milliseconds(250)}};
    struct Bounds {
        const char* name;
        std::size_t descriptors;  // 0: this process's limit
        std::vector<Case> floods;
    };
    const Bounds bounds[] = {
        {"bounds for 1,024 descriptors",
         1024,
         {{Kind::StalledHello, 200, 1000},
          {Kind::StalledHello, 2000, 2000},
          {Kind::Churn, 1000, 2000},
          {Kind::TrickledHead, 1000, 1000}}},
        {"bounds for this process's descriptors",
         0,
         {{Kind::StalledHello, 5000, 5000}, {Kind::Churn, 5000, 5000}}},
    };
    for (const auto& b : bounds) {
        auto limits = patient();
        limits.descriptors = b.descriptors;
        start(limits);
        // Paired: it has synced before.
        ASSERT_TRUE(lan_flood::paired_request(port(), token_, "/vl-lan/v1/ping", 204).answered);
        for (const auto& tc : b.floods) {
            std::string what;
            auto running = flood(tc, what);
            for (const auto& m : modes) {
                lan_flood::PairedOptions client;
                client.one_way_delay = m.one_way_delay;
                // Held up for this long, a request was not answered.
                client.patience = std::chrono::seconds(20);
                auto run = lan_flood::paired_run(port(), token_, "/vl-lan/v1/ping", 204, m.clients,
                                                 m.requests, client);
                EXPECT_GE(run.answered * 100, run.asked * 95)
                    << b.name << ": " << what << ", " << m.name << ": " << run.first_failure;
                EXPECT_EQ(run.refused, 0u)
                    << b.name << ": " << what << ", " << m.name << ": " << run.first_failure;
            }
        }
    }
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
