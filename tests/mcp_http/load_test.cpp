// The transport under hostile and heavy load: slow request heads from one
// address, a connection table full of clients with the token, a flood of
// refused tokens, a request with two Host fields, and tool calls that take
// long while other sessions go on and the session's later calls wait.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "transport_fixture.h"

namespace {

namespace srv = velmora::services::mcp_http;
using mcp_http_test::EventStream;
using mcp_http_test::kToken;
using mcp_http_test::open_session;
using mcp_http_test::post_text;
using mcp_http_test::RawConnection;
using mcp_http_test::TransportTest;
using test_support::kEventDeadline;
using namespace std::chrono_literals;

const std::string kPing = R"({"jsonrpc":"2.0","id":5,"method":"ping"})";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})";
const std::string kSlowHead = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";

std::string create_note_call(int id, const std::string& title = "t") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"create_note","arguments":)"
           R"({"title":")" +
           title + R"(","content":"c"}}})";
}

TEST_F(TransportTest, SlowHeadsFromOneAddressMakeWayForClientsWithTheToken) {
    srv::TransportOptions options;
    options.max_connections = 8;
    options.max_unauthenticated_per_peer = 4;
    options.settle = 0ms;                             // each counts against the cap at once
    options.head_timeout = std::chrono::minutes(10);  // only displacement ends them here
    options.keep_alive = 50ms;
    serve(options);
    std::string session = open_session(port_, kToken);
    ASSERT_FALSE(session.empty());
    EventStream stream(port_, kToken, session);
    bool ended = false;
    stream.next(ended);

    // Three times the cap of one address's connections without the token:
    // each newcomer displaces the oldest.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 12; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port_));
        slow.back()->send(kSlowHead);
    }
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(slow[i]->closed_within(kEventDeadline)) << i;
    for (auto& c : slow) c->send("X-Slow: 1\r\n");

    // A client with the token gets through on new connections, each taking
    // the place of a waiting slow head; its event stream is never displaced.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(kPing, session).status, 200u);
    EXPECT_TRUE(slow[8]->closed_within(kEventDeadline));
    EXPECT_EQ(stream.next(ended), ": keep-alive\n\n");
    EXPECT_FALSE(ended);
    EXPECT_LE(transport_->connection_count(), 5u);
}

TEST_F(TransportTest, WithTheDefaultLimitsSlowHeadsMakeWayOnceTheyHaveWaited) {
    srv::TransportOptions options;
    options.head_timeout = std::chrono::minutes(10);
    serve(options);
    // More slow heads than one address may keep waiting; while they are new
    // they all stay (a client may open many connections at once).
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (std::size_t i = 0; i < options.max_unauthenticated_per_peer + 4; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port_));
        slow.back()->send(kSlowHead);
    }
    EXPECT_TRUE(
        test_support::wait_until([&] { return transport_->connection_count() == slow.size(); }));
    // Once they have waited, a newcomer with the token takes the place of
    // the oldest. (Time only goes on: after this sleep they have waited.)
    std::this_thread::sleep_for(options.settle + 100ms);
    EXPECT_EQ(post(kPing, open_session(port_, kToken)).status, 200u);
    EXPECT_TRUE(slow[0]->closed_within(kEventDeadline));
}

