// The manifest and note routes over TLS: the path rule, the order of the
// refusals, the compact manifest, the paths kept for their own routes, and
// the failure answer of a file operation.
#include <gtest/gtest.h>

#include <filesystem>

#include "lan_fixture.h"
#include "services/sync_v1/backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/manifest.h"
#include "vl_core/hash.h"

namespace {

using namespace lan_test;
namespace fs = std::filesystem;

constexpr const char* kManifest =
    R"({"manifestVersion":1,"appVersion":"3.5.3","device":"phone","generatedAt":"2026-01-02 03:04:05","entries":[],"unknownMember":{"x":1}})";

// A path of `bytes` bytes in segments short enough for the file system.
std::string long_path(std::size_t bytes) {
    std::string path;
    while (path.size() + 101 < bytes) path += std::string(100, 'x') + "/";
    return path + std::string(bytes - path.size(), 'y');
}

class NoteRoutesTest : public LanServerTest {
  protected:
    void SetUp() override {
        LanServerTest::SetUp();
        start();
        lease_ = take_lease();
    }
    // Opened by the first request: the server ends a connection that shows
    // no token soon after its handshake, and the tests prepare the vault
    // first.
    TlsClient& c() {
        if (!c_) c_.emplace(port());
        return *c_;
    }
    Reply put_note(const std::string& query, std::string body) {
        return c().request(http::verb::put, "/vl-lan/v1/note?" + query, auth(token_, lease_),
                           std::move(body));
    }
    std::string lease_;
    std::optional<TlsClient> c_;
};

TEST_F(NoteRoutesTest, PathRuleAnswers) {
    struct Case {
        std::string query;
        unsigned status;
        std::string body;
    } cases[] = {
        {"path=notes/a.md", 204, ""},
        {"path=" + long_path(512), 204, ""},
        {"path=" + long_path(513), 400, "路径为空或过长"},
        {"path=", 400, "路径为空或过长"},
        {"path=/notes/a.md", 400, "不允许绝对路径"},
        {"path=notes%5Ca.md", 400, "路径含非法字符"},
        {"path=C:notes/a.md", 400, "路径含非法字符"},
        {"path=notes%00a.md", 400, "路径含非法字符"},
        {"path=notes//a.md", 400, "路径含非法段"},
        {"path=notes/", 400, "路径含非法段"},
        {"path=./a.md", 400, "路径含非法段"},
        {"path=notes/../a.md", 400, "路径含非法段"},
        {"path=notes/.../a.md", 204, ""},
        {"path=notes/+blank.md", 204, ""},
        {"other=1&path=a+b.md", 204, ""},
        {"path=notes%2Fb.md", 204, ""},
        // The manifest and attachment files have routes that check what
        // they store; the collection's marks file is written as a note.
        {"path=manifest.json", 400, "该路径不能作为笔记写入（清单和附件请用各自的接口）"},
        {"path=attachments/ab/cd/x", 400, "该路径不能作为笔记写入（清单和附件请用各自的接口）"},
        {"path=attachments/_gc_marks.json", 204, ""},
    };
    std::string three_byte(171 * 3, '\0');
    for (int i = 0; i < 171; ++i) three_byte.replace(i * 3, 3, "笔");
    EXPECT_EQ(put_note("path=" + three_byte, "x").status, 400u) << "513 bytes in 171 characters";
    for (const auto& tc : cases) {
        auto reply = put_note(tc.query, "text");
        EXPECT_EQ(reply.status, tc.status) << tc.query;
        EXPECT_EQ(reply.body, tc.body) << tc.query;
    }
    EXPECT_EQ(test_support::read_file(fs::path(vault()) / "a b.md"), "text");
    EXPECT_EQ(test_support::read_file(fs::path(vault()) / "notes/b.md"), "text");
    EXPECT_EQ(test_support::read_file(fs::path(vault()) / "notes/ blank.md"), "text");
    EXPECT_FALSE(fs::exists(fs::path(vault()) / "manifest.json"));
}

TEST_F(NoteRoutesTest, RefusalOrder) {
    // The query is decoded first, then the token, then the lease, then the
    // path, then the body.
    auto no_path = c().request(http::verb::put, "/vl-lan/v1/note", {}, "x");
    EXPECT_EQ(no_path.status, 400u);
    EXPECT_TRUE(no_path.body.starts_with("Failed to deserialize query string")) << no_path.body;
    auto twice = c().request(http::verb::get, "/vl-lan/v1/note?path=a&path=b", auth(token_));
    EXPECT_EQ(twice.status, 400u);
    EXPECT_EQ(
        c().request(http::verb::get, "/vl-lan/v1/note?path=/x", {{"Authorization", "Bearer no"}})
            .status,
        401u);
    EXPECT_EQ(c().request(http::verb::delete_, "/vl-lan/v1/note?path=/x", auth(token_)).status,
              423u);
    auto both_bad = put_note("path=/x", "\xff\xfe");
    EXPECT_EQ(both_bad.body, "不允许绝对路径");
    auto not_utf8 = put_note("path=x.md", "\xff\xfe");
    EXPECT_EQ(not_utf8.status, 400u);
    EXPECT_EQ(not_utf8.body, "笔记不是 UTF-8");
    auto manifest_no_lease =
        c().request(http::verb::put, "/vl-lan/v1/manifest", auth(token_), "not json");
    EXPECT_EQ(manifest_no_lease.status, 423u);
    EXPECT_EQ(manifest_no_lease.body, "lease required");
}

TEST_F(NoteRoutesTest, NoteReadWriteDelete) {
    ASSERT_EQ(put_note("path=notes/a.md", "# 标题\r\n正文").status, 204u);
    ASSERT_EQ(put_note("path=notes/empty.md", "").status, 204u);
    // A folder is no note, full or empty: refused, and it stays.
    fs::create_directories(fs::path(vault()) / "notes/empty-folder");
    for (const char* folder : {"notes", "notes/empty-folder"}) {
        auto reply = c().request(http::verb::delete_, std::string("/vl-lan/v1/note?path=") + folder,
                                 auth(token_, lease_));
        EXPECT_EQ(reply.status, 400u) << folder;
        EXPECT_EQ(reply.body, "该路径是文件夹，不能作为笔记删除") << folder;
    }
    EXPECT_TRUE(fs::is_directory(fs::path(vault()) / "notes/empty-folder"));
    EXPECT_TRUE(fs::exists(fs::path(vault()) / "notes/empty.md"));
    auto got = c().request(http::verb::get, "/vl-lan/v1/note?path=notes/a.md", auth(token_));
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.header("content-type"), "text/markdown; charset=utf-8");
    EXPECT_EQ(got.body, "# 标题\r\n正文");
    EXPECT_EQ(
        c().request(http::verb::get, "/vl-lan/v1/note?path=notes/empty.md", auth(token_)).body, "");
    test_support::write_file(fs::path(vault()) / "notes/bad.md",
                             "a\xff"
                             "b");
    EXPECT_EQ(c().request(http::verb::get, "/vl-lan/v1/note?path=notes/bad.md", auth(token_)).body,
              "a\xEF\xBF\xBD"
              "b");
    auto del =
        c().request(http::verb::delete_, "/vl-lan/v1/note?path=notes/a.md", auth(token_, lease_));
    EXPECT_EQ(del.status, 204u);
    auto absent = c().request(http::verb::get, "/vl-lan/v1/note?path=notes/a.md", auth(token_));
    EXPECT_EQ(absent.status, 404u);
    EXPECT_EQ(absent.body, "not found");
    EXPECT_EQ(
        c().request(http::verb::delete_, "/vl-lan/v1/note?path=notes/a.md", auth(token_, lease_))
            .status,
        204u);
}

