// The base of the snapshot suites that run against both WebDAV servers:
// one server of the parameter's kind per test program, a fresh folder per
// test, the backup configuration for that folder and a fixed host name for
// the device's snapshot name.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dav_peers.h"
#include "snapshot_fixture.h"

namespace snapshot_test {

inline nlohmann::json all_scope() {
    return {
        {"notes", true}, {"images", true}, {"pdfs", true}, {"sources", true}, {"settings", true}};
}

class DavSnapshotTest : public SnapshotTest, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        SnapshotTest::SetUp();
        std::string why;
        peer_ = shared_dav_peer(GetParam(), why);
        // Both servers are installed with the project: one that does not
        // start is a failure, not a reason to pass.
        ASSERT_NE(peer_, nullptr) << why;
        folder_ = peer_->fresh_folder();
    }

    nlohmann::json config(const char* password = kDavPassword) const {
        return {
            {"url", peer_->url() + "/" + folder_}, {"username", kDavUser}, {"password", password}};
    }
    fs::path remote(const std::string& name) const { return peer_->root() / folder_ / name; }
    void put_remote(const std::string& name, const std::string& bytes) {
        peer_->put_file(folder_, name, bytes);
    }

    DavPeer* peer_ = nullptr;
    std::string folder_;
    snap::ScopedSnapshotSeams seams_{
        {.host_name = [] { return std::optional<std::string>("Test Box"); }}};
};

inline std::string dav_server_name(const ::testing::TestParamInfo<std::string>& info) {
    return info.param == "rclone" ? std::string("rclone") : std::string("webdav_server");
}

#define VL_DAV_SERVERS(Suite)                                                              \
    INSTANTIATE_TEST_SUITE_P(Servers, Suite, ::testing::Values("rclone", "webdav-server"), \
                             ::snapshot_test::dav_server_name)

}  // namespace snapshot_test
