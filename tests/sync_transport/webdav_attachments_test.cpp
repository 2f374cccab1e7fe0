// Attachments on a WebDAV store, against the scripted fault server: an
// upload goes to a temporary name and is moved into place, so a cut upload
// leaves nothing under the real name; a push learns which attachments the
// store holds whole from one listing (or a HEAD each), a file of another
// length not counting; and a remote manifest over the size bound is refused
// without being read whole, on WebDAV and on S3.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "fault_peer.h"
#include "services/sync_v1/backend_s3.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/runtime.h"
#include "test_support.h"
#include "vl_core/hash.h"

namespace sync_transport_test {
namespace {

using nlohmann::json;
using velmora::services::sync_v1::attachment_remote_path;
using velmora::services::sync_v1::AttachmentWanted;
using velmora::services::sync_v1::kMaxRemoteManifestBytes;
using velmora::services::sync_v1::LeftUpload;
using velmora::services::sync_v1::remote_manifest_too_large;
using velmora::services::sync_v1::S3Backend;
using velmora::services::sync_v1::S3Config;
using velmora::services::sync_v1::WebDavBackend;
namespace webdav = velmora::services::webdav;

std::string bytes_of(int n, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (n + i) % 26);
    return bytes;
}

// "METHOD /path" of each request, the random part of a temporary name as "*".
std::vector<std::string> request_lines(const json& log) {
    std::vector<std::string> lines;
    for (const auto& entry : log) {
        std::string target = entry["target"];
        if (auto at = target.find(".tmp."); at != std::string::npos)
            target = target.substr(0, at + 5) + "*";
        lines.push_back(std::string(entry["method"]) + " " + target);
    }
    return lines;
}

class WebDavAttachments : public test_support::FaultPeerTest {
  protected:
    WebDavBackend backend() const {
        return WebDavBackend(webdav::WebDavClient(peer_->url(""), "u", "p"));
    }
    std::optional<std::string> stored(const std::string& hash) const {
        return peer_->file("/" + attachment_remote_path(hash));
    }
};

TEST_F(WebDavAttachments, AnUploadIsMovedIntoPlaceFromATemporaryName) {
    const std::string bytes = bytes_of(1, 30001);
    const std::string hash = vl_core::sha256_hex(bytes);
    const std::string path = "/" + attachment_remote_path(hash);
    auto put = backend().put_attachment(hash, bytes);
    ASSERT_TRUE(put) << put.error().display();
    EXPECT_EQ(stored(hash), bytes);

    const json log = peer_->log();
    const std::string folder = path.substr(0, path.rfind('/'));
    EXPECT_EQ(request_lines(log),
              (std::vector<std::string>{
                  "MKCOL /attachments/", "MKCOL " + folder.substr(0, 15) + "/",
                  "MKCOL " + folder + "/", "PUT " + path + ".tmp.*", "MOVE " + path + ".tmp.*"}));
    const json& move = log.back();
    EXPECT_EQ(move["headers"]["Destination"], peer_->url(path));
    EXPECT_EQ(move["headers"]["Overwrite"], "T");
    // Nothing but the attachment is left in its folder.
    EXPECT_FALSE(peer_->file(std::string(log[3]["target"])));
}

TEST_F(WebDavAttachments, ACutUploadLeavesNothingUnderTheRealName) {
    const std::string bytes = bytes_of(2, 30001);
    const std::string hash = vl_core::sha256_hex(bytes);
    // The server keeps what arrived of the body, as one that writes in
    // place does, and the connection breaks.
    peer_->script(json::array(
        {{{"method", "PUT"}, {"path", "/attachments/*"}, {"answers", {{{"partial", 1000}}}}}}));
    auto put = backend().put_attachment(hash, bytes);
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().display().starts_with("上传失败: ")) << put.error().display();
    EXPECT_FALSE(stored(hash));
    const std::vector<AttachmentWanted> wanted = {{hash, bytes.size()}};
    auto held = backend().holds_attachments(wanted);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(held[0]);
    EXPECT_FALSE(*held[0]);

    // The next upload puts it in place whole.
    peer_->script(json::array());
    ASSERT_TRUE(backend().put_attachment(hash, bytes));
    EXPECT_EQ(stored(hash), bytes);
}

TEST_F(WebDavAttachments, AServerThatCannotMoveOverAFileGetsAPlainPut) {
    const std::string bytes = bytes_of(3, 5000);
    const std::string hash = vl_core::sha256_hex(bytes);
    const std::string path = "/" + attachment_remote_path(hash);
    peer_->script(json::array({{{"method", "MOVE"},
                                {"path", "/attachments/*"},
                                {"answers", {{{"status", 409}, {"body", "DuplicateName"}}}}}}));
    test_support::LogCapture log;
    ASSERT_TRUE(backend().put_attachment(hash, bytes));
    EXPECT_EQ(stored(hash), bytes);
    auto lines = request_lines(peer_->log());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"MOVE " + path + ".tmp.*", "PUT " + path,
                                        "DELETE " + path + ".tmp.*"}));
    EXPECT_TRUE(log.contains("降级为直接 PUT " + path.substr(1)));
}

