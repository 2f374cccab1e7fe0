// The MCP HTTP server and its commands through the dispatcher, on a real
// database file and a real listener on 127.0.0.1.
#include "services/mcp_http/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "database/app_config.h"
#include "http_client.h"
#include "services/mcp_http/settings.h"
#include "services/mcp_http_autostart.h"
#include "state_fixture.h"
#include "vl_core/tool_connection.h"

namespace {

namespace http_srv = velmora::services::mcp_http;
using mcp_http_test::EventStream;
using mcp_http_test::mcp_headers;
using mcp_http_test::open_session;
using mcp_http_test::request;
using verb = mcp_http_test::http::verb;

// Two routes to the same settings: `set` and `stored` touch the raw app_config rows, while `ok`
// and `error` go through the dispatcher. Comparing them shows what was persisted against what a
// command reports.
class McpHttpServerTest : public test_support::StateCommandTest {
  protected:
    void TearDown() override { http_srv::stop(*state_); }

    // A failed ASSERT here leaves just this helper; the calling test carries on.
    void set(const std::string& key, const std::string& value) {
        ASSERT_TRUE(velmora::database::app_config::set_value(*state_->db, key, value));
    }
    std::string stored(const std::string& key) {
        auto v = velmora::database::app_config::get_value(*state_->db, key);
        return v && *v ? **v : "<none>";
    }
    static unsigned port_of(const nlohmann::ordered_json& status) {
        std::string addr = status["addr"].get<std::string>();
        return static_cast<unsigned>(std::stoul(addr.substr(addr.rfind(':') + 1)));
    }
    // Port 0 by default, so tests don't depend on a fixed port being free.
    nlohmann::ordered_json start(unsigned port = 0, bool writable = false) {
        return ok("start_mcp_http", {{"port", port}, {"writable", writable}, {"bindLan", false}});
    }
    // The command returns the token in plain text, whereas `stored("mcp_http_token")` shows the
    // row as written.
    std::string token() { return ok("get_mcp_http_config")["token"].get<std::string>(); }
    // Sends an initialize request, so the result depends on the token: 200 when it is accepted,
    // 401 when it is refused.
    unsigned gate_status(unsigned port, const std::string& token) {
        return request(port, verb::post, "/mcp", mcp_headers(token), mcp_http_test::kInitialize)
            .status;
    }
};

TEST_F(McpHttpServerTest, FreshConfigAndPortSettings) {
    // Comparing the dumped text also pins the key order and the JSON types, which a field-by-field
    // check would miss.
    EXPECT_EQ(ok("get_mcp_http_config").dump(),
              R"({"enabled":false,"port":8765,"token":"","writable":false,"bindLan":false})");
    // A usable port is a decimal number from 0 to 65535, with an optional plus sign. Other text
    // falls back to 8765, including 70000, which doesn't fit in 16 bits, and " 80" with its
    // leading space. "0" is a real value, not a missing one.
    const std::pair<const char*, unsigned> ports[] = {
        {"abc", 8765}, {"70000", 8765}, {"", 8765},   {"+8080", 8080},
        {"0", 0},      {" 80", 8765},   {"-1", 8765}, {"65535", 65535}};
    for (auto [text, port] : ports) {
        set("mcp_http_port", text);
        EXPECT_EQ(ok("get_mcp_http_config")["port"], port) << text;
    }
    set("mcp_http_enabled", "true");
    set("mcp_http_writable", "1");
    set("mcp_http_bind_lan", "yes");
    // Of the three texts just stored, "1" is the one that reads as true; "true" and "yes" both
    // read as false.
    auto config = ok("get_mcp_http_config");
    EXPECT_EQ(config["enabled"], false);
    EXPECT_EQ(config["writable"], true);
    EXPECT_EQ(config["bindLan"], false);
}

TEST_F(McpHttpServerTest, StartMakesASealedTokenAndStopStoresDisabled) {
    auto status = start();
    EXPECT_EQ(status["running"], true);
    unsigned port = port_of(status);
    EXPECT_NE(port, 0u);  // port 0 lets the system choose; the status shows the bound port
    EXPECT_EQ(status["addr"], fmt::format("127.0.0.1:{}", port));
    EXPECT_EQ(status["endpoint"], fmt::format("http://127.0.0.1:{}/mcp", port));
    std::string t = token();
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    // `rfind(prefix, 0) == 0` is a starts-with test. Together with the next check it shows that
    // the row holds a sealed form and not the plain token.
    EXPECT_EQ(stored("mcp_http_token").rfind("enc:v1:", 0), 0u);
    EXPECT_EQ(stored("mcp_http_token").find(t), std::string::npos);
    EXPECT_EQ(stored("mcp_http_enabled"), "1");
    // The requested port is stored, not the bound one, so a later start from the settings lets the
    // system choose again.
    EXPECT_EQ(stored("mcp_http_port"), "0");
    EXPECT_EQ(ok("get_mcp_http_status"), status);
    EXPECT_EQ(gate_status(port, t), 200u);

    EXPECT_EQ(ok("stop_mcp_http").dump(), R"({"running":false,"addr":null,"endpoint":null})");
    EXPECT_EQ(stored("mcp_http_enabled"), "0");
    // Stopping again still stores "0".
    set("mcp_http_enabled", "1");
    // No server is running at this point; the row alone was changed, so the "0" below must come
    // from the command itself.
    EXPECT_EQ(ok("stop_mcp_http")["running"], false);
    EXPECT_EQ(stored("mcp_http_enabled"), "0");
    // A second start keeps the token.
    start();
    EXPECT_EQ(token(), t);
}

TEST_F(McpHttpServerTest, StoredTokensAreUsedAsStoredOrReplacedWhenUnusable) {
    // Leading and trailing spaces belong to the token and must survive storing, starting and
    // pausing untrimmed.
    ASSERT_TRUE(http_srv::store_token(*state_->db, "  spaced token "));
    start();
    EXPECT_EQ(token(), "  spaced token ");
    // Pausing stops the server and hands back the configuration it was running with, which is what
    // a later resume needs.
    auto kept = http_srv::pause_for_db_swap(*state_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token, "  spaced token ");

    // Sealed with another machine's key: no token, so a new one is made.
    set("mcp_http_token", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    // A token that can't be unsealed reads as empty instead of making the command fail.
    EXPECT_EQ(token(), "");
    start();
    EXPECT_EQ(token().size(), 64u);
}

TEST_F(McpHttpServerTest, ArgumentsAndEmptyTokens) {
    EXPECT_EQ(error("start_mcp_http", {{"port", 70000}, {"writable", false}, {"bindLan", false}}),
              "invalid args `port` for command `start_mcp_http`: invalid value: integer `70000`, "
              "expected u16");
    EXPECT_EQ(error("start_mcp_http", {{"port", 1}, {"writable", false}}),
              "invalid args `bindLan` for command `start_mcp_http`: command start_mcp_http missing "
              "required key bindLan");
    // Both calls were rejected while their arguments were being read, before any setting was
    // written.
    EXPECT_EQ(stored("mcp_http_enabled"), "<none>");

    auto running = start();
    // Calls `start` directly, because the command would supply a token of its own. Space and tab
    // make a non-empty string that still counts as no token, unlike "  spaced token " above.
    http_srv::McpHttpConfig blank{dir_.file("app.db"), " \t ", 0, false, false};
    auto refused = http_srv::start(blank, *state_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "参数无效: 未设置访问 Token，拒绝启动（没有 Token 等于把Velmora对整个网络敞开）");
    // The refusal has to come before the running server is stopped: the status, port included, is
    // unchanged.
    EXPECT_EQ(ok("get_mcp_http_status"), running);

    // Starting on the running server's own port: it is stopped first, so
    // the port is free again.
    unsigned port = port_of(running);
    EXPECT_EQ(
        port_of(ok("start_mcp_http", {{"port", port}, {"writable", true}, {"bindLan", false}})),
        port);
}

TEST_F(McpHttpServerTest, BindFailureNamesThePort) {
    // This acceptor holds a system-chosen port until the end of the test. It is declared after
    // `io` so that it is destroyed first.
    mcp_http_test::asio::io_context io;
    mcp_http_test::tcp::acceptor other(io, {mcp_http_test::asio::ip::make_address("127.0.0.1"), 0});
    unsigned port = other.local_endpoint().port();
    auto e = error("start_mcp_http", {{"port", port}, {"writable", true}, {"bindLan", false}});
    // Only the start of the message is compared, since the rest is the error text of the failed
    // bind.
    EXPECT_EQ(e.rfind(fmt::format("端口 {} 监听失败（可能已被占用）: ", port), 0), 0u) << e;
    // Settings are written before the bind is tried, so a failed start still leaves the server
    // enabled for the next autostart.
    EXPECT_EQ(stored("mcp_http_enabled"), "1");
    EXPECT_EQ(stored("mcp_http_writable"), "1");
    EXPECT_EQ(ok("get_mcp_http_status")["running"], false);
}

TEST_F(McpHttpServerTest, StopThenStartOnOnePortNeverFails) {
    unsigned port = port_of(start());
    std::string t = token();
    std::string session = open_session(port, t);
    ASSERT_FALSE(session.empty());
    EventStream held(port, t, session);  // an open stream must not keep the port
    // Each start binds the number that was released a moment earlier, so stop must not return
    // until the listener is closed. Many rounds are needed to catch a close that is merely late.
    for (int i = 0; i < 200; ++i) {
        ok("stop_mcp_http");
        auto status =
            ok("start_mcp_http", {{"port", port}, {"writable", i % 2 == 0}, {"bindLan", false}});
        ASSERT_EQ(status["running"], true) << i;
        ASSERT_EQ(port_of(status), port) << i;
    }
    EXPECT_EQ(gate_status(port, t), 200u);
}

TEST_F(McpHttpServerTest, RegeneratedTokenRevokesTheOldOneAtOnce) {
    unsigned port = port_of(start());
    std::string old_token = token();
    EXPECT_EQ(gate_status(port, old_token), 200u);
    auto fresh = ok("regenerate_mcp_http_token").get<std::string>();
    EXPECT_NE(fresh, old_token);
    EXPECT_EQ(fresh.size(), 64u);
    EXPECT_EQ(token(), fresh);
    auto refused =
        request(port, verb::post, "/mcp", mcp_headers(old_token), mcp_http_test::kInitialize);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_NE(refused.body.find("invalid_token"), std::string::npos);
    EXPECT_EQ(gate_status(port, fresh), 200u);

    // A database swap writes back the token the server holds now: the new one.
    auto kept = http_srv::pause_for_db_swap(*state_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token, fresh);
    set("mcp_http_token", "restored-old-token");
    // The row set above plays the part of a swapped-in database with its own token; resuming
    // overwrites it with the kept one.
    http_srv::resume_after_db_swap(kept, *state_);
    EXPECT_EQ(token(), fresh);
    // The port is read again because the kept configuration asks for port 0, so the resumed server
    // may be bound elsewhere.
    port = port_of(ok("get_mcp_http_status"));
    EXPECT_EQ(gate_status(port, fresh), 200u);
    EXPECT_EQ(gate_status(port, old_token), 401u);
}

TEST_F(McpHttpServerTest, PauseEndsAnOpenStreamAndReleasesSessionsResumeWritesBack) {
    EXPECT_FALSE(http_srv::pause_for_db_swap(*state_));  // nothing running
    http_srv::resume_after_db_swap(std::nullopt, *state_);
    EXPECT_EQ(ok("get_mcp_http_status")["running"], false);

    unsigned port = port_of(start(0, true));
    std::string t = token();
    std::string a = open_session(port, t);
    std::string b = open_session(port, t);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Each open session holds one connection, which is why two sessions count as two here and one
    // after the delete below.
    EXPECT_EQ(http_srv::open_session_connections(*state_), 2u);

    // Ending a session closes its connection.
    auto deleted = request(port, verb::delete_, "/mcp", mcp_headers(t, b));
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_EQ(http_srv::open_session_connections(*state_), 1u);
    // The session id is forgotten once deleted, so a repeat gets 404 although the token is still
    // valid.
    EXPECT_EQ(request(port, verb::delete_, "/mcp", mcp_headers(t, b)).status, 404u);

    EventStream stream(port, t, a);
    bool ended = false;
    std::string head = stream.next(ended);
    ASSERT_FALSE(ended) << head;
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    // The `retry` field sets the client's reconnect delay in milliseconds, here 3 seconds, and the
    // blank line ends the event.
    EXPECT_NE(head.find("retry: 3000\n\n"), std::string::npos) << head;

    set("mcp_http_port", "1");
    set("mcp_http_writable", "0");
    test_support::LogCapture logs;
    // The rows were just changed to "1" and "0", yet the kept values must be those the server was
    // started with: port 0 and writable.
    auto kept = http_srv::pause_for_db_swap(*state_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->port, 0);
    EXPECT_TRUE(kept->writable);
    EXPECT_TRUE(
        logs.contains(fmt::format("[mcp-http] 暂停服务 127.0.0.1:{}（替换数据库期间）", port)));
    // The open stream has to end in the ordinary shutdown, without the message about forcing it.
    EXPECT_FALSE(logs.contains("强制结束"));
    EXPECT_TRUE(logs.contains("[mcp-http] 服务已停止"));
    stream.next(ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(http_srv::open_session_connections(*state_), 0u);
    EXPECT_EQ(ok("get_mcp_http_status")["running"], false);

    // Puts the bound port in place of the requested 0, so the server returns at the same address
    // and the requests below can keep using `port`.
    kept->port = static_cast<std::uint16_t>(port);
    http_srv::resume_after_db_swap(kept, *state_);
    EXPECT_EQ(stored("mcp_http_port"), std::to_string(port));
    EXPECT_EQ(stored("mcp_http_writable"), "1");
    EXPECT_EQ(stored("mcp_http_enabled"), "1");
    EXPECT_EQ(port_of(ok("get_mcp_http_status")), port);
    // The old session is gone: the client has to initialize again.
    EXPECT_EQ(
        request(port, verb::post, "/mcp", mcp_headers(t, a), mcp_http_test::kInitialized).status,
        404u);
    EXPECT_FALSE(open_session(port, t).empty());
}

TEST_F(McpHttpServerTest, AutostartFollowsTheSettings) {
    {
        test_support::LogCapture logs;
        set("mcp_http_enabled", "true");
        // "true" is not "1", so the server counts as disabled and autostart returns without
        // logging a line.
        velmora::autostart_mcp_http(invoker_.states());
        EXPECT_TRUE(logs.lines().empty());
        set("mcp_http_enabled", "1");
        set("mcp_http_token", "   ");
        // Unlike the start command, autostart doesn't make a token when none is usable; it logs
        // that and skips the start.
        velmora::autostart_mcp_http(invoker_.states());
        EXPECT_TRUE(logs.contains("[mcp-http] 已启用但没有 Token，跳过自动启动"));
        EXPECT_EQ(logs.lines().at(0).target, "velmora_lib");
        logs.clear();
        set("mcp_http_token", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        velmora::autostart_mcp_http(invoker_.states());
        EXPECT_TRUE(logs.contains("[mcp-http] 已启用但没有 Token，跳过自动启动"));
    }
    EXPECT_EQ(ok("get_mcp_http_status")["running"], false);

    ASSERT_TRUE(http_srv::store_token(*state_->db, "tok"));
    set("mcp_http_port", "+0");
    // "+0" parses to 0, so the system chooses the port.
    velmora::autostart_mcp_http(invoker_.states());
    auto status = ok("get_mcp_http_status");
    ASSERT_EQ(status["running"], true);
    EXPECT_EQ(gate_status(port_of(status), "tok"), 200u);

    // A port in use: logged, no retry.
    http_srv::stop(*state_);
    mcp_http_test::asio::io_context io;
    mcp_http_test::tcp::acceptor other(io, {mcp_http_test::asio::ip::make_address("127.0.0.1"), 0});
    set("mcp_http_port", std::to_string(other.local_endpoint().port()));
    test_support::LogCapture logs;
    velmora::autostart_mcp_http(invoker_.states());
    EXPECT_TRUE(logs.contains("[mcp-http] 自动启动失败: 端口 "));
    EXPECT_EQ(ok("get_mcp_http_status")["running"], false);
}

TEST_F(McpHttpServerTest, OverlappingStartsLeaveNoServerWithoutARecord) {
    ASSERT_TRUE(http_srv::store_token(*state_->db, "tok"));
    // Guards `ports` alone. The starts themselves overlap on the shared state, so keeping one
    // server at a time is up to `start`.
    std::mutex mutex;
    std::vector<unsigned> ports;
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                http_srv::McpHttpConfig config{dir_.file("app.db"), "tok", 0, false, false};
                // Forty starts in all, 4 threads with 10 each, and each must succeed even while
                // another thread is replacing the server.
                auto status = http_srv::start(config, *state_);
                ASSERT_TRUE(status) << status.error().display();
                // The port comes from this start's own result; asking for the current status could
                // return a server that another thread has started since.
                std::string addr = *status->addr;
                std::lock_guard lock(mutex);
                ports.push_back(
                    static_cast<unsigned>(std::stoul(addr.substr(addr.rfind(':') + 1))));
            }
        });
    }
    // After the joins no thread writes to `ports`, so it is read below without the lock.
    for (auto& t : starters) t.join();
    ok("stop_mcp_http");
    // Every listener that was started has been closed.
    for (unsigned port : ports) {
        mcp_http_test::asio::io_context io;
        mcp_http_test::tcp::socket probe(io);
        boost::system::error_code ec;
        // A listener that was replaced but never closed would accept this connection and leave
        // `ec` clear.
        probe.connect(
            {mcp_http_test::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
            ec);
        EXPECT_EQ(ec, boost::asio::error::connection_refused) << port;
    }
}

// Breaks the listening socket on `port` underneath the server, the way a
// failing network stack would: its next accept fails for good.
bool break_listener(unsigned port) {
    // Linux lists the process's own open descriptors here, and the server's socket is among them
    // because it runs in the test process.
    DIR* dir = ::opendir("/proc/self/fd");
    bool broken = false;
    while (auto* entry = ::readdir(dir)) {
        // "." and ".." become 0 through `atoi`; the listening check below drops that descriptor
        // like any other that isn't a listening socket.
        int fd = std::atoi(entry->d_name);
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_in addr{};
        socklen_t addr_len = sizeof addr;
        // `getsockopt` fails on descriptors that aren't sockets, so files and pipes are skipped
        // here along with connected sockets.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
            addr.sin_family != AF_INET || ntohs(addr.sin_port) != port)
            continue;
        // Shutting down instead of closing keeps the descriptor number with the server, so it
        // can't be reused by another open or closed twice.
        broken = ::shutdown(fd, SHUT_RDWR) == 0;
    }
    ::closedir(dir);
    return broken;
}

