// The Streamable HTTP transport on its own, with short limits: event stream
// keep-alives, the session cap and idle expiry, and the answers to requests
// that break the transport's rules. A limit that a test's own requests have
// to stay within is one a loaded machine cannot reach.
#include "services/mcp_http/transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "database/mod.h"
#include "transport_fixture.h"

namespace {

namespace srv = velmora::services::mcp_http;
using mcp_http_test::EventStream;
using mcp_http_test::Headers;
using mcp_http_test::kInitialize;
using mcp_http_test::kInitialized;
using mcp_http_test::kToken;
using mcp_http_test::mcp_headers;
using mcp_http_test::open_session;
using mcp_http_test::request;
using mcp_http_test::TransportTest;
using verb = mcp_http_test::http::verb;

TEST_F(TransportTest, EventStreamsCarryTheRetryDelayThenKeepAliveComments) {
    srv::TransportOptions options;
    options.keep_alive = std::chrono::milliseconds(50);
    serve(options);
    std::string session = open_session(port_, kToken);
    ASSERT_FALSE(session.empty());
    EventStream stream(port_, kToken, session);
    bool ended = false;
    std::string head = stream.next(ended);
    EXPECT_NE(head.find("mcp-session-id: " + session + "\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\nretry: 3000\n\n")) << head;
    EXPECT_EQ(stream.next(ended), ": keep-alive\n\n");
    EXPECT_EQ(stream.next(ended), ": keep-alive\n\n");
    EXPECT_FALSE(ended);

    // One stream per session.
    auto second = request(port_, verb::get, "/mcp",
                          {{"Host", "127.0.0.1"},
                           {"Authorization", "Bearer " + kToken},
                           {"Accept", "text/event-stream"},
                           {"Mcp-Session-Id", session}});
    EXPECT_EQ(second.status, 409u);
    // Ending the session ends its stream.
    EXPECT_EQ(request(port_, verb::delete_, "/mcp", mcp_headers(kToken, session)).status, 200u);
    std::string rest;
    do rest = stream.next(ended);
    while (!ended);
    EXPECT_TRUE(ended);
}

std::string call_text(const std::string& session, int id) {
    return mcp_http_test::post_text(
        session, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":"ping","arguments":{}}})");
}

// With the table full, a session whose client is still there keeps its
// place: one holding its event stream, one with a recent request, and a new
// one that has not opened its stream yet. A newcomer then gets 503; once a
// client lets its stream go, its session makes way, and its next request
// finds no session.
TEST_F(TransportTest, AFullSessionTableMakesWayOnlyForASessionItsClientLeft) {
    srv::TransportOptions options;
    options.max_sessions = 2;
    options.keep_alive = std::chrono::milliseconds(50);
    serve(options);
    std::string streamed = open_session(port_, kToken);
    EventStream stream(port_, kToken, streamed);
    bool ended = false;
    stream.next(ended);
    std::string fresh = open_session(port_, kToken);
    ASSERT_FALSE(streamed.empty() || fresh.empty());

    auto refused = post(kInitialize);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_NE(refused.body.find("服务器繁忙：会话数已达上限（2），每个会话都还在使用中"),
              std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body.find("\"id\":1"), std::string::npos) << refused.body;
    EXPECT_TRUE(refused.header("mcp-session-id").empty());
    EXPECT_EQ(post(kInitialized, streamed).status, 202u);
    EXPECT_EQ(post(kInitialized, fresh).status, 202u);

    // The new session's client opens its stream and leaves.
    {
        EventStream left(port_, kToken, fresh);
        left.next(ended);
        ASSERT_TRUE(test_support::wait_until([&] { return transport_->streams_open() == 2; }));
    }
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->streams_open() == 1; }));
    std::string newcomer = open_session(port_, kToken);
    ASSERT_FALSE(newcomer.empty());
    EXPECT_EQ(post(kInitialized, fresh).status, 404u);
    EXPECT_EQ(post(kInitialized, streamed).status, 202u);
    EXPECT_EQ(stream.next(ended), ": keep-alive\n\n");
    EXPECT_FALSE(ended);
}

// A session with a call in its line or running never makes way, in use or
// not; once idle, one not in use does.
TEST_F(TransportTest, ASessionWithWorkNeverMakesWay) {
    srv::TransportOptions options;
    options.max_sessions = 1;
    options.session_in_use =
        std::chrono::milliseconds(0);  // every session without a stream is idle
    hold_calls(options);
    serve(options);
    std::string busy = open_session(port_, kToken);
    ASSERT_FALSE(busy.empty());
    mcp_http_test::RawConnection held(port_);
    held.send(call_text(busy, 8));
    ASSERT_TRUE(hold_->wait_started(1));
    EXPECT_EQ(post(kInitialize).status, 503u);
    hold_->release();
    EXPECT_EQ(held.read_reply().status, 200u);
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->calls_in_flight() == 0; }));
    EXPECT_FALSE(open_session(port_, kToken).empty());
    EXPECT_EQ(post(kInitialized, busy).status, 404u);
}