TEST_F(TransportTest, RequestHeadsHaveADeadlineUntilTheTokenIsShown) {
    srv::TransportOptions options;
    options.head_timeout = 300ms;
    options.deadline_tick = 20ms;
    serve(options);
    RawConnection silent(port_);
    RawConnection trickling(port_);
    trickling.send(kSlowHead);
    bool closed = false;
    // A header line every 50 ms does not stretch the deadline of the head.
    for (int i = 0; i < 600 && !closed; ++i) {
        trickling.send("X-Slow: 1\r\n");
        closed = trickling.closed_within(50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(silent.closed_within(kEventDeadline));

    // With the token, a connection may wait longer than the head time
    // between its requests.
    std::string session = open_session(port_, kToken);
    RawConnection kept(port_);
    kept.send(post_text(session, kPing));
    EXPECT_EQ(kept.read_reply().status, 200u);
    EXPECT_FALSE(kept.closed_within(600ms));
    kept.send(post_text(session, kPing));
    EXPECT_EQ(kept.read_reply().status, 200u);
}

// A newcomer that finds every place held by a client with the token is
// still answered, never cut off: 503 busy, or the gate's 401. As many such
// answers as their cap allows are under way at once; a further newcomer
// waits to be accepted until one of them is done.
TEST_F(TransportTest, ATableFullOfClientsWithTheTokenAnswersNewcomersBusy) {
    srv::TransportOptions options;
    options.max_connections = 2;
    options.max_turned_away = 2;
    options.keep_alive = 50ms;
    // Only the silent newcomers below come near it.
    options.head_timeout = 2000ms;
    serve(options);
    // Each request of the set-up on a connection of its own, gone before
    // the next.
    auto settled = [&] {
        return test_support::wait_until([&] { return transport_->connection_count() == 0; });
    };
    std::string first = open_session(port_, kToken);
    ASSERT_TRUE(settled());
    std::string second = open_session(port_, kToken);
    ASSERT_TRUE(settled());
    EventStream a(port_, kToken, first);
    EventStream b(port_, kToken, second);
    bool ended = false;
    a.next(ended);
    b.next(ended);

    {
        RawConnection newcomer(port_);
        newcomer.send(post_text(first, kPing));
        auto busy = newcomer.read_reply();
        EXPECT_EQ(busy.status, 503u);
        EXPECT_EQ(busy.header("retry-after"), "1");
        EXPECT_EQ(busy.header("connection"), "close");
        EXPECT_NE(busy.body.find("服务器繁忙：连接数已达上限（2），请稍后重试"), std::string::npos)
            << busy.body;
        EXPECT_NE(busy.body.find("\"id\":5"), std::string::npos) << busy.body;
        EXPECT_TRUE(newcomer.closed_within(kEventDeadline));
        RawConnection no_token(port_);
        no_token.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
        EXPECT_EQ(no_token.read_reply().status, 401u);
    }
    ASSERT_TRUE(
        test_support::wait_until([&] { return transport_->connections_turned_away() == 0; }));

    // Two silent newcomers take both places among the answers; the third
    // is answered once the first of them has had its time.
    RawConnection silent1(port_), silent2(port_);
    ASSERT_TRUE(
        test_support::wait_until([&] { return transport_->connections_turned_away() == 2; }));
    RawConnection third(port_);
    third.send(post_text(second, kPing));
    EXPECT_EQ(third.read_reply().status, 503u);
    EXPECT_TRUE(silent1.closed_within(kEventDeadline));
    EXPECT_TRUE(silent2.closed_within(kEventDeadline));

    EXPECT_EQ(a.next(ended), ": keep-alive\n\n");
    EXPECT_EQ(b.next(ended), ": keep-alive\n\n");
    EXPECT_FALSE(ended);
}

// A client's many connections at once fill the table before their requests
// come: one that makes way moments after it was accepted is answered busy
// when its request comes; one that waited long without the token is closed.
TEST_F(TransportTest, AConnectionThatMakesWayBeforeItsRequestCameIsAnsweredBusy) {
    srv::TransportOptions options;
    options.max_connections = 2;
    options.settle = std::chrono::minutes(10);  // every connection here is new
    serve(options);
    std::string session = open_session(port_, kToken);
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->connection_count() == 0; }));
    RawConnection early(port_), later(port_);
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->connection_count() == 2; }));
    RawConnection newcomer(port_);  // the table full: `early` makes way
    ASSERT_TRUE(
        test_support::wait_until([&] { return transport_->connections_turned_away() == 1; }));
    early.send(post_text(session, kPing));
    auto busy = early.read_reply();
    EXPECT_EQ(busy.status, 503u);
    EXPECT_NE(busy.body.find("服务器繁忙：连接数已达上限（2）"), std::string::npos) << busy.body;
    EXPECT_NE(busy.body.find("\"id\":5"), std::string::npos) << busy.body;
    EXPECT_EQ(busy.header("connection"), "close");
    for (auto* c : {&later, &newcomer}) {
        c->send(post_text(session, kPing));
        EXPECT_EQ(c->read_reply().status, 200u);
    }
}