// What a push learns of the store: whole, cut (another length) or absent,
// from one deep listing for many attachments, from a HEAD each for a few or
// when the server refuses the deep listing.
TEST_F(WebDavAttachments, HoldsAttachmentsComparesStoredLengths) {
    struct Case {
        const char* name;
        int attachments;
        bool refuse_deep_listing;
        int propfinds;
        int heads;
    };
    const Case cases[] = {
        {"a few", 4, false, 0, 4},
        {"many", 40, false, 1, 0},
        {"many, deep listing refused", 40, true, 1, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->reset();
        std::vector<AttachmentWanted> wanted;
        std::vector<bool> expected;
        auto store = backend();
        for (int i = 0; i < c.attachments; ++i) {
            const std::string bytes = bytes_of(i, 100 + i);
            const std::string hash = vl_core::sha256_hex(bytes);
            wanted.push_back({hash, bytes.size()});
            // Every third is missing, every third after it is cut short.
            if (i % 3 == 0) {
                expected.push_back(false);
                continue;
            }
            ASSERT_TRUE(store.put_attachment(hash, bytes));
            if (i % 3 == 1) {
                ASSERT_TRUE(velmora::services::sync_v1::runtime().block_on<void>(
                    store.client().put_raw(attachment_remote_path(hash), bytes.substr(0, 7))));
            }
            expected.push_back(i % 3 == 2);
        }
        wanted.push_back({"not a hash", 1});
        if (c.refuse_deep_listing)
            peer_->script(json::array({{{"method", "PROPFIND"},
                                        {"header", {{"Depth", "infinity"}}},
                                        {"answers", {{{"status", 403}}}}}}));
        const std::size_t before = peer_->log().size();
        auto held = store.holds_attachments(wanted);
        ASSERT_EQ(held.size(), wanted.size());
        for (std::size_t i = 0; i + 1 < wanted.size(); ++i) {
            ASSERT_TRUE(held[i]) << i << ": " << held[i].error().display();
            EXPECT_EQ(*held[i], expected[i]) << i;
        }
        ASSERT_FALSE(held.back());
        EXPECT_EQ(held.back().error().display(), "附件 hash 格式不对");
        auto lines = request_lines(peer_->log());
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("PROPFIND"); }),
                  c.propfinds);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("HEAD"); }),
                  c.heads);
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.propfinds + c.heads));
    }
}

// The temporary file of an upload under a tag, and a push's own record of it.
std::string temporary_path(const std::string& hash, const std::string& tag) {
    return "/" + attachment_remote_path(hash) + ".tmp." + tag;
}

// A push's own temporary uploads: named after its tag, told as left when
// cut, and removed by the next push with one DELETE each, found in the
// listing the push made or in one of its own, or without a listing where
// the server refuses it; one whose DELETE fails is still left.
TEST_F(WebDavAttachments, APushRemovesTheTemporaryUploadsItsDeviceLeft) {
    const std::string tag(32, 'a');
    const std::string bytes = bytes_of(4, 20000);
    const std::string hash = vl_core::sha256_hex(bytes);
    const LeftUpload mine{tag, hash};
    {
        auto killed = backend();
        killed.name_uploads(tag);
        peer_->script(json::array(
            {{{"method", "PUT"}, {"path", "/attachments/*"}, {"answers", {{{"partial", 700}}}}}}));
        ASSERT_FALSE(killed.put_attachment(hash, bytes));
        EXPECT_EQ(killed.uploads_left(), std::vector<LeftUpload>{mine});
        EXPECT_EQ(peer_->file(temporary_path(hash, tag)), bytes.substr(0, 700));
    }
    peer_->script(json::array());

    const json refuse_deep_listing = {
        {"method", "PROPFIND"}, {"path", "/attachments/"}, {"answers", {{{"status", 403}}}}};
    const json refuse_delete = {
        {"method", "DELETE"}, {"path", "/attachments/*"}, {"answers", {{{"status", 500}}}}};
    struct Case {
        const char* name;
        bool listed;  // by holds_attachments before
        json rules;
        bool delete_fails;
    };
    for (const Case& c :
         {Case{"from the push's listing", true, json::array(), false},
          Case{"from a listing of its own", false, json::array(), false},
          Case{"without a listing", false, json::array({refuse_deep_listing}), false},
          Case{"the DELETE fails", false, json::array({refuse_delete}), true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(velmora::services::sync_v1::runtime().block_on<void>(
            backend().client().put(temporary_path(hash, tag).substr(1), "left")));
        auto next = backend();
        if (c.listed) {
            std::vector<AttachmentWanted> wanted;
            for (int i = 0; i < 16; ++i) wanted.push_back({vl_core::sha256_hex(bytes_of(i, 9)), 9});
            ASSERT_EQ(next.holds_attachments(wanted).size(), wanted.size());
        }
        peer_->script(c.rules);
        const std::size_t before = peer_->log().size();
        const std::vector<LeftUpload> own = {mine};
        const auto still = next.remove_left_uploads(own, 24 * 3600);
        peer_->script(json::array());
        EXPECT_EQ(still, c.delete_fails ? own : std::vector<LeftUpload>{});
        EXPECT_EQ(peer_->file(temporary_path(hash, tag)).has_value(), c.delete_fails);
        const auto lines = request_lines(peer_->log());
        EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                             "DELETE " + temporary_path(hash, "*")),
                  1)
            << "one DELETE";
        EXPECT_TRUE(next.uploads_left().empty());
    }

    // An upload moved into place leaves nothing.
    auto whole = backend();
    whole.name_uploads(tag);
    ASSERT_TRUE(whole.put_attachment(hash, bytes));
    EXPECT_TRUE(whole.uploads_left().empty());
}

