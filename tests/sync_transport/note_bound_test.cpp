// The size bounds of note and attachment files on the stores spoken to over
// HTTP: an answer that declares more than the bound is refused as that
// file's failure before its body comes, against a real server on 127.0.0.1
// (the scripted fault server, speaking S3's and WebDAV's wire form).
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
    // A GET of every path below `prefix` declares `bytes` bytes.
    void declare(const std::string& prefix, std::uint64_t bytes) {
        peer_->script(nlohmann::json::array(
            {{{"method", "GET"}, {"path", prefix + "*"}, {"answers", {{{"fill", bytes}}}}}}));
    }
    void declare_over_bound(const std::string& prefix) {
        declare(prefix, sync_v1::kMaxNoteFileBytes + 1);
    }
    std::unique_ptr<sync_v1::Backend> s3() {
        sync_v1::S3Config config;
        config.endpoint = peer_->url("");
        config.bucket = "vlb";
        config.access_key = "AKIDTEST";
        config.secret_key = "test-secret";
        auto opened = sync_v1::S3Backend::open(config);
        EXPECT_TRUE(opened) << opened.error().display();
        return opened ? std::move(*opened) : nullptr;
    }
};

TEST_F(NoteBoundTest, AnS3OrWebDavNoteOverTheBoundIsRefusedByItsDeclaredSize) {
    declare_over_bound("/vlb/");
    auto s3_store = s3();
    ASSERT_TRUE(s3_store);
    auto got = s3_store->get_note("notes/big.md");
    ASSERT_FALSE(got);
    EXPECT_TRUE(sync_v1::is_note_file_too_large(got.error())) << got.error().display();

    declare_over_bound("/dav/");
    sync_v1::WebDavBackend dav(webdav::WebDavClient(peer_->url("/dav"), "u", "p"));
    got = dav.get_note("notes/big.md");
    ASSERT_FALSE(got);
    EXPECT_TRUE(sync_v1::is_note_file_too_large(got.error())) << got.error().display();
}

// An attachment is read up to the bound its caller gives (the size its
// manifest entry declares): an answer of exactly that size comes, one byte
// more is refused with the bound in the text.
TEST_F(NoteBoundTest, AnS3OrWebDavAttachmentIsReadUpToTheBoundItIsGiven) {
    const std::string hash(64, 'a');
    auto s3_store = s3();
    ASSERT_TRUE(s3_store);
    sync_v1::WebDavBackend dav(webdav::WebDavClient(peer_->url("/dav"), "u", "p"));
    for (auto [prefix, store] :
         {std::pair<std::string, sync_v1::Backend*>{"/vlb/", s3_store.get()}, {"/dav/", &dav}}) {
        declare(prefix, 1000);
        auto whole = store->get_attachment(hash, 1000);
        ASSERT_TRUE(whole && *whole) << prefix << (whole ? "" : whole.error().display());
        EXPECT_EQ((*whole)->size(), 1000u) << prefix;
        auto over = store->get_attachment(hash, 999);
        ASSERT_FALSE(over) << prefix;
        EXPECT_TRUE(sync_v1::is_attachment_file_too_large(over.error())) << over.error().display();
        EXPECT_NE(over.error().display().find("999"), std::string::npos) << over.error().display();
    }
}

}  // namespace