// While every place among the busy answers is taken, newcomers wait in the
// listener's backlog: none is accepted only to be closed unanswered, the
// one it displaces included.
TEST_F(TransportTest, NewcomersWaitUnacceptedWhileEveryBusyAnswerIsUnderWay) {
    srv::TransportOptions options;
    options.max_connections = 2;
    options.max_turned_away = 1;
    options.settle = std::chrono::minutes(10);  // every connection here is new
    serve(options);
    std::string session = open_session(port_, kToken);
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->connection_count() == 0; }));
    RawConnection early(port_), later(port_);
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->connection_count() == 2; }));
    RawConnection first(port_);  // `early` makes way, the one busy answer under way
    ASSERT_TRUE(
        test_support::wait_until([&] { return transport_->connections_turned_away() == 1; }));
    RawConnection second(port_);  // waits to be accepted
    early.send(post_text(session, kPing));
    EXPECT_EQ(early.read_reply().status, 503u);
    EXPECT_TRUE(early.closed_within(kEventDeadline));
    // Its answer done, `second` is accepted, and `later` makes way for it.
    ASSERT_TRUE(
        test_support::wait_until([&] { return transport_->connections_turned_away() == 1; }));
    later.send(post_text(session, kPing));
    auto busy = later.read_reply();
    EXPECT_EQ(busy.status, 503u);
    EXPECT_NE(busy.body.find("\"id\":5"), std::string::npos) << busy.body;
    for (auto* c : {&first, &second}) {
        c->send(post_text(session, kPing));
        EXPECT_EQ(c->read_reply().status, 200u);
    }
}

TEST_F(TransportTest, AFloodOfRefusedTokensLogsALineNowAndThen) {
    serve({});
    test_support::LogCapture logs;
    for (int i = 0; i < 100; ++i) {
        auto reply = mcp_http_test::request(port_, mcp_http_test::http::verb::post, "/mcp",
                                            mcp_http_test::mcp_headers("wrong"), kPing);
        ASSERT_EQ(reply.status, 401u);
        ASSERT_NE(reply.body.find("invalid_token"), std::string::npos);
    }
    auto lines = logs.count("[mcp-http] 鉴权失败（invalid_token）");
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 10u);
}

TEST_F(TransportTest, TwoHostFieldsAreRefused) {
    serve({});
    std::string session = open_session(port_, kToken);
    for (const char* second : {"evil.example", "127.0.0.1"}) {
        RawConnection c(port_);
        std::string text = post_text(session, kPing);
        text.insert(text.find("\r\n") + 2, std::string("Host: ") + second + "\r\n");
        c.send(text);
        auto reply = c.read_reply();
        EXPECT_EQ(reply.status, 400u) << second;
        EXPECT_EQ(reply.body, "Bad Request: multiple Host headers") << second;
    }
    EXPECT_EQ(post(kPing, session).status, 200u);
}

TEST_F(TransportTest, ToolCallsRunApartFromTheIoThreadsOneAtATimePerSession) {
    srv::TransportOptions options;
    options.max_waiting_per_session = 1;
    hold_calls(options);
    serve(options, {}, true);
    std::string a = open_session(port_, kToken);
    std::string b = open_session(port_, kToken);
    ASSERT_FALSE(a.empty() || b.empty());

    RawConnection a_call(port_);
    a_call.send(post_text(a, create_note_call(11)));
    ASSERT_TRUE(hold_->wait_started(1));

    // Another session is answered at once while that call is held, and its
    // own call runs beside it.
    auto listed = post(kToolsList, b);
    EXPECT_EQ(listed.status, 200u);
    EXPECT_NE(listed.body.find("\"create_note\""), std::string::npos);
    RawConnection b_call(port_);
    b_call.send(post_text(b, create_note_call(12)));
    ASSERT_TRUE(hold_->wait_started(2));
    EXPECT_EQ(transport_->calls_in_flight(), 2u);
    // The held session's next request waits for its call, until its line
    // is full.
    RawConnection a_waits(port_);
    a_waits.send(post_text(a, kPing));
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_waiting() == 1; }));
    auto refused = post(create_note_call(14), a);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_NE(refused.body.find("服务器繁忙：本会话已有 2 个请求在处理"), std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body.find("\"id\":14"), std::string::npos) << refused.body;

    hold_->release();
    for (auto* call : {&a_call, &b_call}) {
        auto done = call->read_reply();
        EXPECT_EQ(done.status, 200u);
        EXPECT_NE(done.body.find("\"result\""), std::string::npos) << done.body;
    }
    EXPECT_EQ(a_waits.read_reply().body, R"({"jsonrpc":"2.0","id":5,"result":{}})");
    EXPECT_TRUE(test_support::wait_until([&] { return transport_->calls_in_flight() == 0; }));
    EXPECT_EQ(transport_->calls_waiting(), 0u);
    EXPECT_EQ(post(kPing, a).status, 200u);
}

