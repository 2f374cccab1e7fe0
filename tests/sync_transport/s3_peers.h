// The S3 peers of this test program, each started once on first use and
// stopped when the program ends: moto's server (tests/peers/moto_peer.py,
// bucket "vlb"), the scripted endpoint (tests/peers/s3_script_peer.py) in
// front of it, and s3rver.
#pragma once

#include <cstdlib>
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

// s3rver (npm, optional): installed into tests/peers/s3rver on first use,
// with a private data folder, its bucket "vlb" and its fixed keys
// S3RVER/S3RVER. Null, with the reason, when npm or the registry is not
// there.
inline const test_support::PeerProcess* s3rver_server(std::string& why) {
    static std::string reason;
    static test_support::TempDir data;
    static std::unique_ptr<test_support::PeerProcess> peer =
        []() -> std::unique_ptr<test_support::PeerProcess> {
        const std::string folder = VELMORA_TEST_PEERS_DIR "/s3rver";
        const std::string install = "bash " VELMORA_TEST_PEERS_DIR "/../support/npm_ci.sh " +
                                    folder + " s3rver >/dev/null 2>&1";
        if (std::system(install.c_str()) != 0) {
            reason = "s3rver (npm, optional) could not be installed";
            return nullptr;
        }
        auto started = test_support::PeerProcess::start(
            {"node", folder + "/node_modules/s3rver/bin/s3rver.js", "-d", data.path().string(),
             "-a", "127.0.0.1", "-p", "0", "--configure-bucket", "vlb"},
            "S3rver listening on");
        if (!started) reason = "s3rver (npm, optional) did not start";
        return started;
    }();
    if (!peer) why = reason;
    return peer.get();
}

inline std::string endpoint_of(const test_support::PeerProcess& peer) {
    const std::string& line = peer.ready_line();
    if (line.starts_with("S3rver listening on ")) {
        return "http://" + line.substr(line.find(" on ") + 4);
    }
    return "http://127.0.0.1:" + std::to_string(peer.number_after("port"));
}

// A backend on `endpoint` with test credentials.
inline std::unique_ptr<velmora::services::sync_v1::S3Backend> open_s3(
    const std::string& endpoint, const std::string& bucket, const std::string& prefix,
    const velmora::services::sync_v1::S3Timeouts& timeouts = {},
    const std::string& access_key = "AKIDTEST", const std::string& secret_key = "test-secret") {
    velmora::services::sync_v1::S3Config config;
    config.endpoint = endpoint;
    config.bucket = bucket;
    config.access_key = access_key;
    config.secret_key = secret_key;
    config.region = "us-east-1";
    config.prefix = prefix;
    auto backend = velmora::services::sync_v1::S3Backend::open(
        config, velmora::services::http::shared_http_client(), timeouts);
    return backend ? std::move(*backend) : nullptr;
}

}  // namespace sync_transport_test
