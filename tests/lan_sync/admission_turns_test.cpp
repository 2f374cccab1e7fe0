// The connection table as the LAN server uses it (connections of one
// address take turns): the bounds of the connections without the token,
// apart from the table's, who makes way when more addresses than places
// hold them, and the places of the addresses that showed the token.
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

// What made way holds its descriptor until its thread has ended it: while
// too many have not, a newcomer displaces nobody, and an address busy here
// stops first.
TEST(TakingTurns, ConnectionsThatMadeWayAndHaveNotEndedHoldBackTheNextDisplacements) {
    adm::AdmissionLimits limits;
    limits.max_connections = 16;
    limits.max_unauthenticated = 4;
    limits.max_leaving = 1;
    limits.max_leaving_busy = 0;
    Table t(limits);
    int a1 = t.admit("10.0.0.1");
    int a2 = t.admit("10.0.0.1");
    t.admit("10.0.0.1");
    t.admit("10.0.0.2");
    // The lighter address would take a place of the busiest, but it has
    // one here already.
    EXPECT_EQ(t.admit("10.0.0.2"), -1);
    // An address new here does.
    ASSERT_NE(t.admit("10.0.0.3"), -1);
    EXPECT_EQ(t.displaced(a1), 1);
    // Until that one has ended, nobody else displaces.
    EXPECT_EQ(t.admit("10.0.0.4"), -1);
    t.tickets.at(static_cast<std::size_t>(a1)).reset();
    ASSERT_NE(t.admit("10.0.0.4"), -1);
    EXPECT_EQ(t.displaced(a2), 1);
    EXPECT_EQ(t.total_displaced(), 2);
}

TEST(TakingTurns, AnAddressThatShowedTheTokenStartsInPlacesOfItsOwn) {
    adm::AdmissionLimits limits;
    limits.max_connections = 8;
    limits.max_unauthenticated = 4;
    limits.max_unauthenticated_per_peer = 2;
    limits.known_addresses = 2;
    limits.known_places = 3;
    limits.known_places_per_peer = 2;
    limits.known_waiting_per_peer = 1;
    Table t(limits);
    int paired = t.admit("10.0.0.9");
    EXPECT_FALSE(t.table->known(asio::ip::make_address("10.0.0.9")));
    t.ticket(paired).mark_authenticated();
    EXPECT_TRUE(t.table->known(asio::ip::make_address("10.0.0.9")));
    // Addresses that never showed it fill their places.
    for (const char* peer : {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4"})
        ASSERT_NE(t.admit(peer), -1);
    // The paired address starts its own two, a third waits, a fourth is
    // refused, and not as one of a crowd to be held.
    int k1 = t.admit("10.0.0.9");
    int k2 = t.admit("10.0.0.9");
    int k3 = t.admit("10.0.0.9");
    ASSERT_NE(k1, -1);
    ASSERT_NE(k2, -1);
    ASSERT_NE(k3, -1);
    EXPECT_FALSE(t.ticket(k1).admitted_waiting());
    EXPECT_FALSE(t.ticket(k2).admitted_waiting());
    EXPECT_TRUE(t.ticket(k3).admitted_waiting());
    bool crowded = true;
    EXPECT_EQ(t.admit("10.0.0.9", &crowded), -1);
    EXPECT_FALSE(crowded);
    // The table is full: a flood from new addresses takes places of its
    // kind only, however young the paired ones are.
    for (int i = 1; i <= 10; ++i) t.admit(("10.0.2." + std::to_string(i)).c_str());
    for (int k : {paired, k1, k2, k3}) EXPECT_EQ(t.displaced(k), 0) << k;
    // One that shows the token hands its turn to the waiting one.
    t.ticket(k1).mark_authenticated();
    EXPECT_EQ(t.conns[static_cast<std::size_t>(k3)]->turns, 1);
    // With the table full, a newcomer of the paired address waits in the
    // place of one without the token.
    int before = t.total_displaced();
    int k4 = t.admit("10.0.0.9");
    ASSERT_NE(k4, -1);
    EXPECT_TRUE(t.ticket(k4).admitted_waiting());
    EXPECT_EQ(t.total_displaced(), before + 1);
    for (int k : {paired, k1, k2, k3}) EXPECT_EQ(t.displaced(k), 0) << k;

    // Of the addresses that showed the token, the one that showed it
    // longest ago is forgotten first.
    Table u(limits);
    for (const char* peer : {"10.0.3.1", "10.0.3.2", "10.0.3.3"})
        u.ticket(u.admit(peer)).mark_authenticated();
    EXPECT_FALSE(u.table->known(asio::ip::make_address("10.0.3.1")));
    EXPECT_TRUE(u.table->known(asio::ip::make_address("10.0.3.2")));
    EXPECT_TRUE(u.table->known(asio::ip::make_address("10.0.3.3")));
}

}  // namespace