int notes_titled(const std::string& db, const std::string& title) {
    sqlite3* conn = nullptr;
    sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn, "SELECT count(*) FROM notes WHERE title = ?", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, title.c_str(), -1, SQLITE_TRANSIENT);
    int count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return count;
}

TEST_F(TransportTest, AWaitingCallOutlastsTheRequestDeadlineAndAClientThatLeavesGivesUpItsPlace) {
    srv::TransportOptions options;
    options.max_waiting_per_session = 1;
    // A request's body comes with its head, and an answer is read at once:
    // no request of the test is near this limit.
    options.io_timeout = 100ms;
    options.deadline_tick = 20ms;
    options.call_wait = std::chrono::minutes(10);
    hold_calls(options);
    serve(options, {}, true);
    std::string session = open_session(port_, kToken);
    ASSERT_FALSE(session.empty());

    RawConnection running(port_);
    running.send(post_text(session, create_note_call(31)));
    ASSERT_TRUE(hold_->wait_started(1));
    {
        RawConnection leaves(port_);
        leaves.send(post_text(session, create_note_call(32, "gone")));
        ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_waiting() == 1; }));
    }
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_waiting() == 0; }));
    // The place it left is free for the next.
    RawConnection stays(port_);
    stays.send(post_text(session, create_note_call(33, "kept")));
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_waiting() == 1; }));
    // Well past the connections' deadline for a request (time only goes on:
    // after this sleep it has passed).
    std::this_thread::sleep_for(500ms);

    hold_->release();
    EXPECT_EQ(running.read_reply().status, 200u);
    auto kept = stays.read_reply();
    EXPECT_EQ(kept.status, 200u);
    EXPECT_NE(kept.body.find("\"id\":33,\"result\""), std::string::npos) << kept.body;
    EXPECT_EQ(notes_titled(dir_.file("app.db"), "kept"), 1);
    EXPECT_EQ(notes_titled(dir_.file("app.db"), "gone"), 0);
    EXPECT_EQ(hold_->started(), 2);
}

std::string cancellation(int id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
           std::to_string(id) + R"(,"reason":"timed out"}})";
}

// Calls that have not started, in the session's line behind a running
// call: a cancellation, or the client's leaving, takes each out of line
// for good; the running call and the others go on.
TEST_F(TransportTest, ACallNotYetStartedNeverRunsOnceCancelledOrLeft) {
    srv::TransportOptions options;
    options.call_wait = std::chrono::minutes(10);
    hold_calls(options);
    serve(options, {}, true);
    std::string session = open_session(port_, kToken);
    ASSERT_FALSE(session.empty());

    RawConnection running(port_);
    running.send(post_text(session, create_note_call(41, "running")));
    ASSERT_TRUE(hold_->wait_started(1));
    struct Call {
        Call(int i, const char* t, bool c, unsigned port)
            : id(i), title(t), cancelled(c), conn(port) {}
        int id;
        const char* title;
        bool cancelled;
        RawConnection conn;
    };
    std::vector<std::unique_ptr<Call>> calls;
    for (auto [id, title, cancelled] : {std::tuple{42, "first-cancelled", true},
                                        {43, "first-left", false},
                                        {44, "later-cancelled", true},
                                        {45, "later-left", false},
                                        {46, "kept", false}}) {
        calls.push_back(std::make_unique<Call>(id, title, cancelled, port_));
        calls.back()->conn.send(post_text(session, create_note_call(id, title)));
        ASSERT_TRUE(
            test_support::wait_until([&] { return transport_->calls_waiting() == calls.size(); }));
    }

    // Answered at once, while the call they name still waits behind the
    // running one; a cancellation of the running call, or of no call, changes nothing.
    for (int id : {42, 44, 41, 99}) {
        auto accepted = post(cancellation(id), session);
        EXPECT_EQ(accepted.status, 202u) << id;
    }
    for (auto& call : calls) {
        if (!call->cancelled) continue;
        auto ended = call->conn.read_reply();
        EXPECT_EQ(ended.status, 200u) << call->title;
        EXPECT_EQ(ended.header("content-type"), "text/event-stream") << call->title;
        EXPECT_EQ(ended.body, "") << call->title;
    }
    calls[1].reset();  // first-left
    calls[3].reset();  // later-left
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_waiting() == 1; }));

    hold_->release();
    EXPECT_NE(running.read_reply().body.find("\"id\":41,\"result\""), std::string::npos);
    auto kept = calls[4]->conn.read_reply();
    EXPECT_NE(kept.body.find("\"id\":46,\"result\""), std::string::npos) << kept.body;
    EXPECT_TRUE(test_support::wait_until([&] { return transport_->calls_in_flight() == 0; }));
    EXPECT_EQ(transport_->calls_waiting(), 0u);
    for (const char* title : {"running", "kept"})
        EXPECT_EQ(notes_titled(dir_.file("app.db"), title), 1) << title;
    for (const char* title : {"first-cancelled", "first-left", "later-cancelled", "later-left"})
        EXPECT_EQ(notes_titled(dir_.file("app.db"), title), 0) << title;
    EXPECT_EQ(hold_->started(), 2);
    // The session's cancelled calls left nothing behind: it serves on.
    EXPECT_EQ(post(kPing, session).status, 200u);
}

