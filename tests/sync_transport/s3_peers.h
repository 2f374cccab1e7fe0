// The S3 peers of this test program, each started once on first use and
// stopped when the program ends: moto's server (tests/support/moto_peer.h),
// the scripted endpoint (tests/peers/s3_script_peer.py) in front of it, and
// s3rver.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "moto_peer.h"
#include "peer_process.h"
#include "services/sync_v1/backend_s3.h"

namespace sync_transport_test {

using test_support::endpoint_of;
using test_support::moto_server;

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
