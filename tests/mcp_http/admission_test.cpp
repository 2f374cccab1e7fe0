// The connection table both servers admit their connections through: caps,
// which connection makes way for a newcomer, deadlines, and the log throttle.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "services/server_admission.h"
#include "test_support.h"

namespace {

namespace adm = velmora::services::server_admission;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct FakeConnection : adm::Admitted {
    std::atomic<int> displaced{0};
    std::atomic<int> overdue{0};
    void end_by_table(adm::EndReason reason) override {
        (reason == adm::EndReason::Displaced ? displaced : overdue)++;
    }
};

asio::ip::address ip(const char* text) {
    return asio::ip::make_address(text);
}

TEST(ServerAdmission, TheOldestWithoutTheTokenMakesWayAndTokenHoldersNever) {
    asio::io_context io;  // not run: no deadline is set here
    adm::AdmissionLimits limits;
    limits.max_connections = 4;
    limits.max_unauthenticated_per_peer = 2;
    limits.settle = adm::Clock::duration::zero();  // each counts against its cap at once
    auto table = adm::ConnectionTable::create(io.get_executor(), limits);
    std::vector<std::shared_ptr<FakeConnection>> conns;
    auto admit = [&](const char* peer) {
        conns.push_back(std::make_shared<FakeConnection>());
        return table->admit(ip(peer), conns.back());
    };

    auto a1 = admit("10.0.0.1");
    auto a2 = admit("10.0.0.1");
    // One address over its cap: its own oldest goes, nobody else's.
    auto a3 = admit("10.0.0.1");
    ASSERT_TRUE(a1 && a2 && a3);
    EXPECT_EQ(conns[0]->displaced, 1);
    EXPECT_EQ(table->waiting_of(ip("10.0.0.1")), 2u);
    EXPECT_EQ(table->size(), 2u);

    // A connection with the token no longer counts against its address.
    a2->mark_authenticated();
    auto a4 = admit("10.0.0.1");
    auto b1 = admit("10.0.0.2");
    EXPECT_EQ(table->size(), 4u);
    EXPECT_EQ(conns[1]->displaced + conns[2]->displaced + conns[3]->displaced, 0);

    // The table full: the oldest without the token anywhere goes (a3), never a2.
    auto b2 = admit("10.0.0.2");
    ASSERT_TRUE(b2);
    EXPECT_EQ(conns[2]->displaced, 1);
    EXPECT_EQ(conns[1]->displaced, 0);
    EXPECT_EQ(table->size(), 4u);

    // Full of token holders: the newcomer is refused, until one leaves.
    for (auto* t : {&a4, &b1, &b2}) (*t)->mark_authenticated();
    EXPECT_FALSE(admit("10.0.0.3"));
    b2.reset();
    EXPECT_EQ(table->size(), 3u);
    auto c1 = admit("10.0.0.3");
    EXPECT_TRUE(c1);
    for (std::size_t i = 3; i < conns.size(); ++i) EXPECT_EQ(conns[i]->displaced, 0) << i;

    // A displaced connection's ticket gives nothing back twice.
    a1.reset();
    a3.reset();
    EXPECT_EQ(table->size(), 4u);
    table->shut_down();
    EXPECT_FALSE(admit("10.0.0.4"));
}

TEST(ServerAdmission, ManyNewConnectionsOfOneClientAreNotHeldToItsCap) {
    asio::io_context io;
    adm::AdmissionLimits limits;
    limits.max_connections = 6;
    limits.max_unauthenticated_per_peer = 2;
    limits.settle = std::chrono::hours(1);
    auto table = adm::ConnectionTable::create(io.get_executor(), limits);
    std::vector<std::shared_ptr<FakeConnection>> conns;
    std::vector<std::unique_ptr<adm::Ticket>> tickets;
    for (int i = 0; i < 6; ++i) {
        conns.push_back(std::make_shared<FakeConnection>());
        tickets.push_back(table->admit(ip("10.0.0.9"), conns.back()));
    }
    // A burst within the time a client needs to show its token: all in.
    EXPECT_EQ(table->size(), 6u);
    EXPECT_EQ(table->waiting_of(ip("10.0.0.9")), 0u);
    for (auto& c : conns) EXPECT_EQ(c->displaced, 0);
    // The table's own cap still holds: the oldest without the token goes.
    auto more = std::make_shared<FakeConnection>();
    auto seventh = table->admit(ip("10.0.0.9"), more);
    EXPECT_TRUE(seventh);
    EXPECT_EQ(conns[0]->displaced, 1);
    EXPECT_EQ(table->size(), 6u);
}

TEST(ServerAdmission, DeadlinesEndTheirConnectionOncePerDeadline) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    adm::AdmissionLimits limits;
    limits.tick = 10ms;
    auto table = adm::ConnectionTable::create(io.get_executor(), limits);
    auto late = std::make_shared<FakeConnection>();
    auto calm = std::make_shared<FakeConnection>();
    auto late_ticket = table->admit(ip("127.0.0.1"), late);
    auto calm_ticket = table->admit(ip("127.0.0.1"), calm);
    late_ticket->set_deadline(30ms);
    calm_ticket->set_deadline(30ms);
    calm_ticket->clear_deadline();
    ASSERT_TRUE(test_support::wait_until([&] { return late->overdue == 1; }));
    // Told once; a new deadline is told again.
    late_ticket->set_deadline(20ms);
    ASSERT_TRUE(test_support::wait_until([&] { return late->overdue == 2; }));
    EXPECT_EQ(calm->overdue, 0);
    EXPECT_EQ(late->displaced + calm->displaced, 0);