TEST_F(TransportTest, ACallHeldByARunningCallIsAnsweredBusyAndNeverRuns) {
    srv::TransportOptions options;
    options.call_wait = 300ms;
    hold_calls(options);
    serve(options, {}, true);
    std::string session = open_session(port_, kToken);
    ASSERT_FALSE(session.empty());

    RawConnection running(port_);
    running.send(post_text(session, create_note_call(51, "running")));
    ASSERT_TRUE(hold_->wait_started(1));
    // Two behind it in the line.
    RawConnection next(port_), later(port_);
    next.send(post_text(session, create_note_call(52, "late")));
    later.send(post_text(session, create_note_call(53, "late")));
    for (auto [conn, id] : {std::pair{&next, 52}, {&later, 53}}) {
        auto busy = conn->read_reply();
        EXPECT_EQ(busy.status, 503u) << id;
        EXPECT_EQ(busy.header("retry-after"), "1") << id;
        EXPECT_NE(busy.body.find("服务器繁忙：前面的请求 0.3 秒没有进展，本请求未执行"),
                  std::string::npos)
            << busy.body;
        EXPECT_NE(busy.body.find("\"id\":" + std::to_string(id)), std::string::npos) << busy.body;
    }
    EXPECT_EQ(transport_->calls_waiting(), 0u);

    hold_->release();
    EXPECT_EQ(running.read_reply().status, 200u);
    EXPECT_TRUE(test_support::wait_until([&] { return transport_->calls_in_flight() == 0; }));
    EXPECT_EQ(notes_titled(dir_.file("app.db"), "late"), 0);
    EXPECT_EQ(hold_->started(), 1);
}

TEST_F(TransportTest, AStopLetsACallInFlightFinishAndAnswerAndOneNotStartedNeverStarts) {
    srv::TransportOptions options;
    options.call_wait = std::chrono::minutes(10);
    hold_calls(options);
    serve(options, {}, true);
    std::string session = open_session(port_, kToken);
    RawConnection call(port_);
    call.send(post_text(session, create_note_call(21, "running")));
    ASSERT_TRUE(hold_->wait_started(1));
    RawConnection behind(port_);
    behind.send(post_text(session, create_note_call(22, "behind")));
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_waiting() == 1; }));
    transport_->cancel();
    auto stopped = behind.read_reply();
    EXPECT_EQ(stopped.status, 503u);
    EXPECT_NE(stopped.body.find("server is stopping"), std::string::npos) << stopped.body;
    EXPECT_NE(stopped.body.find("\"id\":22"), std::string::npos) << stopped.body;
    hold_->release();
    auto done = call.read_reply();
    EXPECT_EQ(done.status, 200u);
    EXPECT_NE(done.body.find("\"id\":21"), std::string::npos) << done.body;
    EXPECT_EQ(done.header("connection"), "close");
    EXPECT_TRUE(transport_->wait_ended(kEventDeadline));
    EXPECT_EQ(notes_titled(dir_.file("app.db"), "running"), 1);
    EXPECT_EQ(notes_titled(dir_.file("app.db"), "behind"), 0);
}

