// The scripted fault server of tests/peers/fault_server.py, started per
// test, with helpers to script it and read what it saw. Needs
// VELMORA_TEST_PEERS_DIR (tests/peers) defined for the test program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "peer_process.h"
#include "services/http/client.h"

namespace test_support {

class FaultPeer {
  public:
    // Null when python3 or the script cannot run.
    static std::unique_ptr<FaultPeer> start() {
        auto process = PeerProcess::start(
            {"python3", "-u", std::string(VELMORA_TEST_PEERS_DIR) + "/fault_server.py"},
            "Fault server on");
        if (!process) return nullptr;
        auto peer = std::unique_ptr<FaultPeer>(new FaultPeer());
        peer->port_ = process->number_after("port");
        peer->process_ = std::move(process);
        return peer;
    }

    int port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Replaces the rules (a JSON list, see the script) and returns at once.
    void script(const nlohmann::json& rules) const {
        control("POST", "/_fault/script", rules.dump());
    }
    // Forgets rules, log, statistics and stored files.
    void reset() const { control("POST", "/_fault/reset"); }
    nlohmann::json log() const { return nlohmann::json::parse(control("GET", "/_fault/log").body); }
    // The most requests of `method` the server answered at the same time.
    int max_in_flight(const std::string& method) const {
        auto stats = nlohmann::json::parse(control("GET", "/_fault/stats").body);
        return stats["max_in_flight"].value(method, 0);
    }
    // A stored file's bytes; none when the server holds none at that path.
    std::optional<std::string> file(std::string_view path) const {
        auto answer = control("GET", "/_fault/file?path=" + std::string(path));
        if (answer.status != 200) return std::nullopt;
        return answer.body;
    }

    // Listings give the stored file at `path` as last changed `seconds` ago.
    void age(std::string_view path, long seconds) const {
        control("POST",
                "/_fault/age?path=" + std::string(path) + "&seconds=" + std::to_string(seconds));
    }

  private:
    velmora::services::http::HttpResponse control(std::string method, std::string path,
                                                  std::string body = {}) const {
        static const velmora::services::http::HttpClient client;
        velmora::services::http::HttpRequest request;
        request.method = std::move(method);
        request.url = url(path);
        request.body = std::move(body);
        auto answer = client.block(std::move(request));
        if (!answer) throw std::runtime_error("fault server: " + answer.error().message);
        return std::move(*answer);
    }

    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
};

// The base of a suite against one fault server, started for the suite and
// reset before each test. The server is our own script, so one that cannot
// start fails the tests rather than skipping them.
class FaultPeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer_ = FaultPeer::start().release(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        if (!peer_) FAIL() << "the fault server (tests/peers/fault_server.py) did not start";
        peer_->reset();
    }

    static inline FaultPeer* peer_ = nullptr;
};

}  // namespace test_support
