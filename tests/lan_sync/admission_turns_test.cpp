// The connection table as the LAN server uses it (connections of one
// address take turns): the bounds of the connections without the token,
// apart from the table's, and who makes way when more addresses than
// places hold them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "services/server_admission.h"

namespace {

namespace adm = velmora::services::server_admission;
namespace asio = boost::asio;

struct Taker : adm::Admitted {
    std::atomic<int> displaced{0};
    std::atomic<int> turns{0};
    void end_by_table(adm::EndReason reason) override {
        if (reason == adm::EndReason::Displaced) ++displaced;
    }
    void turn_by_table() override { ++turns; }
};

// A table whose connections never reach a deadline (its timer is not run).
struct Table {
    explicit Table(adm::AdmissionLimits limits) {
        limits.newcomers = adm::Newcomers::TakeTurns;
        limits.settle = std::chrono::hours(1);
        table = adm::ConnectionTable::create(io.get_executor(), limits);
    }
    ~Table() {
        tickets.clear();
        table->shut_down();
    }
    // The index of the admitted connection, or -1 (then `crowded` tells why).
    int admit(const char* peer, bool* crowded = nullptr) {
        conns.push_back(std::make_shared<Taker>());
        auto conn = conns.back();
        tickets.push_back(table->admit(
            asio::ip::make_address(peer), [&]() -> std::weak_ptr<adm::Admitted> { return conn; },
            crowded));
        return tickets.back() ? static_cast<int>(conns.size() - 1) : -1;
    }
    adm::Ticket& ticket(int i) { return *tickets.at(static_cast<std::size_t>(i)); }
    int displaced(int i) const { return conns.at(static_cast<std::size_t>(i))->displaced; }
    int total_displaced() const {
        int n = 0;
        for (const auto& c : conns) n += c->displaced;
        return n;
    }
    asio::io_context io;
    std::shared_ptr<adm::ConnectionTable> table;
    std::vector<std::shared_ptr<Taker>> conns;
    std::vector<std::unique_ptr<adm::Ticket>> tickets;
};

TEST(TakingTurns, ConnectionsWithoutTheTokenHaveBoundsOfTheirOwn) {
    adm::AdmissionLimits limits;
    limits.max_connections = 16;
    limits.max_unauthenticated = 6;
    limits.max_unauthenticated_per_peer = 2;
    limits.max_waiting_per_peer = 1;
    limits.max_waiting = 1;
    Table t(limits);
    // Two start, one waits; a fourth can do neither: one of a crowd.
    int a = t.admit("10.0.0.1");
    t.admit("10.0.0.1");
    int waiting = t.admit("10.0.0.1");
    EXPECT_TRUE(t.ticket(waiting).admitted_waiting());
    bool crowded = false;
    EXPECT_EQ(t.admit("10.0.0.1", &crowded), -1);
    EXPECT_TRUE(crowded);
    // Waiting places are few in all: another address at its cap is refused
    // too, though there is room.
    t.admit("10.0.0.2");
    t.admit("10.0.0.2");
    EXPECT_EQ(t.admit("10.0.0.2", &crowded), -1);
    EXPECT_TRUE(crowded);
    t.admit("10.0.0.3");
    EXPECT_EQ(t.total_displaced(), 0);
    // The places without the token are full (the table is not): a lighter
    // address takes one of the busiest, its waiting one first, and starts.
    int light = t.admit("10.0.0.4");
    ASSERT_NE(light, -1);
    EXPECT_FALSE(t.ticket(light).admitted_waiting());
    EXPECT_EQ(t.displaced(waiting), 1);
    // One that shows the token leaves its place without the token free.
    t.ticket(a).mark_authenticated();
    EXPECT_NE(t.admit("10.0.0.5"), -1);
    EXPECT_EQ(t.total_displaced(), 1);
}

TEST(TakingTurns, WithMoreAddressesThanPlacesTheOldestStillInItsHandshakeMakesWay) {
    adm::AdmissionLimits limits;
    limits.max_connections = 16;
    limits.max_unauthenticated = 3;
    Table t(limits);
    int first = t.admit("10.0.0.1");
    int second = t.admit("10.0.0.2");
    int third = t.admit("10.0.0.3");
    t.ticket(first).mark_handshake_done();
    // A newcomer of a fourth address: the oldest still in its handshake
    // goes, however young, and the newcomer starts.
    int fourth = t.admit("10.0.0.4");
    ASSERT_NE(fourth, -1);
    EXPECT_FALSE(t.ticket(fourth).admitted_waiting());
    EXPECT_EQ(t.displaced(second), 1);
    EXPECT_EQ(t.displaced(first), 0);
    // The address that made way, coming back at once, is one of a crowd:
    // the flood does not displace its way round in a chain.
    bool crowded = false;
    EXPECT_EQ(t.admit("10.0.0.2", &crowded), -1);
    EXPECT_TRUE(crowded);
    // With none in its handshake, the oldest of them all.
    t.ticket(third).mark_handshake_done();
    t.ticket(fourth).mark_handshake_done();
    EXPECT_NE(t.admit("10.0.0.5"), -1);
    EXPECT_EQ(t.displaced(first), 1);
    // An address that holds one already is refused: the flood's own
    // connections do not trade places with each other.
    crowded = false;
    EXPECT_EQ(t.admit("10.0.0.5", &crowded), -1);
    EXPECT_TRUE(crowded);
    EXPECT_EQ(t.total_displaced(), 2);
    // Nor is a connection that showed the token ever displaced.
    Table u(limits);
    for (const char* peer : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        u.admit(peer);
        u.tickets.back()->mark_authenticated();
    }
    for (const char* peer : {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5"}) {
        u.admit(peer);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(u.displaced(i), 0);
}

}  // namespace
