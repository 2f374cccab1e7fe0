// The scripted fault server of tests/peers/fault_server.py, started per
// test program, with helpers to script it and read what it saw.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "peer_process.h"
#include "services/http/client.h"

namespace sync_transport_test {

class FaultPeer {
  public:
    // Null when python3 or the script cannot run.
    static std::unique_ptr<FaultPeer> start();

    int port() const { return port_; }
    std::string url(std::string_view path) const;

    // Replaces the rules (a JSON list, see the script) and returns at once.
    void script(const nlohmann::json& rules) const;
    // Forgets rules, log, statistics and stored files.
    void reset() const;
    nlohmann::json log() const;
    // The most requests of `method` the server answered at the same time.
    int max_in_flight(const std::string& method) const;
    // A stored file's bytes; none when the server holds none at that path.
    std::optional<std::string> file(std::string_view path) const;

  private:
    velmora::services::http::HttpResponse control(std::string method, std::string path,
                                                  std::string body = {}) const;
    std::unique_ptr<test_support::PeerProcess> process_;
    int port_ = 0;
};

}  // namespace sync_transport_test