TEST_F(NoteRoutesTest, InternalErrorsAreLoggedAndAnsweredWithoutThePath) {
    fs::create_directories(fs::path(vault()) / "notes/dir.md");
    fs::create_directories(fs::path(vault()) / "manifest.json");
    test_support::LogCapture log;
    for (const char* target : {"/vl-lan/v1/note?path=notes/dir.md", "/vl-lan/v1/manifest"}) {
        auto reply = c().request(http::verb::get, target, auth(token_));
        EXPECT_EQ(reply.status, 500u) << target;
        EXPECT_EQ(reply.body, "处理请求失败，详情见电脑端的日志") << target;
    }
    EXPECT_EQ(log.count("[lan-sync] 处理请求失败: "), 2u);
    // The log says where: the manifest's read names its file.
    EXPECT_TRUE(log.contains((fs::path(vault()) / "manifest.json").string()));
}

TEST_F(NoteRoutesTest, TheManifestAndListedAttachmentsAreNeverDeletedAsNotes) {
    namespace sync_v1 = velmora::services::sync_v1;
    sync_v1::LocalBackend store(vault());
    const std::string listed = vl_core::sha256_hex("listed");
    const std::string unused = vl_core::sha256_hex("unused");
    ASSERT_TRUE(store.put_attachment(listed, "listed"));
    ASSERT_TRUE(store.put_attachment(unused, "unused"));
    sync_v1::SyncManifestV1 manifest;
    manifest.attachments.push_back({listed, 6, std::nullopt, std::nullopt, {}});
    ASSERT_TRUE(store.write_manifest(manifest));
    ASSERT_EQ(put_note("path=attachments/_gc_marks.json", "{}").status, 204u);

    auto note = [&](http::verb verb, const std::string& path) {
        return c().request(verb, "/vl-lan/v1/note?path=" + path, auth(token_, lease_));
    };
    const std::string not_a_note = "该路径不能作为笔记删除（清单和附件请用各自的接口）";
    struct Case {
        http::verb verb;
        std::string path;
        unsigned status;
        std::string body;
    } cases[] = {
        {http::verb::delete_, "manifest.json", 400, not_a_note},
        // Read as a note, any file of the vault changes nothing.
        {http::verb::get, sync_v1::attachment_remote_path(listed), 200, "listed"},
        {http::verb::delete_, sync_v1::attachment_remote_path(listed), 400,
         "清单中仍在使用的附件不能删除"},
        {http::verb::delete_, "attachments/ab/cd/x", 400, not_a_note},
        {http::verb::delete_, "attachments/" + unused, 400, not_a_note},
        {http::verb::get, "attachments/_gc_marks.json", 200, "{}"},
        // What the collection of unused attachments deletes.
        {http::verb::delete_, sync_v1::attachment_remote_path(unused), 204, ""},
        {http::verb::delete_, "attachments/_gc_marks.json", 204, ""},
    };
    for (const auto& tc : cases) {
        auto reply = note(tc.verb, tc.path);
        EXPECT_EQ(reply.status, tc.status) << tc.path;
        EXPECT_EQ(reply.body, tc.body) << tc.path;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::path(vault()) / "manifest.json"));
    EXPECT_EQ(store.get_attachment(listed)->value_or(""), "listed");
    EXPECT_FALSE(store.get_attachment(unused)->has_value());
}

TEST_F(NoteRoutesTest, ManifestRoundTripInCompactForm) {
    auto none = c().request(http::verb::get, "/vl-lan/v1/manifest", auth(token_));
    EXPECT_EQ(none.status, 404u);
    EXPECT_EQ(none.body, "no manifest");
    auto bad = c().request(http::verb::put, "/vl-lan/v1/manifest", auth(token_, lease_), "{");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_TRUE(bad.body.starts_with("manifest 解析失败: ")) << bad.body;
    ASSERT_EQ(
        c().request(http::verb::put, "/vl-lan/v1/manifest", auth(token_, lease_), kManifest).status,
        204u);
    auto got = c().request(http::verb::get, "/vl-lan/v1/manifest", auth(token_));
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_EQ(
        got.body,
        R"({"manifestVersion":1,"appVersion":"3.5.3","device":"phone","generatedAt":"2026-01-02 03:04:05","entries":[]})");
    // Stored in the backends' own (indented) form.
    EXPECT_NE(test_support::read_file(fs::path(vault()) / "manifest.json").find("\n  "),
              std::string::npos);
}

}  // namespace
