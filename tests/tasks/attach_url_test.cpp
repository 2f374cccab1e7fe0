// Task attachments from image URLs, downloaded from Python's file server on
// 127.0.0.1: an image is stored under a pasted- name, a page is refused
// with the download's text, the task is checked after the download, and
// without the test switch the program's own address policy refuses the
// loopback server.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "attach_fixture.h"
#include "peer_process.h"

namespace {

namespace fs = std::filesystem;
using attach_test::json;
using test_support::PeerProcess;
using test_support::read_file;

// The explicit lengths keep the zero bytes: built from a plain C string, the second piece would
// end at its first \0 and be empty. The pieces give 8 + 8 + 17 = 33 bytes, the size the stored
// attachment must report.
const std::string kPng =
    std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + std::string(17, '\x01');
const std::string kPage = "<!DOCTYPE html><html><body>请登录</body></html>";

class AttachFromUrl : public attach_test::TaskAttachmentTest {
  protected:
    static void SetUpTestSuite() {
        files_ = new test_support::TempDir();
        test_support::write_file(files_->path() / "shot.png", kPng);
        test_support::write_file(files_->path() / "login.html", kPage);
        // release() hands the server to a raw pointer, so TearDownTestSuite has to delete it. A
        // failed start leaves null here and is reported by SetUp.
        server_ = test_support::start_file_server(files_->path().string()).release();
    }
    static void TearDownTestSuite() {
        // The server goes before the directory it serves. Deleting null is harmless if the start
        // failed.
        delete server_;
        delete files_;
    }
    void SetUp() override {
        TaskAttachmentTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so url() is not reached with
        // a null server.
        ASSERT_NE(server_, nullptr) << "python3 -m http.server did not start";
        state_->fetch_admits_loopback = true;
    }

    static std::string url(const std::string& name) {
        return test_support::file_server_url(*server_, name);
    }

    static inline test_support::TempDir* files_ = nullptr;
    static inline PeerProcess* server_ = nullptr;
};

TEST_F(AttachFromUrl, AnImageIsStoredUnderAPastedName) {
    auto t = task();
    auto a = ok("add_task_attachment_from_url", {{"taskId", t}, {"url", url("shot.png")}});
    auto name = a["file_name"].get<std::string>();
    // The digits differ from run to run, so only the shape is checked; the path check below then
    // uses the actual name.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(pasted-\d{13}\.png)"))) << name;
    EXPECT_EQ(a["rel_path"], rel(t, name));
    EXPECT_EQ(a["mime"], "image/png");
    EXPECT_EQ(a["size"], kPng.size());
    EXPECT_EQ(read_file(stored(a)), kPng);

    // A null referer is accepted like an absent one, and the same image can be attached twice.
    auto again = ok("add_task_attachment_from_url",
                    {{"taskId", t}, {"url", url("shot.png")}, {"referer", nullptr}});
    EXPECT_EQ(again["sort_order"], 1);
}

TEST_F(AttachFromUrl, APageIsRefusedWithTheDownloadTextAndTheTaskIsCheckedAfterIt) {
    auto t = task();
    auto page = error("add_task_attachment_from_url", {{"taskId", t}, {"url", url("login.html")}});
    EXPECT_TRUE(page.starts_with("响应不是有效图片（content-type=text/html")) << page;
    EXPECT_TRUE(page.ends_with("url=" + url("login.html"))) << page;
    // Task 999 does not exist, yet the page's error comes back, so the download was judged first.
    // With a good image the missing task is what gets reported.
    EXPECT_EQ(error("add_task_attachment_from_url", {{"taskId", 999}, {"url", url("login.html")}}),
              page);
    EXPECT_EQ(error("add_task_attachment_from_url", {{"taskId", 999}, {"url", url("shot.png")}}),
              "未找到: 任务 999 不存在");
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(fs::exists(task_folder(t)));
}

TEST_F(AttachFromUrl, TheProgramsOwnPolicyRefusesTheLoopbackServer) {
    // SetUp has just set this switch to true, so it must be undone before the command runs.
    state_->fetch_admits_loopback = false;
    auto t = task();
    auto refused = error("add_task_attachment_from_url", {{"taskId", t}, {"url", url("shot.png")}});
    EXPECT_NE(refused.find("不允许访问本机或内网地址: 127.0.0.1"), std::string::npos) << refused;
    EXPECT_EQ(rows(), 0);
}

}  // namespace
