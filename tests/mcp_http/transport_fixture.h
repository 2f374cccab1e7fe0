// The Streamable HTTP transport on 127.0.0.1 over a fresh database, with the
// limits a test gives it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "database/mod.h"
#include "http_client.h"
#include "services/mcp_http/server.h"
#include "services/mcp_http/transport.h"
#include "test_support.h"

namespace mcp_http_test {

inline const std::string kToken = "transport-token";

// A POST of `body` to the session (none: an initialize's), as the bytes of
// one request.
inline std::string post_text(const std::string& session, const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
           (session.empty() ? std::string() : "Mcp-Session-Id: " + session + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Holds the tool calls that start, at their start, until the test lets them
// go (at the latest when it ends): a call stays on the pool for as long as
// the test needs, whatever the machine's load.
class CallHold {
  public:
    void enter() {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Until `n` calls have started in all.
    bool wait_started(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, test_support::kEventDeadline, [&] { return started_ >= n; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool open_ = false;
};

class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = velmora::database::DbHandle::open(dir_.file("app.db"));
        ASSERT_TRUE(db) << db.error().display();
    }
    void TearDown() override {
        hold_->release();
        if (transport_) {
            transport_->cancel();
            transport_->wait_ended(std::chrono::seconds(30));
        }
    }

    void serve(velmora::services::mcp_http::TransportOptions options, std::string db = {},
               bool writable = false) {
        namespace srv = velmora::services::mcp_http;
        if (db.empty()) db = dir_.file("app.db");
        auto sessions = std::make_shared<srv::SessionConnections>();
        auto bound = srv::Transport::bind(
            "127.0.0.1", 0, std::move(options),
            [db, sessions, writable] { return srv::new_session_server(db, writable, sessions); },
            std::make_shared<srv::TokenHolder>(kToken));
        ASSERT_TRUE(bound) << bound.error();
        transport_ = *bound;
        std::string addr = transport_->local_address();
        port_ = static_cast<unsigned>(std::stoul(addr.substr(addr.rfind(':') + 1)));
        transport_->run(2, [](std::optional<std::string>) {});
    }

    Reply post(const std::string& body, const std::string& session = {}, Headers extra = {}) {
        Headers h = mcp_headers(kToken, session);
        for (auto& e : extra) {
            std::erase_if(h, [&](const auto& p) { return p.first == e.first; });
            h.push_back(e);
        }
        return request(port_, http::verb::post, "/mcp", h, body);
    }

    // Tool calls of a transport served with these options wait at their
    // start until hold_->release().
    void hold_calls(velmora::services::mcp_http::TransportOptions& options) {
        options.on_call_start = [hold = hold_](const nlohmann::json&) { hold->enter(); };
    }

    test_support::TempDir dir_;
    std::shared_ptr<CallHold> hold_ = std::make_shared<CallHold>();
    std::shared_ptr<velmora::services::mcp_http::Transport> transport_;
    unsigned port_ = 0;
};

}  // namespace mcp_http_test