// A newcomer that finds the table full as the server stops, registered
// only after the stop went over the ones being turned away: its head time
// (longer than the test waits) does not hold the stop.
TEST_F(TransportTest, ANewcomerTurnedAwayAsTheServerStopsDoesNotHoldTheStop) {
    srv::TransportOptions options;
    options.max_connections = 2;
    options.head_timeout = std::chrono::minutes(10);
    options.on_turned_away = [hold = hold_] { hold->enter(); };
    serve(options);
    std::string session = open_session(port_, kToken);
    ASSERT_FALSE(session.empty());
    // Both places held with the token: an event stream and a connection
    // kept open after its answer.
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->connection_count() == 0; }));
    EventStream stream(port_, kToken, session);
    bool ended = false;
    stream.next(ended);
    ASSERT_FALSE(ended);
    RawConnection kept(port_);
    kept.send(post_text(session, kPing));
    ASSERT_EQ(kept.read_reply().status, 200u);

    RawConnection newcomer(port_);
    ASSERT_TRUE(hold_->wait_started(1));
    transport_->cancel();
    hold_->release();
    EXPECT_TRUE(transport_->wait_ended(kEventDeadline));
    EXPECT_TRUE(newcomer.closed_within(kEventDeadline));
}

// Calls of sessions beyond the pool's threads wait for a thread: a
// cancellation or the client's leaving takes each out of the pool's line
// for good (a set-up's too), and the others run once a thread is free.
TEST_F(TransportTest, ACallWaitingForAThreadOfThePoolNeverRunsOnceCancelledOrLeft) {
    srv::TransportOptions options;
    options.call_wait = std::chrono::minutes(10);
    hold_calls(options);
    serve(options, {}, true);
    const std::size_t threads = srv::tool_pool_threads();
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < threads + 3; ++i) {
        sessions.push_back(open_session(port_, kToken));
        ASSERT_FALSE(sessions.back().empty());
    }
    // Every thread held by a call of its own session.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < threads; ++i) {
        held.push_back(std::make_unique<RawConnection>(port_));
        held.back()->send(
            post_text(sessions[i], create_note_call(static_cast<int>(100 + i), "held")));
    }
    ASSERT_TRUE(hold_->wait_started(static_cast<int>(threads)));

    RawConnection cancelled(port_), kept(port_);
    auto left = std::make_unique<RawConnection>(port_);
    cancelled.send(post_text(sessions[threads], create_note_call(61, "cancelled")));
    left->send(post_text(sessions[threads + 1], create_note_call(62, "left")));
    kept.send(post_text(sessions[threads + 2], create_note_call(63, "kept")));
    auto set_up_left = std::make_unique<RawConnection>(port_);
    set_up_left->send(post_text("", mcp_http_test::kInitialize));
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_waiting() == 4; }));

    EXPECT_EQ(post(cancellation(61), sessions[threads]).status, 202u);
    auto ended = cancelled.read_reply();
    EXPECT_EQ(ended.header("content-type"), "text/event-stream");
    EXPECT_EQ(ended.body, "");
    left.reset();
    set_up_left.reset();
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_waiting() == 1; }));

    hold_->release();
    auto done = kept.read_reply();
    EXPECT_NE(done.body.find("\"id\":63,\"result\""), std::string::npos) << done.body;
    for (auto& conn : held) EXPECT_EQ(conn->read_reply().status, 200u);
    EXPECT_TRUE(test_support::wait_until([&] { return transport_->calls_in_flight() == 0; }));
    EXPECT_EQ(transport_->calls_waiting(), 0u);
    EXPECT_EQ(notes_titled(dir_.file("app.db"), "kept"), 1);
    EXPECT_EQ(notes_titled(dir_.file("app.db"), "cancelled"), 0);
    EXPECT_EQ(notes_titled(dir_.file("app.db"), "left"), 0);
    EXPECT_EQ(hold_->started(), static_cast<int>(threads) + 1);
    EXPECT_EQ(transport_->session_count(), threads + 3);
}

