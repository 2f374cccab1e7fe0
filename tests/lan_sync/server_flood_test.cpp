// A paired client under connection floods from other addresses of the
// network (127.0.0.2 and up): while hundreds or thousands of connections
// reconnect as soon as they are dropped and never get as far as a request,
// the client's requests, each on a new connection, are still answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lan_fixture.h"
#include "lan_flood.h"

namespace {

using namespace lan_test;
namespace lan = velmora::services::lan_server;
using lan_flood::Kind;

class ServerFloodTest : public LanServerTest {};

TEST_F(ServerFloodTest, APairedClientIsAnsweredUnderConnectionFloods) {
    // Before the start: the server keeps refused connections open up to a
    // share of this limit, and both ends of every connection live here.
    const std::size_t descriptors = lan_flood::raise_descriptor_limit();
    ASSERT_GE(descriptors, 1024u);
    lan::ConnectionLimits limits;
    // What is counted is who gets a place, not how fast: no deadline here
    // that a loaded machine could reach.
    limits.handshake = std::chrono::minutes(2);
    limits.head = std::chrono::minutes(2);
    start(limits);

    std::vector<std::string> one = {"127.0.0.2"};
    std::vector<std::string> eight;
    for (int i = 2; i <= 9; ++i) eight.push_back("127.0.0." + std::to_string(i));
    struct Case {
        Kind kind;
        const std::vector<std::string>* sources;
        std::size_t connections;
    } cases[] = {
        {Kind::Silent, &one, 3000},       {Kind::Silent, &eight, 300},
        {Kind::StalledHello, &one, 300},  {Kind::StalledHello, &eight, 3000},
        {Kind::TrickledHead, &one, 3000}, {Kind::TrickledHead, &eight, 300},
    };
    constexpr int kRequests = 40;
    for (const auto& tc : cases) {
        lan_flood::FloodOptions options;
        options.kind = tc.kind;
        options.port = port();
        options.sources = *tc.sources;
        options.connections = std::min(tc.connections, (descriptors - 512) / 2);
        std::string what = std::string(lan_flood::kind_name(tc.kind)) + ", " +
                           std::to_string(options.connections) + " connections from " +
                           std::to_string(tc.sources->size()) + " addresses";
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

}  // namespace
