// The WebDAV client and backend against each real server: what the
// servers disagree about (MKCOL forms, deep listings, folder URLs), the
// texts of refused requests, names that need encoding, and paths or hashes
// from a manifest that must never reach a server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "missing_peer.h"
#include "services/sync_v1/backend_webdav.h"
#include "services/sync_v1/runtime.h"
#include "test_support.h"
#include "webdav_peers.h"

namespace sync_transport_test {

using test_support::kDavPassword;
using test_support::kDavUser;
using test_support::server_name;
using test_support::shared_webdav_peer;
using test_support::WebDavPeer;
using test_support::WebDavServer;
namespace webdav = velmora::services::webdav;
namespace {

namespace fs = std::filesystem;
using velmora::services::sync_v1::BatchItem;
using velmora::services::sync_v1::runtime;
using velmora::services::sync_v1::WebDavBackend;

std::string hash_of(int n) {
    return fmt::format("{:064x}", n);
}

class WebDavServers : public ::testing::TestWithParam<WebDavServer> {
  protected:
    void SetUp() override {
        std::string why;
        peer_ = shared_webdav_peer(GetParam(), why);
        if (!peer_) VL_PEER_MISSING(why);
        folder_ = peer_->fresh_folder();
        backend_ = peer_->backend_for(folder_);
    }

    fs::path on_disk(const std::string& relative) const {
        return peer_->root() / folder_ / relative;
    }

    template <class T>
    T run(boost::asio::awaitable<velmora::Result<T>> work) {
        auto result = runtime().block_on<T>(std::move(work));
        EXPECT_TRUE(result.has_value()) << result.error().display();
        if constexpr (!std::is_void_v<T>) return result.has_value() ? std::move(*result) : T{};
    }

    WebDavPeer* peer_ = nullptr;
    std::string folder_;
    std::unique_ptr<WebDavBackend> backend_;
};

// Folders named with and without a trailing "/", MKCOL of existing levels,
// and a batch whose notes live in several folders: every server takes them.
TEST_P(WebDavServers, FoldersAreMadeOnEveryServer) {
    std::vector<BatchItem> items = {
        {"a/b/c/one.md", "1"}, {"a/b/two.md", "2"}, {"top.md", "3"}, {"x/three.md", "4"}};
    auto results = backend_->put_notes_batch(items, 4);
    ASSERT_EQ(results.size(), items.size());
    for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().display();
    // Again: every level exists now (rclone answers 201, the others 405).
    results = backend_->put_notes_batch(items, 2);
    ASSERT_EQ(results.size(), items.size());
    for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().display();
    for (const auto& item : items)
        EXPECT_EQ(test_support::read_file(on_disk(item.remote_path)), item.text);

    auto client = peer_->client_for(folder_);
    run(client.ensure_dir("/deep/er/"));
    EXPECT_TRUE(fs::is_directory(on_disk("deep/er")));
    // The folder itself is not listed as one of its files, whatever form of
    // href the server gives it.
    EXPECT_EQ(run(client.list_dir()), (std::vector<std::string>{"top.md"}));
}

TEST_P(WebDavServers, DeepAttachmentListingOrItsRefusal) {
    ASSERT_TRUE(backend_->put_attachment(hash_of(1), "one").has_value());
    ASSERT_TRUE(backend_->put_attachment(hash_of(2), "two").has_value());
    ASSERT_TRUE(backend_->put_note("attachments/_gc_marks.json", "{}").has_value());
    test_support::LogCapture log;
    auto listed = backend_->list_attachments();
    ASSERT_TRUE(listed.has_value());
    if (peer_->lists_deep()) {
        EXPECT_EQ(*listed, (std::vector<std::string>{hash_of(1), hash_of(2)}));
        EXPECT_FALSE(log.contains("GC 跳过该 backend"));
    } else {
        EXPECT_TRUE(listed->empty());
        EXPECT_TRUE(log.contains("[sync_v1] WebDAV PROPFIND attachments/ (infinity) 失败 (" +
                                 std::string(webdav::kDepthRefused) + "), GC 跳过该 backend"))
            << fmt::format("{}", fmt::join(log.messages(), "\n"));
    }
}

TEST_P(WebDavServers, NoAttachmentsFolderListsNothingWithoutComplaint) {
    test_support::LogCapture log;
    auto listed = backend_->list_attachments();
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
    if (peer_->lists_deep()) {
        EXPECT_FALSE(log.contains("GC 跳过该 backend"));
    }
}

TEST_P(WebDavServers, WrongPasswordAndMissingFolder) {
    auto wrong = WebDavBackend(peer_->client_for(folder_, "wrong"));
    for (auto result :
         {wrong.test_connection(), wrong.put_note("a.md", "x"), wrong.delete_note("a.md")}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), webdav::kAuthFailed);
    }
    auto read = wrong.read_manifest();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(), webdav::kAuthFailed);

    auto missing = WebDavBackend(peer_->client_for(folder_ + "/no-such-folder"));
    auto tested = missing.test_connection();
    ASSERT_FALSE(tested.has_value());
    EXPECT_EQ(tested.error().display(),
              "云端文件夹不存在或路径无效（404）。请先登录 WebDAV 服务端（如坚果云网页版），"
              "手动创建配置中填写的目录后重试");
    auto root = missing.list_root_files();
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().display(), webdav::kFolderMissing);
}

