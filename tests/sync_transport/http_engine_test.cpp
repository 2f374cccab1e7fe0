// The HTTP engine against the scripted fault server on 127.0.0.1: every
// method, answers that are not 2xx, cut bodies, stalls, the body cap, many
// transfers in flight on the runtime's two threads, and the proxy rule on
// the wire.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>

#include "fault_peer.h"
#include "proxy_env.h"
#include "services/http/client.h"
#include "services/sync_v1/runtime.h"

namespace sync_transport_test {

using test_support::FaultPeer;
namespace {

namespace asio = boost::asio;
namespace http = velmora::services::http;
using nlohmann::json;
using velmora::services::sync_v1::runtime;

// The static req() reads `peer_`, so the server is shared by the tests of the fixture, while gtest
// builds a new fixture object, and with it a new client, for each test.
class HttpEngine : public test_support::FaultPeerTest {
  protected:
    static http::HttpRequest req(std::string method, std::string path, std::string body = {}) {
        http::HttpRequest r;
        r.method = std::move(method);
        r.url = peer_->url(path);
        r.body = std::move(body);
        return r;
    }

    http::HttpClient client_;
};

TEST_F(HttpEngine, EveryMethodReachesTheServerAsSent) {
    ASSERT_EQ(client_.block(req("MKCOL", "/dav/"))->status, 201);
    // The length is given because the bytes start with NUL: three raw bytes, a space and "binary"
    // make 10. Without it the string would end up empty.
    const std::string bytes("\x00\x01\xff binary", 10);
    ASSERT_EQ(client_.block(req("PUT", "/dav/a.bin", bytes))->status, 201);
    auto empty = client_.block(req("PUT", "/dav/empty", ""));
    ASSERT_EQ(empty->status, 201);
    // An empty string, not nullopt: the file exists and holds no bytes.
    EXPECT_EQ(peer_->file("/dav/empty"), "");

    auto got = client_.block(req("GET", "/dav/a.bin"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, bytes);
    EXPECT_EQ(got->header("CONTENT-TYPE"), "application/octet-stream");

    auto head = client_.block(req("HEAD", "/dav/a.bin"));
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    // An answer to HEAD has no body even if it declares a length, so the engine must not wait for
    // one.
    EXPECT_EQ(head->body, "");

    auto move = req("MOVE", "/dav/a.bin");
    move.headers = {{"Destination", peer_->url("/dav/b.bin")}, {"Overwrite", "T"}};
    EXPECT_EQ(client_.block(move)->status, 201);

    auto find = req("PROPFIND", "/dav/", "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"/>");
    find.headers = {{"Depth", "1"}, {"Content-Type", "application/xml"}};
    auto listing = client_.block(find);
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->status, 207);
    EXPECT_NE(listing->body.find("/dav/b.bin"), std::string::npos);

    EXPECT_EQ(client_.block(req("DELETE", "/dav/b.bin"))->status, 204);
    // A status outside 2xx is an answer.
    auto missing = client_.block(req("GET", "/dav/b.bin"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);

    // The indexes below follow the order of the requests above: 0 MKCOL, 1 and 2 the PUTs, 3 GET,
    // 4 HEAD, 5 MOVE, 6 PROPFIND. A request added in between shifts them. The file() call does not
    // count, as the control requests are not logged.
    auto log = peer_->log();
    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(log[1]["body_bytes"], 10);
    EXPECT_EQ(log[2]["headers"].value("Content-Length", ""), "0");
    // libcurl can add "Expect: 100-continue" to an upload by itself, which may hold the body back
    // while it waits for the server's go-ahead.
    for (const auto& entry : log) EXPECT_FALSE(entry["headers"].contains("Expect"));
    EXPECT_EQ(log[6]["method"], "PROPFIND");
    EXPECT_EQ(log[6]["headers"]["Depth"], "1");
}

// 16 values of 80,000 bytes, 1,280,000 in all, besides the names.
json many_headers() {
    json headers = json::object();
    for (int i = 0; i < 16; ++i)
        headers["X-Filler-" + std::to_string(i)] = std::string(80'000, 'h');
    return headers;
}

TEST_F(HttpEngine, FailuresKeepTheirKindCodeAndStatus) {
    peer_->script(json::array({
        {{"path", "/cut"}, {"answers", {{{"cut", 12}, {"length", 1000}}}}},
        {{"path", "/stall"}, {"answers", {{{"stall_body", 20}}}}},
        {{"path", "/silent"}, {"answers", {{{"stall", 20}}}}},
        {{"path", "/big"}, {"answers", {{{"status", 200}, {"body", std::string(5000, 'b')}}}}},
        {{"path", "/many-headers"}, {"answers", {{{"status", 200}, {"headers", many_headers()}}}}},
    }));
    auto cut = client_.block(req("GET", "/cut"));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, http::HttpErrorKind::Transport);
    EXPECT_EQ(cut.error().curl_code, CURLE_PARTIAL_FILE);
    // The status line came before the cut, so the error still carries the 200.
    EXPECT_EQ(cut.error().status, 200);
    EXPECT_FALSE(cut.error().timed_out);

    // Both stalls must end as the same timeout, whether the body stops coming or no answer comes
    // at all.
    for (const char* path : {"/stall", "/silent"}) {
        auto stalled = req("GET", path);
        stalled.read_timeout = std::chrono::seconds(1);
        auto answer = client_.block(stalled);
        ASSERT_FALSE(answer.has_value()) << path;
        EXPECT_TRUE(answer.error().timed_out) << path;
        EXPECT_EQ(answer.error().curl_code, CURLE_OPERATION_TIMEDOUT);
        EXPECT_TRUE(http::describe_network_error(answer.error())
                        .ends_with("。连接或读取超时，请确认服务器在线、网络通畅"));
    }

    // 5000 bytes against a cap of 4096. The error keeps the status, which was known before the
    // body passed the cap.
    auto capped = req("GET", "/big");
    capped.max_body_bytes = 4096;
    auto big = client_.block(capped);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind, http::HttpErrorKind::BodyTooLarge);
    EXPECT_EQ(big.error().status, 200);

    // Each line is short enough for curl; together they pass the engine's cap.
    auto flooded = client_.block(req("GET", "/many-headers"));
    ASSERT_FALSE(flooded.has_value());
    // Too many headers count as a transport failure; BodyTooLarge is kept for the body.
    EXPECT_EQ(flooded.error().kind, http::HttpErrorKind::Transport);

    // The CR LF inside the value would start a second header on the wire, so the request is
    // refused as malformed.
    auto injected = req("GET", "/x");
    injected.headers = {{"X-A", "1\r\nX-Injected: 2"}};
    auto bad = client_.block(injected);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, http::HttpErrorKind::BadRequest);
}

TEST_F(HttpEngine, ARefusedConnectionIsDescribedWithItsHint) {
    http::HttpRequest refused;
    // The test needs port 1 on loopback to have no listener.
    refused.url = "http://127.0.0.1:1/";
    auto answer = client_.block(refused);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().curl_code, CURLE_COULDNT_CONNECT);
    auto text = http::describe_network_error(answer.error());
    EXPECT_TRUE(text.ends_with("。目标端口拒绝连接，请确认服务已开启、端口号正确")) << text;
}

// Eight slow answers at once: all eight are in flight together although the
// runtime has two threads.
TEST_F(HttpEngine, EightTransfersAreInFlightAtOnce) {
    // The delay keeps each answer open long enough for the eight requests to overlap, which
    // max_in_flight checks below.
    peer_->script(json::array({{{"method", "PUT"},
                                {"path", "/dav/*"},
                                {"answers", {{{"delay", 0.5}, {"status", 201}}}}}}));
    std::mutex mutex;
    std::condition_variable all_done;
    std::vector<long> statuses;
    for (int i = 0; i < 8; ++i) {
        // The callback borrows the mutex, the condition variable and the list, so the test must
        // not end before the eighth has run.
        client_.start(req("PUT", "/dav/n" + std::to_string(i), "note"),
                      [&](http::HttpResult result) {
                          std::lock_guard lock(mutex);
                          // A failed transfer is recorded as -1, so it still counts towards the
                          // eight and shows up in the comparison instead of stalling the wait.
                          statuses.push_back(result ? result->status : -1);
                          all_done.notify_all();
                      });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        all_done.wait_for(lock, std::chrono::seconds(60), [&] { return statuses.size() == 8; }));
    EXPECT_EQ(statuses, std::vector<long>(8, 201));
    EXPECT_EQ(peer_->max_in_flight("PUT"), 8);
}

// The requests are taken by value so that the coroutine owns them across its suspensions. The
// client is only borrowed; block_on keeps the caller, and so the client, in place until the end.
asio::awaitable<velmora::Result<long>> two_in_a_row(const http::HttpClient& client,
                                                    http::HttpRequest first,
                                                    http::HttpRequest second) {
    auto a = co_await client.send(std::move(first));
    if (!a) co_return velmora::fail(velmora::AppError::custom(a.error().message));
    // A worker may not block on the engine.
    auto blocked = client.block(second);
    if (blocked || blocked.error().kind != http::HttpErrorKind::Refused)
        co_return velmora::fail(velmora::AppError::custom("block() was not refused"));
    auto b = co_await client.send(std::move(second));
    if (!b) co_return velmora::fail(velmora::AppError::custom(b.error().message));
    // Packs both statuses into one number: 201 for the PUT and 200 for the GET give 201 * 1000 +
    // 200 = 201200.
    co_return a->status * 1000 + b->status;
}

TEST_F(HttpEngine, CoroutinesAwaitRequestsOnTheRuntime) {
    auto result =
        runtime().block_on(two_in_a_row(client_, req("PUT", "/f", "x"), req("GET", "/f")));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, 201'200);
}

// The proxy the environment names carries requests to public names; a
// local target goes direct although the proxy is set.
TEST_F(HttpEngine, RequestsGoThroughTheProxyByTheProgramsRule) {
    test_support::ProxyEnv env;
    // The fault server plays the proxy, and the value has no scheme, a form the rule must accept.
    // For plain http curl itself reads only the lower-case name, so a request that arrives here
    // shows that the program's rule chose the proxy.
    env.set("HTTP_PROXY", "127.0.0.1:" + std::to_string(peer_->port()));
    env.set("http_proxy", "http://127.0.0.1:1");  // upper case wins
    http::HttpClient program(http::install_proxy_rule({}));

    http::HttpRequest remote;
    // Names under .test are reserved and do not resolve in public DNS, so an answer can only have
    // come through the proxy.
    remote.url = "http://sync.example.test/dav/file.md?x=1";
    auto via = program.block(remote);
    ASSERT_TRUE(via.has_value()) << http::describe_network_error(via.error());
    EXPECT_EQ(via->body, "proxied");

    auto direct = program.block(req("PUT", "/direct", "d"));
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->status, 201);

    // A client without the rule never reads the environment.
    http::HttpClient plain;
    // Bounds the wait, as this client tries to reach the unresolvable name directly.
    remote.connect_timeout = std::chrono::seconds(5);
    EXPECT_FALSE(plain.block(remote).has_value());

    auto log = peer_->log();
    // Two entries: the proxied GET and the direct PUT. The plain client's attempt must not appear.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "GET");
    // A proxy is sent the whole URL as the target, a server reached directly only the path, so the
    // two targets tell the routes apart.
    EXPECT_EQ(log[0]["target"], "http://sync.example.test/dav/file.md?x=1");
    EXPECT_EQ(log[1]["target"], "/direct");
    // Equal addresses: each call returns the same client.
    EXPECT_EQ(&http::shared_http_client(), &http::shared_http_client());
    EXPECT_EQ(http::shared_http_client().settings().proxy, http::ProxyRule::Program);
}

}  // namespace
}  // namespace sync_transport_test