// With every thread of the pool held, a call waiting for one and a new
// session's set-up are answered busy once nothing started or ended there
// for the wait, and never run.
TEST_F(TransportTest, ACallOrSetUpHeldByAFullPoolIsAnsweredBusyAndNeverRuns) {
    srv::TransportOptions options;
    options.call_wait = 300ms;
    hold_calls(options);
    serve(options, {}, true);
    const std::size_t threads = srv::tool_pool_threads();
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i <= threads; ++i) sessions.push_back(open_session(port_, kToken));
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < threads; ++i) {
        held.push_back(std::make_unique<RawConnection>(port_));
        held.back()->send(
            post_text(sessions[i], create_note_call(static_cast<int>(100 + i), "held")));
    }
    ASSERT_TRUE(hold_->wait_started(static_cast<int>(threads)));

    RawConnection call(port_), set_up(port_);
    call.send(post_text(sessions[threads], create_note_call(71, "late")));
    set_up.send(post_text("", mcp_http_test::kInitialize));
    for (auto [conn, id] : {std::pair{&call, 71}, {&set_up, 1}}) {
        auto busy = conn->read_reply();
        EXPECT_EQ(busy.status, 503u) << id;
        EXPECT_NE(busy.body.find("服务器繁忙：前面的请求 0.3 秒没有进展，本请求未执行"),
                  std::string::npos)
            << busy.body;
        EXPECT_NE(busy.body.find("\"id\":" + std::to_string(id)), std::string::npos) << busy.body;
    }
    hold_->release();
    for (auto& conn : held) EXPECT_EQ(conn->read_reply().status, 200u);
    EXPECT_TRUE(test_support::wait_until([&] { return transport_->calls_in_flight() == 0; }));
    EXPECT_EQ(notes_titled(dir_.file("app.db"), "late"), 0);
    EXPECT_EQ(hold_->started(), static_cast<int>(threads));
    EXPECT_EQ(transport_->session_count(), threads + 1);
}

// Lines that move are waited out, however much longer than the wait they
// are: the calls of one session one after another, and the calls of twice
// as many sessions as the pool has threads.
TEST_F(TransportTest, ALineThatMovesIsWaitedOutWhateverItsLength) {
    srv::TransportOptions options;
    options.call_wait = 1000ms;
    // Each call takes well under the wait: the line moves.
    options.on_call_start = [](const nlohmann::json&) { std::this_thread::sleep_for(250ms); };
    serve(options);
    const std::size_t threads = srv::tool_pool_threads();
    struct Case {
        std::size_t sessions, calls_each;
    };
    // 12 calls of 250 ms in one line; 8 rounds of the pool's threads.
    for (Case c : {Case{1, 12}, Case{2 * threads, 4}}) {
        std::vector<std::string> sessions;
        for (std::size_t i = 0; i < c.sessions; ++i)
            sessions.push_back(open_session(port_, kToken));
        std::vector<std::unique_ptr<RawConnection>> calls;
        for (std::size_t k = 0; k < c.calls_each; ++k)
            for (const auto& session : sessions) {
                calls.push_back(std::make_unique<RawConnection>(port_));
                calls.back()->send(post_text(
                    session,
                    R"({"jsonrpc":"2.0","id":)" + std::to_string(calls.size()) +
                        R"(,"method":"tools/call","params":{"name":"ping","arguments":{}}})"));
            }
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto reply = calls[i]->read_reply();
            EXPECT_EQ(reply.status, 200u)
                << c.sessions << " sessions, call " << i + 1 << ": " << reply.body;
        }
        for (const auto& session : sessions)
            mcp_http_test::request(port_, mcp_http_test::http::verb::delete_, "/mcp",
                                   mcp_http_test::mcp_headers(kToken, session));
    }
}

// A client that sent a next request early on the connection of a waiting
// call and then closed it gives up both: neither ever runs.
TEST_F(TransportTest, ARequestSentEarlyOnAConnectionItsClientClosedNeverRuns) {
    srv::TransportOptions options;
    options.call_wait = std::chrono::minutes(10);
    options.deadline_tick = 20ms;
    hold_calls(options);
    serve(options, {}, true);
    std::string session = open_session(port_, kToken);
    RawConnection running(port_);
    running.send(post_text(session, create_note_call(81, "running")));
    ASSERT_TRUE(hold_->wait_started(1));
    {
        RawConnection early(port_);
        early.send(post_text(session, create_note_call(82, "early")) +
                   post_text(session, create_note_call(83, "early")));
        ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_waiting() == 1; }));
    }
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_waiting() == 0; }));
    hold_->release();
    EXPECT_EQ(running.read_reply().status, 200u);
    EXPECT_TRUE(test_support::wait_until([&] { return transport_->calls_in_flight() == 0; }));
    EXPECT_EQ(notes_titled(dir_.file("app.db"), "early"), 0);
    EXPECT_EQ(transport_->calls_started(), 1u);
}

}  // namespace