    late_ticket.reset();
    calm_ticket.reset();
    table->shut_down();
    guard.reset();
    runner.join();  // the timer stopped: nothing keeps the context running
}

TEST(ServerAdmission, LogThrottleLetsOneLineThroughPerInterval) {
    adm::LogThrottle hourly(std::chrono::hours(1));
    std::uint64_t held = 99;
    EXPECT_TRUE(hourly.allow(held));
    EXPECT_EQ(held, 0u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(hourly.allow(held));

    // The next line, once the interval is over, carries the count.
    adm::LogThrottle brief(20ms);
    EXPECT_TRUE(brief.allow(held));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(brief.allow(held));
    std::this_thread::sleep_for(30ms);  // at least the interval: the next one passes
    EXPECT_TRUE(brief.allow(held));
    EXPECT_EQ(held, 3u);
}

}  // namespace

// ---- the LAN server's way: connections of one address take turns ----------------

struct TurnTaker : FakeConnection {
    std::atomic<int> turns{0};
    void turn_by_table() override { ++turns; }
};

struct TurnTable {
    explicit TurnTable(std::size_t max_connections, std::size_t per_peer,
                       adm::Clock::duration settle = std::chrono::hours(1)) {
        adm::AdmissionLimits limits;
        limits.max_connections = max_connections;
        limits.max_unauthenticated_per_peer = per_peer;
        limits.settle = settle;
        limits.newcomers = adm::Newcomers::TakeTurns;
        table = adm::ConnectionTable::create(io.get_executor(), limits);
    }
    ~TurnTable() {
        tickets.clear();
        table->shut_down();
    }
    // Admits a connection of `peer`: its index, or -1 when refused.
    int admit(const char* peer, bool* crowded = nullptr) {
        conns.push_back(std::make_shared<TurnTaker>());
        auto conn = conns.back();
        tickets.push_back(table->admit(
            ip(peer), [&]() -> std::weak_ptr<adm::Admitted> { return conn; }, crowded));
        return tickets.back() ? static_cast<int>(conns.size() - 1) : -1;
    }
    adm::Ticket& ticket(int i) { return *tickets[static_cast<std::size_t>(i)]; }
    asio::io_context io;  // not run: no deadline is set here
    std::shared_ptr<adm::ConnectionTable> table;
    std::vector<std::shared_ptr<TurnTaker>> conns;
    std::vector<std::unique_ptr<adm::Ticket>> tickets;  // beside conns, null when refused
};