TEST_F(McpHttpServerTest, AServerThatEndsByItselfLeavesTheSlot) {
    unsigned port = port_of(start());
    test_support::LogCapture logs;
    ASSERT_TRUE(break_listener(port));
    ASSERT_TRUE(
        test_support::wait_until([&] { return logs.contains("[mcp-http] 服务异常退出: "); }));
    // The log line doesn't prove that the slot is already empty, so the status is polled too.
    EXPECT_TRUE(test_support::wait_until([&] { return !ok("get_mcp_http_status")["running"]; }));
    // Nothing is left to stop, and a new start works.
    ok("stop_mcp_http");
    // The stop message is missing because the command found no server in the slot.
    EXPECT_FALSE(logs.contains("[mcp-http] 停止服务"));
    EXPECT_EQ(
        ok("start_mcp_http", {{"port", 0}, {"writable", false}, {"bindLan", false}})["running"],
        true);
}

TEST(ReopenInternalConnection, ReplacesTheReleasedConnectionOrLeavesIt) {
    test_support::TempDir dir;
    auto db = velmora::database::DbHandle::open(dir.file("app.db"));
    ASSERT_TRUE(db);
    velmora::state::reopen_internal_mcp_connection(std::nullopt, dir.file("app.db"));  // no-op
    auto shared = vl_core::open_shared_connection(dir.file("app.db"), true);
    ASSERT_TRUE(shared);
    ASSERT_TRUE(vl_core::release_connection(*shared));
    test_support::LogCapture logs;
    // With no file at this path, reopening must fail and be logged, not create an empty database.
    velmora::state::reopen_internal_mcp_connection(*shared, dir.file("missing.db"));
    EXPECT_TRUE(logs.contains(
        "[mcp-internal] 重开数据库连接失败，AI 工具需重启应用后恢复: 打开 SQLite 失败"));
    EXPECT_EQ(logs.lines().at(0).level, vl_core::log::Level::Error);
    // SQLite gives an empty name for a connection without a file, so the released connection is
    // still in place and can be locked after the failure.
    EXPECT_STREQ(sqlite3_db_filename((**(*shared)->lock()).raw(), "main"), "");
    // The new connection goes inside the same shared object, so code already holding that object
    // sees it without being handed another one.
    velmora::state::reopen_internal_mcp_connection(*shared, dir.file("app.db"));
    EXPECT_STRNE(sqlite3_db_filename((**(*shared)->lock()).raw(), "main"), "");
}

}  // namespace
