// Talking to the fault server through the program's own HTTP client.
#include "fault_peer.h"

#include <stdexcept>

namespace sync_transport_test {

namespace http = velmora::services::http;

std::unique_ptr<FaultPeer> FaultPeer::start() {
    auto process = test_support::PeerProcess::start(
        {"python3", "-u", std::string(VELMORA_TEST_PEERS_DIR) + "/fault_server.py"},
        "Fault server on");
    if (!process) return nullptr;
    auto peer = std::unique_ptr<FaultPeer>(new FaultPeer());
    // Read the port before the move below, which leaves `process` null.
    peer->port_ = process->number_after("port");
    peer->process_ = std::move(process);
    return peer;
}

std::string FaultPeer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// The other helpers all talk to the server through here. Only a transport failure throws; a status
// outside 2xx comes back as an answer, which file() relies on to turn it into "none".
http::HttpResponse FaultPeer::control(std::string method, std::string path,
                                      std::string body) const {
    // One client serves every FaultPeer in the program; it is built on the first call.
    static const http::HttpClient client;
    http::HttpRequest request;
    request.method = std::move(method);
    request.url = url(path);
    request.body = std::move(body);
    auto answer = client.block(std::move(request));
    if (!answer) throw std::runtime_error("fault server: " + answer.error().message);
    return std::move(*answer);
}

void FaultPeer::script(const nlohmann::json& rules) const {
    control("POST", "/_fault/script", rules.dump());
}

void FaultPeer::reset() const {
    control("POST", "/_fault/reset");
}

nlohmann::json FaultPeer::log() const {
    return nlohmann::json::parse(control("GET", "/_fault/log").body);
}

int FaultPeer::max_in_flight(const std::string& method) const {
    auto stats = nlohmann::json::parse(control("GET", "/_fault/stats").body);
    // A method the server has no count for reads as 0.
    return stats["max_in_flight"].value(method, 0);
}

std::optional<std::string> FaultPeer::file(std::string_view path) const {
    // The path enters the query unescaped, so it must hold no character with a meaning there, such
    // as & or #.
    auto answer = control("GET", "/_fault/file?path=" + std::string(path));
    if (answer.status != 200) return std::nullopt;
    return answer.body;
}

}  // namespace sync_transport_test