TEST(ServerAdmission, TakingTurnsTheConnectionsOfAnAddressOverItsCapWaitAndStartInOrder) {
    TurnTable t(16, 2);
    int a = t.admit("10.0.0.1"), b = t.admit("10.0.0.1");
    int c = t.admit("10.0.0.1"), d = t.admit("10.0.0.1");
    EXPECT_FALSE(t.ticket(a).admitted_waiting());
    EXPECT_FALSE(t.ticket(b).admitted_waiting());
    EXPECT_TRUE(t.ticket(c).admitted_waiting());
    EXPECT_TRUE(t.ticket(d).admitted_waiting());
    // Another address has its own turns.
    int other = t.admit("10.0.0.2");
    EXPECT_FALSE(t.ticket(other).admitted_waiting());
    EXPECT_EQ(t.table->waiting_of(ip("10.0.0.1")), 2u);

    // One shows the token: the longest waiting starts. One ends: the next.
    t.ticket(a).mark_authenticated();
    EXPECT_EQ(t.conns[c]->turns, 1);
    EXPECT_EQ(t.conns[d]->turns, 0);
    t.tickets[static_cast<std::size_t>(b)].reset();
    EXPECT_EQ(t.conns[d]->turns, 1);
    // Nobody was displaced: the ones starting are young.
    for (auto& conn : t.conns) EXPECT_EQ(conn->displaced, 0);
    EXPECT_EQ(t.table->size(), 4u);
}

TEST(ServerAdmission, TakingTurnsAStartingConnectionKeepsItsPlaceUntilItHadItsTime) {
    {
        // Young ones keep their places; at the table's cap a newcomer of
        // their address is refused, and told why.
        TurnTable t(3, 2);
        t.admit("10.0.0.1");
        t.admit("10.0.0.1");
        EXPECT_TRUE(t.ticket(t.admit("10.0.0.1")).admitted_waiting());
        bool crowded = false;
        EXPECT_EQ(t.admit("10.0.0.1", &crowded), -1);
        EXPECT_TRUE(crowded);
        for (auto& conn : t.conns) EXPECT_EQ(conn->displaced, 0);
    }
    {
        // Once they had their time, newcomers of the address take their
        // places, oldest first, and start.
        TurnTable t(3, 2, adm::Clock::duration::zero());
        int first = t.admit("10.0.0.1");
        int second = t.admit("10.0.0.1");
        int third = t.admit("10.0.0.1");
        int fourth = t.admit("10.0.0.1");
        EXPECT_EQ(t.conns[first]->displaced, 1);
        EXPECT_EQ(t.conns[second]->displaced, 1);
        EXPECT_FALSE(t.ticket(third).admitted_waiting());
        EXPECT_FALSE(t.ticket(fourth).admitted_waiting());
        EXPECT_EQ(t.table->size(), 2u);
    }
}

TEST(ServerAdmission, TakingTurnsAFullTableGivesAPlaceOfTheBusiestAddressToALighterOne) {
    TurnTable t(6, 2);
    // One address fills the table: two start, four wait.
    std::vector<int> flood;
    for (int i = 0; i < 6; ++i) flood.push_back(t.admit("10.0.0.9"));
    bool crowded = false;
    EXPECT_EQ(t.admit("10.0.0.9", &crowded), -1);
    EXPECT_TRUE(crowded);
    // A client of another address takes the place of its longest waiting
    // one, and starts at once.
    int paired = t.admit("10.0.0.1");
    ASSERT_NE(paired, -1);
    EXPECT_FALSE(t.ticket(paired).admitted_waiting());
    EXPECT_EQ(t.conns[flood[2]]->displaced, 1);
    // With none of it waiting, its oldest starting one goes, however young.
    TurnTable u(4, 2);
    int x1 = u.admit("10.0.0.7");
    u.admit("10.0.0.7");
    u.admit("10.0.0.8");
    u.admit("10.0.0.8");
    int light = u.admit("10.0.0.1");
    ASSERT_NE(light, -1);
    EXPECT_EQ(u.conns[x1]->displaced, 1);
    // The one displaced comes back at once: refused, as one of its
    // address's crowd (which the server keeps from coming back again).
    EXPECT_EQ(u.admit("10.0.0.7", &crowded), -1);
    EXPECT_TRUE(crowded);
    // Addresses that hold as many keep their young connections: refused,
    // for a table full of others.
    TurnTable v(2, 2);
    v.admit("10.0.0.1");
    v.admit("10.0.0.2");
    EXPECT_EQ(v.admit("10.0.0.3", &crowded), -1);
    EXPECT_FALSE(crowded);
    for (auto& conn : v.conns) EXPECT_EQ(conn->displaced, 0);
}
