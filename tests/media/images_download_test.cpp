// Note images from an address, downloaded from Python's file server on
// 127.0.0.1: stored under the address's name with the kind the bytes show,
// sealed for an encrypted note; pages, other schemes and (without the test
// switch) the loopback server itself are refused.
#include <gtest/gtest.h>

#include <string>

#include "media_fixture.h"
#include "peer_process.h"

namespace {

using media_test::Json;
using media_test::kPng;
using test_support::PeerProcess;
namespace fs = std::filesystem;

// Drives the image download command against one file server that all tests of the suite share. The
// suite set-up writes three small files and starts the server on their folder; each test then gets
// a fresh application state from the base class, on which SetUp opens the loopback switch, because
// the server's own address would be refused without it. The tests compare the returned path with
// the note's folder and the stored bytes with the served ones.
class ImageDownload : public media_test::MediaTest {
  protected:
    static void SetUpTestSuite() {
        files_ = new test_support::TempDir();
        test_support::write_file(files_->path() / "shot.PNG", kPng);
        test_support::write_file(files_->path() / "renamed.gif", kPng);
        test_support::write_file(files_->path() / "login.html",
                                 "<!DOCTYPE html><html><body>请登录</body></html>");
        // Ownership passes to the raw static pointer and ends in TearDownTestSuite. A server that
        // did not start leaves null here, which SetUp turns into a failure.
        server_ = test_support::start_file_server(files_->path().string()).release();
    }
    static void TearDownTestSuite() {
        // The process goes before the folder it serves from.
        delete server_;
        delete files_;
    }
    void SetUp() override {
        MediaTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so url() does not dereference
        // a null server.
        ASSERT_NE(server_, nullptr) << "python3 -m http.server did not start";
        state_->fetch_admits_loopback = true;
    }
    static std::string url(const std::string& path) {
        return test_support::file_server_url(*server_, path);
    }
    Json download(std::int64_t id, const std::string& address) {
        return ok("download_image_to_assets",
                  {{"noteId", id}, {"url", address}, {"referer", nullptr}});
    }

    static inline test_support::TempDir* files_ = nullptr;
    static inline PeerProcess* server_ = nullptr;
};

TEST_F(ImageDownload, TheImageIsStoredUnderTheAddressNameWithTheKindOfItsBytes) {
    auto id = note();
    // Query and fragment do not reach the file name and the extension is lower-cased:
    // shot.PNG?size=large#x is stored as shot.png.
    EXPECT_EQ(download(id, url("shot.PNG?size=large#x")),
              (folder("images", id) / "shot.png").string());
    EXPECT_EQ(download(id, url("renamed.gif")), (folder("images", id) / "renamed.png").string());
    // Repeating a download answers with the same path, not with a numbered second copy.
    EXPECT_EQ(download(id, url("renamed.gif")), (folder("images", id) / "renamed.png").string());
    EXPECT_EQ(test_support::read_file(folder("images", id) / "shot.png"), kPng);

    auto sealed_note = encrypted_note();
    unlock_vault();
    auto sealed = download(sealed_note, url("shot.PNG")).get<std::string>();
    EXPECT_EQ(sealed, (folder("images", sealed_note) / "shot.png.enc").string());
    EXPECT_NE(test_support::read_file(sealed), kPng);
}

TEST_F(ImageDownload, PagesOtherSchemesAndMissingNotesAreRefused) {
    auto id = note();
    auto page = error("download_image_to_assets", {{"noteId", id}, {"url", url("login.html")}});
    EXPECT_TRUE(page.starts_with("响应不是有效图片（content-type=text/html")) << page;
    const std::pair<const char*, const char*> others[] = {
        {"ftp://127.0.0.1/shot.png", "图片链接不安全: 只支持 http 和 https 链接"},
        {"file:///etc/passwd", "图片链接不安全: 只支持 http 和 https 链接"},
        {"data:image/png;base64,AAAA", "图片链接不安全: 链接格式无效"},
        {"javascript:alert(1)", "图片链接不安全: 链接格式无效"},
    };
    for (const auto& [other, text] : others)
        EXPECT_EQ(error("download_image_to_assets", {{"noteId", id}, {"url", other}}), text);
    EXPECT_EQ(error("download_image_to_assets", {{"noteId", 999}, {"url", url("shot.PNG")}}),
              "未找到: 笔记 999 不存在");
    // The refusals above must not leave even an empty folder behind for the note.
    EXPECT_FALSE(fs::exists(folder("images", id)));

    state_->fetch_admits_loopback = false;
    auto loopback = error("download_image_to_assets", {{"noteId", id}, {"url", url("shot.PNG")}});
    EXPECT_NE(loopback.find("不允许访问本机或内网地址: 127.0.0.1"), std::string::npos) << loopback;
}

}  // namespace
