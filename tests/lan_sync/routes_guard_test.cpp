// The request guards and the ping, info and lease routes over TLS: the
// bearer token's exact form, the single lease with its time-to-live, the
// release that starts the after-sync merge only after a write.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "lan_fixture.h"
#include "services/lan_server/lease.h"

namespace {

using namespace lan_test;
namespace lan = velmora::services::lan_server;

class GuardTest : public LanServerTest {
  protected:
    bool lease_expired() {
        std::lock_guard lock(runtime_.leases.slot->mutex);
        auto& lease = runtime_.leases.slot->lease;
        return lease && lease->expires_at <= std::chrono::steady_clock::now();
    }
};

TEST_F(GuardTest, BearerTokenMustMatchExactly) {
    start();
    std::string last_differs = token_;
    last_differs.back() = 'b';
    struct Case {
        const char* what;
        std::optional<std::string> header;
        unsigned status;
    } cases[] = {
        {"right token", "Bearer " + token_, 204},
        {"no header", std::nullopt, 401},
        {"lower-case b", "bearer " + token_, 401},
        {"two spaces", "Bearer  " + token_, 401},
        // HTTP drops white space at the end of a header value before anyone
        // reads it, so a trailing blank cannot be told apart; one more
        // character can.
        {"one character more", "Bearer " + token_ + "a", 401},
        {"last byte differs", "Bearer " + last_differs, 401},
        {"shorter", "Bearer " + token_.substr(1), 401},
        {"not visible ASCII", "Bearer " + token_ + "\x80", 401},
    };
    auto c = client();
    for (const auto& tc : cases) {
        std::map<std::string, std::string> headers;
        if (tc.header) headers["Authorization"] = *tc.header;
        auto reply = c.request(http::verb::get, "/vl-lan/v1/ping", headers);
        EXPECT_EQ(reply.status, tc.status) << tc.what;
        if (tc.status == 401) {
            EXPECT_EQ(reply.body, "unauthorized") << tc.what;
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        } else {
            EXPECT_EQ(reply.body, "");
            EXPECT_EQ(reply.header("content-type"), "");
        }
        EXPECT_FALSE(reply.header("date").empty());
    }
}

TEST_F(GuardTest, InfoAndUnknownRoutes) {
    start();
    auto c = client();
    auto info = c.request(http::verb::get, "/vl-lan/v1/info", auth(token_));
    EXPECT_EQ(info.status, 200u);
    EXPECT_EQ(info.header("content-type"), "application/json");
    EXPECT_EQ(info.body, R"({"device_name":"测试电脑","protocol":1})");
    EXPECT_EQ(c.request(http::verb::get, "/vl-lan/v1/nothing", auth(token_)).status, 404u);
    EXPECT_EQ(c.request(http::verb::get, "/vl-lan/v1/ping/", auth(token_)).status, 404u);
    EXPECT_EQ(c.request(http::verb::post, "/vl-lan/v1/ping", auth(token_)).status, 405u);
    EXPECT_EQ(c.request(http::verb::get, "/vl-lan/v1/lease", auth(token_)).status, 405u);
}

TEST_F(GuardTest, OneLeaseAtATimeUntilItExpires) {
    runtime_.leases.ttl = std::chrono::milliseconds(400);
    start();
    auto c = client();
    auto first = c.request(http::verb::post, "/vl-lan/v1/lease", auth(token_));
    ASSERT_EQ(first.status, 200u);
    auto json = nlohmann::json::parse(first.body);
    std::string id = json["lease_id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(json["ttl_secs"], 120);
    EXPECT_EQ(first.body.find("\"lease_id\""), 1u) << "lease_id comes first";

    auto busy = c.request(http::verb::post, "/vl-lan/v1/lease", auth(token_));
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(busy.body, "vault busy");

    // Expired: writes are refused, reads still answer, and a new lease can
    // be taken.
    ASSERT_TRUE(test_support::wait_until([&] { return lease_expired(); }));
    EXPECT_EQ(c.request(http::verb::put, "/vl-lan/v1/note?path=a.md", auth(token_, id), "x").status,
              423u);
    EXPECT_EQ(c.request(http::verb::get, "/vl-lan/v1/note?path=a.md", auth(token_, id)).status,
              404u);
    auto again = c.request(http::verb::post, "/vl-lan/v1/lease", auth(token_));
    EXPECT_EQ(again.status, 200u);
    EXPECT_NE(nlohmann::json::parse(again.body)["lease_id"], id);
}

TEST_F(GuardTest, ReadsWithTheLeaseHeaderKeepItAlive) {
    runtime_.leases.ttl = std::chrono::milliseconds(1500);
    start();
    std::string id = take_lease();
    auto c = client();
    // Reads renew the lease: after three times the time-to-live of reads
    // alone, a write still passes.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(c.request(http::verb::get, "/vl-lan/v1/root-files", auth(token_, id)).status,
                  200u);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(c.request(http::verb::put, "/vl-lan/v1/note?path=a.md", auth(token_, id), "x").status,
              204u);
}

TEST_F(GuardTest, ReleaseRunsTheMergeOnlyAfterAWrite) {
    start();
    // An id that names no lease: 204, the live lease stays.
    std::string id = take_lease();
    auto c = client();
    EXPECT_EQ(c.request(http::verb::delete_, "/vl-lan/v1/lease/0123", auth(token_)).status, 204u);
    EXPECT_EQ(c.request(http::verb::post, "/vl-lan/v1/lease", auth(token_)).status, 409u);
    // A lease that only read.
    EXPECT_EQ(c.request(http::verb::get, "/vl-lan/v1/manifest", auth(token_, id)).status, 404u);
    EXPECT_EQ(c.request(http::verb::delete_, "/vl-lan/v1/lease/" + id, auth(token_)).status, 204u);
    EXPECT_EQ(after_sync_calls_.load(), 0);
    // A refused write still counts: the guard passed before the hash check.
    id = take_lease();
    EXPECT_EQ(c.request(http::verb::put, "/vl-lan/v1/attachment/ABC", auth(token_, id), "x").status,
              400u);
    EXPECT_EQ(c.request(http::verb::delete_, "/vl-lan/v1/lease/" + id, auth(token_)).status, 204u);
    EXPECT_EQ(after_sync_calls_.load(), 1);
    // The release needs the token too.
    EXPECT_EQ(c.request(http::verb::delete_, "/vl-lan/v1/lease/" + id, {}).status, 401u);
}

TEST_F(GuardTest, DesktopLeaseKeepsThePhoneOut) {
    start();
    auto desktop = lan::try_acquire_lease(runtime_.leases, lan::kHolderDesktop);
    ASSERT_TRUE(desktop);
    auto c = client();
    auto busy = c.request(http::verb::post, "/vl-lan/v1/lease", auth(token_));
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(c.request(http::verb::get, "/vl-lan/v1/attachments", auth(token_)).status, 200u);
    EXPECT_EQ(c.request(http::verb::put, "/vl-lan/v1/note?path=a.md", auth(token_), "x").status,
              423u);
}

}  // namespace
