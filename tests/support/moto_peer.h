// moto's S3 server (tests/peers/moto_peer.py, bucket "vlb"), started once
// per test program on first use and stopped when the program ends. Needs
// VELMORA_TEST_PEERS_DIR (tests/peers) defined for the test program.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "peer_process.h"

namespace test_support {

inline constexpr const char* kMotoBucket = "vlb";

// The running peer, or null with the reason in `why`.
inline const PeerProcess* moto_server(std::string& why) {
    static std::unique_ptr<PeerProcess> peer = PeerProcess::start(
        {"python3", "-u", VELMORA_TEST_PEERS_DIR "/moto_peer.py", "--bucket", kMotoBucket},
        "Serving S3 on", std::chrono::seconds(90));
    if (!peer) {
        why =
            "moto's S3 server did not start: it needs python3 with moto and boto3, which come "
            "from PyPI, not from Debian (scripts/install-deps.sh installs them with pip only "
            "where PyPI can be reached: python3 -m pip install 'moto[server]' boto3)";
    }
    return peer.get();
}

// The endpoint URL of an S3 peer from its readiness line.
inline std::string endpoint_of(const PeerProcess& peer) {
    const std::string& line = peer.ready_line();
    if (line.starts_with("S3rver listening on ")) {
        return "http://" + line.substr(line.find(" on ") + 4);
    }
    return "http://127.0.0.1:" + std::to_string(peer.number_after("port"));
}

}  // namespace test_support