// Another device's temporary uploads, and the temporary manifests that cut
// writes left, are removed from a listing once the server's clock says they
// have not changed for a day, never sooner; names of another form, in
// another hash's folder or below the account's folder are left alone.
TEST_F(WebDavAttachments, AnotherDevicesTemporaryUploadGoesOnceADayOld) {
    auto store = backend();
    auto put = [&](const std::string& path, long age) {
        ASSERT_TRUE(velmora::services::sync_v1::runtime().block_on<void>(
            store.client().put(path.substr(1), "part")));
        if (age > 0) peer_->age(path, age);
    };
    const std::string h1 = vl_core::sha256_hex("one"), h2 = vl_core::sha256_hex("two");
    const std::string old = temporary_path(h1, std::string(32, 'b'));
    const std::string young = temporary_path(h2, std::string(32, 'c'));
    const std::string almost = temporary_path(h2, std::string(32, 'd'));
    const std::string odd_form = "/" + attachment_remote_path(h1) + ".tmp.x";
    const std::string odd_folder = "/attachments/00/00/" + h1 + ".tmp." + std::string(32, 'b');
    put(old, 2 * 24 * 3600);
    put(young, 0);
    put(almost, 23 * 3600);
    put(odd_form, 2 * 24 * 3600);
    put(odd_folder, 2 * 24 * 3600);
    const std::string old_manifest = "/manifest.json.tmp." + std::string(32, 'e');
    const std::string young_manifest = "/manifest.json.tmp." + std::string(32, 'f');
    const std::string odd_manifest = "/manifest.json.tmp.E" + std::string(31, 'e');
    const std::string deep_manifest = "/notes/manifest.json.tmp." + std::string(32, 'e');
    put(old_manifest, 2 * 24 * 3600);
    put(young_manifest, 23 * 3600);
    put(odd_manifest, 2 * 24 * 3600);
    put(deep_manifest, 2 * 24 * 3600);

    std::vector<AttachmentWanted> wanted;
    for (int i = 0; i < 16; ++i) wanted.push_back({vl_core::sha256_hex(bytes_of(i, 9)), 9});
    ASSERT_EQ(store.holds_attachments(wanted).size(), wanted.size());
    EXPECT_TRUE(store.remove_left_uploads({}, 24 * 3600).empty());
    for (const auto& gone : {old, old_manifest}) EXPECT_FALSE(peer_->file(gone)) << gone;
    for (const auto& kept :
         {young, almost, odd_form, odd_folder, young_manifest, odd_manifest, deep_manifest})
        EXPECT_TRUE(peer_->file(kept)) << kept;

    // A run that asked about few attachments (a HEAD each) lists the store
    // for its leftovers all the same.
    peer_->age(almost, 2 * 24 * 3600);
    peer_->age(young_manifest, 2 * 24 * 3600);
    auto few = backend();
    ASSERT_EQ(few.holds_attachments(std::span(wanted).first(2)).size(), 2u);
    EXPECT_TRUE(few.remove_left_uploads({}, 24 * 3600).empty());
    EXPECT_FALSE(peer_->file(almost));
    EXPECT_FALSE(peer_->file(young_manifest));
    EXPECT_TRUE(peer_->file(young));
}

// A manifest larger than the bound is refused as soon as the bound is
// passed, on WebDAV and on S3 (the fault server plays the bucket too: it
// does not look at the signature).
TEST_F(WebDavAttachments, AManifestOverTheSizeBoundIsRefused) {
    const std::uint64_t over = kMaxRemoteManifestBytes + (1 << 20);
    peer_->script(json::array(
        {{{"method", "GET"}, {"path", "/manifest.json"}, {"answers", {{{"fill", over}}}}},
         {{"method", "GET"}, {"path", "/vlb/manifest.json"}, {"answers", {{{"fill", over}}}}}}));
    const std::string refused = remote_manifest_too_large().display();
    EXPECT_NE(refused.find("256 MiB"), std::string::npos) << refused;

    auto dav = backend().read_manifest();
    ASSERT_FALSE(dav);
    EXPECT_EQ(dav.error().display(), refused);

    S3Config config;
    config.endpoint = peer_->url("");
    config.bucket = "vlb";
    config.access_key = "AKIDTEST";
    config.secret_key = "test-secret";
    auto s3 = S3Backend::open(config);
    ASSERT_TRUE(s3);
    auto read = (*s3)->read_manifest();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), refused);
}

}  // namespace
}  // namespace sync_transport_test
