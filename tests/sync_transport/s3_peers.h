// The S3 peers of this test program, each started once on first use and
// stopped when the program ends: moto's server (tests/peers/moto_peer.py,
// bucket "vlb") and the scripted endpoint (tests/peers/s3_script_peer.py)
// in front of it.
#pragma once

#include <memory>
#include <string>

#include "peer_process.h"
#include "services/sync_v1/backend_s3.h"

namespace sync_transport_test {

// The running peer, or null with the reason in `why`.
inline const test_support::PeerProcess* moto_server(std::string& why) {
    static std::unique_ptr<test_support::PeerProcess> peer = test_support::PeerProcess::start(
        {"python3", "-u", VELMORA_TEST_PEERS_DIR "/moto_peer.py", "--bucket", "vlb"},
        "Serving S3 on", std::chrono::seconds(90));
    if (!peer) {
        why =
            "moto's S3 server did not start (python3 with moto and boto3 is needed: "
            "scripts/install-deps.sh checks for them)";
    }
    return peer.get();
}

inline const test_support::PeerProcess* script_server(std::string& why) {
    static std::unique_ptr<test_support::PeerProcess> peer = [] {
        std::string ignored;
        const auto* moto = moto_server(ignored);
        std::vector<std::string> argv = {"python3", "-u",
                                         VELMORA_TEST_PEERS_DIR "/s3_script_peer.py"};
        if (moto != nullptr) {
            argv.push_back("--upstream");
            argv.push_back(std::to_string(moto->number_after("port")));
        }
        return test_support::PeerProcess::start(argv, "Serving S3 script on");
    }();
    if (!peer) why = "the scripted S3 endpoint did not start";
    return peer.get();
}

inline std::string endpoint_of(const test_support::PeerProcess& peer) {
    return "http://127.0.0.1:" + std::to_string(peer.number_after("port"));
}

// A backend on `endpoint` with test credentials.
inline std::unique_ptr<velmora::services::sync_v1::S3Backend> open_s3(
    const std::string& endpoint, const std::string& bucket, const std::string& prefix,
    const velmora::services::sync_v1::S3Timeouts& timeouts = {}) {
    velmora::services::sync_v1::S3Config config;
    config.endpoint = endpoint;
    config.bucket = bucket;
    config.access_key = "AKIDTEST";
    config.secret_key = "test-secret";
    config.region = "us-east-1";
    config.prefix = prefix;
    auto backend = velmora::services::sync_v1::S3Backend::open(
        config, velmora::services::http::shared_http_client(), timeouts);
    return backend ? std::move(*backend) : nullptr;
}

}  // namespace sync_transport_test
