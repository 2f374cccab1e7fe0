// The size bound of note files on the stores spoken to over HTTP: an answer
// that declares more than the bound is refused as that note's failure before
// its body comes, against a real server on 127.0.0.1 (the scripted fault
// server, speaking S3's and WebDAV's wire form).
#include <gtest/gtest.h>

#include "fault_peer.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_s3.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/webdav/client.h"

namespace {

using namespace velmora::services;
using test_support::FaultPeerTest;

class NoteBoundTest : public FaultPeerTest {
  protected:
    // A GET of every path below `prefix` declares one byte over the bound.
    void declare_over_bound(const std::string& prefix) {
        peer_->script(
            nlohmann::json::array({{{"method", "GET"},
                                    {"path", prefix + "*"},
                                    {"answers", {{{"fill", sync_v1::kMaxNoteFileBytes + 1}}}}}}));
    }
};

TEST_F(NoteBoundTest, AnS3OrWebDavNoteOverTheBoundIsRefusedByItsDeclaredSize) {
    declare_over_bound("/vlb/");
    sync_v1::S3Config config;
    config.endpoint = peer_->url("");
    config.bucket = "vlb";
    config.access_key = "AKIDTEST";
    config.secret_key = "test-secret";
    auto s3 = sync_v1::S3Backend::open(config);
    ASSERT_TRUE(s3) << s3.error().display();
    auto got = (*s3)->get_note("notes/big.md");
    ASSERT_FALSE(got);
    EXPECT_TRUE(sync_v1::is_note_file_too_large(got.error())) << got.error().display();

    declare_over_bound("/dav/");
    sync_v1::WebDavBackend dav(webdav::WebDavClient(peer_->url("/dav"), "u", "p"));
    got = dav.get_note("notes/big.md");
    ASSERT_FALSE(got);
    EXPECT_TRUE(sync_v1::is_note_file_too_large(got.error())) << got.error().display();
}

}  // namespace