// Names with blanks, CJK, "?", "#" and "%" are stored under exactly that
// name and listed back decoded; an escape in a name is not a path.
TEST_P(WebDavServers, NamesThatNeedEncodingKeepTheirName) {
    const std::vector<std::string> names = {"笔记 本/a b.md", "q/what?.md",       "h/#1.md",
                                            "p/100%.md",      "%2e%2e/inside.md", "top 顶.md"};
    for (const auto& name : names) {
        ASSERT_TRUE(backend_->put_note(name, "text of " + name).has_value()) << name;
        EXPECT_EQ(test_support::read_file(on_disk(name)), "text of " + name) << name;
        auto got = backend_->get_note(name);
        ASSERT_TRUE(got.has_value() && got->has_value()) << name;
        EXPECT_EQ(**got, "text of " + name);
    }
    EXPECT_FALSE(fs::exists(peer_->root() / "inside.md"));
    auto root = backend_->list_root_files();
    ASSERT_TRUE(root.has_value() && root->has_value());
    EXPECT_EQ(**root, (std::vector<std::string>{"top 顶.md"}));
}

// Paths and hashes from a manifest that break the rules are refused before
// any request: nothing appears outside the folder, and the text says why.
TEST_P(WebDavServers, BadPathsAndHashesNeverReachTheServer) {
    struct Case {
        std::string path;
        std::string why;
    };
    const Case cases[] = {{"../escape.md", "路径含非法段"},
                          {"/abs.md", "不允许绝对路径"},
                          {"a//b.md", "路径含非法段"},
                          {"a\\b.md", "路径含非法字符"},
                          {"c:/x.md", "路径含非法字符"},
                          {"", "路径为空或过长"},
                          {std::string(513, 'a'), "路径为空或过长"}};
    for (const auto& c : cases) {
        for (auto result : {backend_->put_note(c.path, "x"), backend_->delete_note(c.path)}) {
            ASSERT_FALSE(result.has_value()) << c.path;
            EXPECT_TRUE(result.error().display().ends_with(c.why)) << result.error().display();
        }
        auto got = backend_->get_note(c.path);
        ASSERT_FALSE(got.has_value()) << c.path;
    }
    EXPECT_FALSE(fs::exists(peer_->root() / "escape.md"));

    // In a batch the refused item fails alone; the others are uploaded.
    std::vector<BatchItem> items = {{"ok/1.md", "1"}, {"../escape.md", "2"}, {"ok/3.md", "3"}};
    auto results = backend_->put_notes_batch(items, 2);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].has_value());
    ASSERT_FALSE(results[1].has_value());
    EXPECT_TRUE(results[1].error().display().ends_with("路径含非法段"));
    EXPECT_TRUE(results[2].has_value());
    EXPECT_FALSE(fs::exists(peer_->root() / "escape.md"));

    for (const std::string& hash :
         {std::string("../../x"), "A" + std::string(63, 'a'), std::string()}) {
        auto put = backend_->put_attachment(hash, "x");
        ASSERT_FALSE(put.has_value());
        EXPECT_EQ(put.error().display(), "附件 hash 格式不对");
        auto get = backend_->get_attachment(hash);
        ASSERT_FALSE(get.has_value());
        auto has = backend_->has_attachment(hash);
        ASSERT_FALSE(has.has_value());
        EXPECT_EQ(has.error().display(), "附件 hash 格式不对");
    }
    EXPECT_FALSE(fs::exists(on_disk("attachments")));
}

// The manifest goes up under a temporary name and is moved over the old
// one: no temporary file stays, and the old manifest is replaced.
TEST_P(WebDavServers, ManifestReplaceLeavesNoTemporaryFile) {
    velmora::services::sync_v1::SyncManifestV1 manifest;
    manifest.app_version = "1.0.0";
    manifest.generated_at = "2026-03-01 08:30:00";
    for (const char* device : {"first", "second", "third"}) {
        manifest.device = device;
        auto written = backend_->write_manifest(manifest);
        ASSERT_TRUE(written.has_value()) << written.error().display();
    }
    auto root = backend_->list_root_files();
    ASSERT_TRUE(root.has_value() && root->has_value());
    EXPECT_EQ(**root, (std::vector<std::string>{"manifest.json"}));
    auto read = backend_->read_manifest();
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->device, "third");
}

// Attachments are moved into place and leave no temporary file; what the
// store holds is judged by length on every server: from the deep listing
// where the server gives one (rclone), from a HEAD each where it refuses it.
TEST_P(WebDavServers, AttachmentsAreMovedIntoPlaceAndJudgedByLength) {
    std::vector<velmora::services::sync_v1::AttachmentWanted> wanted;
    std::vector<bool> expected;
    for (int i = 0; i < 20; ++i) {
        const std::string bytes(100 + i, static_cast<char>('a' + i));
        wanted.push_back({hash_of(i), bytes.size()});
        expected.push_back(i % 4 != 0 && i % 4 != 1);
        if (i % 4 == 0) continue;  // absent
        ASSERT_TRUE(backend_->put_attachment(hash_of(i), bytes).has_value());
        // cut short behind the backend's back
        if (i % 4 == 1)
            run(backend_->client().put_raw(
                velmora::services::sync_v1::attachment_remote_path(hash_of(i)),
                bytes.substr(0, 10)));
    }
    const auto folder =
        on_disk(velmora::services::sync_v1::attachment_remote_path(hash_of(2))).parent_path();
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    }
    EXPECT_EQ(files, 15u);

    test_support::LogCapture log;
    auto held = backend_->holds_attachments(wanted);
    ASSERT_EQ(held.size(), wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        ASSERT_TRUE(held[i].has_value()) << i << ": " << held[i].error().display();
        EXPECT_EQ(*held[i], expected[i]) << i;
    }
    EXPECT_EQ(log.contains("逐个检查附件"), !peer_->lists_deep());
}

INSTANTIATE_TEST_SUITE_P(WebDav, WebDavServers,
                         ::testing::Values(WebDavServer::Rclone, WebDavServer::Apache,
                                           WebDavServer::Nginx),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace sync_transport_test