TEST_F(TransportTest, IdleSessionsEndAndOnesHoldingAnEventStreamStay) {
    srv::TransportOptions options;
    // Long enough that no session goes idle before the test has opened its
    // stream, however loaded the machine.
    options.session_idle = std::chrono::seconds(1);
    options.sweep_interval = std::chrono::milliseconds(50);
    serve(options);
    std::string streamed = open_session(port_, kToken);
    EventStream stream(port_, kToken, streamed);
    bool ended = false;
    stream.next(ended);
    ASSERT_FALSE(ended);
    std::string idle = open_session(port_, kToken);
    ASSERT_FALSE(idle.empty());

    // The idle session ends; the one holding its event stream stays.
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->session_count() == 1; }));
    EXPECT_EQ(post(kInitialized, idle).status, 404u);
    EXPECT_EQ(post(kInitialized, streamed).status, 202u);
}

TEST_F(TransportTest, RequestsThatBreakTheTransportRules) {
    srv::TransportOptions options;
    options.max_body_bytes = 2048;
    serve(options);
    std::string session = open_session(port_, kToken);
    ASSERT_FALSE(session.empty());
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

    auto answered = post(ping, session);
    EXPECT_EQ(answered.status, 200u);
    EXPECT_EQ(answered.header("content-type"), "application/json");
    EXPECT_EQ(answered.body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
    auto notified = post(kInitialized, session);
    EXPECT_EQ(notified.status, 202u);
    EXPECT_EQ(notified.body, "");

    struct Case {
        const char* what;
        mcp_http_test::Reply reply;
        unsigned status;
        const char* text;
    } cases[] = {
        {"no session", post(ping), 400, "Mcp-Session-Id header is required"},
        {"unknown session", post(ping, "nope"), 404, "Session not found"},
        {"old revision", post(ping, session, {{"MCP-Protocol-Version", "2024-10-07"}}), 400,
         "Unsupported protocol version"},
        {"json only", post(ping, session, {{"Accept", "application/json"}}), 406, "Not Acceptable"},
        {"form body", post(ping, session, {{"Content-Type", "text/plain"}}), 415,
         "Unsupported Media Type"},
        {"broken json", post("{\"jsonrpc\":", session), 400, "Parse error"},
        {"batch", post("[" + ping + "]", session), 400, "batch requests are not supported"},
        {"too deep", post(std::string(300, '[') + std::string(300, ']'), session), 400,
         "Parse error"},
        {"too large", post(std::string(4096, ' ') + ping, session), 413, "Payload Too Large"},
        {"initialize again", post(kInitialize, session), 400, "Server already initialized"},
        {"other method", request(port_, verb::put, "/mcp", mcp_headers(kToken, session), ping), 405,
         "Method not allowed"},
        {"bytes after a NUL", post(ping + std::string(1, '\0') + "junk", session), 400,
         "Parse error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
        EXPECT_NE(c.reply.body.find(c.text), std::string::npos) << c.what << ": " << c.reply.body;
    }
    EXPECT_EQ(cases[10].reply.header("allow"), "GET, POST, DELETE");
    for (const char* later : {"2025-03-26", "2025-06-18", "2025-11-25", "2031-01-01"})
        EXPECT_EQ(post(ping, session, {{"MCP-Protocol-Version", later}}).status, 200u) << later;
    EXPECT_EQ(transport_->session_count(), 1u);
}

TEST_F(TransportTest, AFailedSessionFactoryCreatesNoSession) {
    serve({}, dir_.file("missing.db"));
    auto refused = post(kInitialize);
    EXPECT_EQ(refused.status, 500u);
    EXPECT_NE(refused.body.find("创建 MCP 会话失败: 打开 SQLite 失败: "), std::string::npos)
        << refused.body;
    EXPECT_TRUE(refused.header("mcp-session-id").empty());
    EXPECT_EQ(transport_->session_count(), 0u);
}

TEST_F(TransportTest, CancelClosesTheListenerBeforeItReturns) {
    serve({});
    std::string session = open_session(port_, kToken);
    EventStream stream(port_, kToken, session);
    bool ended = false;
    stream.next(ended);
    transport_->cancel();
    mcp_http_test::asio::io_context io;
    mcp_http_test::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(
        {mcp_http_test::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)},
        ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
    EXPECT_TRUE(transport_->wait_ended(test_support::kEventDeadline));
    stream.next(ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(transport_->session_count(), 0u);
}

// The inodes of the TCP sockets on `port` on this side: the listener and
// the connections it accepted.
std::set<std::string> server_sockets(unsigned port) {
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port)
            inodes.insert("socket:[" + inode + "]");
    }
    return inodes;
}

// What the descriptors of process `pid` refer to.
std::set<std::string> descriptors_of(pid_t pid) {
    std::set<std::string> out;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec) out.insert(target.string());
    }
    return out;
}

TEST_F(TransportTest, NoChildInheritsTheListenerOrAConnection) {
    serve({});
    mcp_http_test::RawConnection client(port_);
    ASSERT_TRUE(test_support::wait_until([&] { return transport_->connection_count() == 1; }));
    auto sockets = server_sockets(port_);
    ASSERT_GE(sockets.size(), 2u);  // the listener and the accepted connection

    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    auto inherited = descriptors_of(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (const auto& socket : sockets) EXPECT_EQ(inherited.count(socket), 0u) << socket;
}

}  // namespace
