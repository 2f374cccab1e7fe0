// The clipping commands against a page server on 127.0.0.1 (tests/peers/
// clip_peer.py over tests/import/fixtures/clip): the note's title, source
// line, content and stored images; redirects, errors, a page too large, a
// type that is no page and refused schemes; the HTML answer for the editor.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "peer_process.h"
#include "state_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::PeerProcess;

class ClipCommands : public test_support::StateCommandTest {
  protected:
    // GoogleTest calls this once before the first test of the suite. release hands the process
    // over to the raw pointer, which is then deleted in TearDownTestSuite. The -u option stops
    // Python from buffering its output, so what the server prints arrives at once.
    static void SetUpTestSuite() {
        server_ = PeerProcess::start({"/usr/bin/python3", "-u",
                                      std::string(VELMORA_TEST_PEERS_DIR) + "/clip_peer.py",
                                      std::string(VELMORA_IMPORT_FIXTURES_DIR) + "/clip"},
                                     "Serving HTTP on")
                      .release();
    }
    // Deleting a null pointer does nothing, so this also holds when the server did not start.
    static void TearDownTestSuite() { delete server_; }
    // The assertion stands before any use of server_: a fatal failure in SetUp makes GoogleTest
    // skip the test body, so url does not dereference a null pointer.
    void SetUp() override {
        StateCommandTest::SetUp();
        ASSERT_NE(server_, nullptr) << "clip_peer.py did not start";
        state_->fetch_admits_loopback = true;
    }

    // The port is asked of the running process, so an address can be built only after the server
    // has started.
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(server_->number_after("port")) + path;
    }
    // Takes a path on the test server and expects success; a null folder leaves the note outside
    // any folder.
    Json clip(const std::string& path, Json folder = nullptr) {
        return ok("clip_url_to_note", {{"url", url(path)}, {"folderId", folder}});
    }
    // Takes a whole address instead of a path, so that other schemes and malformed links can be
    // sent too.
    std::string clip_error(const std::string& address) {
        return error("clip_url_to_note", {{"url", address}, {"folderId", nullptr}});
    }
    // Each note has its own image folder, named by its id.
    fs::path images(std::int64_t note_id) const {
        return fs::path(state_->data_dir) / "vl_assets" / "images" / std::to_string(note_id);
    }
    // With an error code the iterator does not throw on a missing folder, and the result is simply
    // empty. The names are sorted because directory order is unspecified.
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    // Owned by the suite from SetUpTestSuite to TearDownTestSuite; the tests just borrow it.
    static inline PeerProcess* server_ = nullptr;
};

TEST_F(ClipCommands, AnArticleBecomesANoteWithItsSourceTitleTextAndImages) {
    auto folder = exec("INSERT INTO folders (name) VALUES ('剪藏')");
    Json note = clip("/page/article.html", folder);
    const std::int64_t id = note["id"];
    const std::string content = note["content"];
    EXPECT_EQ(note["title"], "深海探测报告");
    EXPECT_EQ(note["folder_id"], folder);
    // The source line is a Markdown quote with the address in angle brackets, and an empty line
    // parts it from the text.
    EXPECT_TRUE(content.starts_with("> 来源: <" + url("/page/article.html") + ">\n\n")) << content;

    // The answer is the note as stored, in the note record's form.
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", id), content);
    // Compared as a sequence below, so a key that is added, dropped or moved in the note record
    // makes the test fail.
    const std::vector<std::string> keys = {
        "id",         "title",      "content",    "folder_id",        "is_daily",
        "daily_date", "is_pinned",  "is_hidden",  "is_encrypted",     "is_scratch",
        "word_count", "created_at", "updated_at", "source_file_path", "source_file_type",
        "sort_order", "note_type"};
    std::vector<std::string> got;
    for (const auto& [key, v] : note.items()) got.push_back(key);
    EXPECT_EQ(got, keys);

    EXPECT_TRUE(contains(content, "## 下潜到一万米")) << content;
    EXPECT_TRUE(contains(content, "**深度**")) << content;
    // The link is expected as a full address on the server, since a relative one would lead
    // nowhere from inside a note.
    EXPECT_TRUE(contains(content, "[更多报道](" + url("/more") + ")")) << content;
    // None of these may reach the note. The <img entry is there because pictures have to appear in
    // Markdown form, not as raw HTML.
    for (const char* gone :
         {"trackingScriptText", "hidden-style-text", "注释", "新闻导航", "海洋新闻网首页", "侧栏",
          "网站页脚", "文章页脚", "订阅表单", "请启用脚本", "脚本写出", "记者", "javascript",
          "alert", "onclick", "<img", "ads.example"})
        EXPECT_FALSE(contains(content, gone)) << gone << " in\n" << content;

    // Images stored with the note under their stored form; the one that
    // failed keeps its web address; the repeated one is stored once.
    EXPECT_EQ(names(images(id)), (std::vector<std::string>{"lazy.png", "photo.png", "wide.png"}));
    // Notes refer to stored images through this scheme and the path below the data directory, not
    // through a file path.
    const std::string prefix = "vl-asset://vl_assets/images/" + std::to_string(id) + "/";
    EXPECT_TRUE(contains(content, "![海底照片](" + prefix + "photo.png)")) << content;
    // The second use of the picture points to the same file, which is why the folder holds three
    // names for four working references.
    EXPECT_TRUE(contains(content, "![又一次](" + prefix + "photo.png)")) << content;
    EXPECT_TRUE(contains(content, "![延迟](" + prefix + "lazy.png)")) << content;
    EXPECT_TRUE(contains(content, "![宽图](" + prefix + "wide.png)")) << content;
    EXPECT_TRUE(contains(content, "![失效](" + url("/img/missing.png") + ")")) << content;
    // The eight bytes are the PNG signature, so the stored file starts as an image does.
    EXPECT_EQ(test_support::read_file(images(id) / "photo.png").substr(0, 8),
              std::string("\x89PNG\r\n\x1a\n"));
}

TEST_F(ClipCommands, PagesWithoutArticleInGbkOrUntypedAreClippedFromTheirText) {
    Json plain = clip("/page/plain.html");
    const std::string content = plain["content"];
    EXPECT_EQ(plain["title"], "Field Notes: Tide Pools");
    EXPECT_EQ(plain["folder_id"], nullptr);
    EXPECT_TRUE(contains(content, "# Tide Pools at Dawn")) << content;
    EXPECT_TRUE(contains(content, "always keep an eye on the returning water.")) << content;
    for (const char* gone : {"Archive", "sidebar", "Privacy"})
        EXPECT_FALSE(contains(content, gone)) << gone << " in\n" << content;

    Json gbk = clip("/page/gbk.html");
    EXPECT_EQ(gbk["title"], "中文编码的网页");
    EXPECT_TRUE(contains(gbk["content"], "这是一段用国标编码写成的正文，剪藏后应当是正确的中文。"))
        << gbk["content"];
    // The first of the two characters is traditional and is part of GBK but not of the smaller
    // GB2312, so a decoder for the smaller set would lose it.
    EXPECT_TRUE(contains(gbk["content"], "“龍”和“龙”")) << gbk["content"];

    Json untyped = clip("/untyped");
    EXPECT_EQ(untyped["title"], "无类型");
    // The whole content is compared here: source line, empty line, text and nothing after it.
    EXPECT_EQ(untyped["content"], "> 来源: <" + url("/untyped") + ">\n\n正文");
}

TEST_F(ClipCommands, RedirectsAreFollowedAndTheSourceIsWhereThePageCameFrom) {
    // The redirects end at the article, and the source line names that last address, not /chain/3
    // as it was sent. Three stay within the limit of five; /chain/9 goes past it.
    Json note = clip("/chain/3");
    EXPECT_EQ(note["title"], "深海探测报告");
    EXPECT_TRUE(
        std::string(note["content"]).starts_with("> 来源: <" + url("/page/article.html") + ">"))
        << note["content"];
    EXPECT_EQ(clip_error(url("/chain/9")), "网页重定向次数过多（超过 5 次）");
}

TEST_F(ClipCommands, FailuresAreToldAndCreateNoNote) {
    // Each address is paired with its full message. The one with outer blanks, an inner space and
    // a Chinese character gets as far as a 404, so it was trimmed and made fit to send. For
    // text/plain the message names the type without its charset parameter.
    const std::pair<std::string, std::string> cases[] = {
        {url("/nothing-here"), "网页请求失败: HTTP 404"},
        {" " + url("/page/no such 页.html") + "\n", "网页请求失败: HTTP 404"},
        {url("/big"), "网页过大（超过 8 MB），无法剪藏"},
        {url("/big?stream"), "网页过大（超过 8 MB），无法剪藏"},
        {url("/pdf"), "该链接不是网页（类型为 application/pdf），只能剪藏 HTML 页面"},
        {url("/page/plain.html?type=text/plain;%20charset=utf-8"),
         "该链接不是网页（类型为 text/plain），只能剪藏 HTML 页面"},
        {"file:///etc/passwd", "只能剪藏 http 或 https 网页，不支持 file: 链接"},
        {"ftp://127.0.0.1/page.html", "只能剪藏 http 或 https 网页，不支持 ftp: 链接"},
        {"javascript:alert(1)", "只能剪藏 http 或 https 网页，不支持 javascript: 链接"},
        {"   ", "请输入要剪藏的网页链接"},
        {"http://", "无法剪藏该链接: 链接缺少主机名"},
    };
    for (const auto& [address, text] : cases) EXPECT_EQ(clip_error(address), text) << address;

    // The page itself can be clipped, so the missing folder is the cause of this refusal.
    EXPECT_EQ(error("clip_url_to_note", {{"url", url("/page/plain.html")}, {"folderId", 999}}),
              "未找到: 文件夹 999 不存在");
    // Turns off what SetUp switched on: the same article that other tests clip is now refused for
    // its address.
    state_->fetch_admits_loopback = false;
    EXPECT_EQ(clip_error(url("/page/article.html")),
              "无法剪藏该链接: 不允许访问本机或内网地址: 127.0.0.1");
    // Counted after the failures above, so a note left behind by one of them would show here.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 0);
    EXPECT_EQ(error("clip_url_to_note", {{"folderId", nullptr}}),
              "invalid args `url` for command `clip_url_to_note`: command clip_url_to_note "
              "missing required key url");
}

TEST_F(ClipCommands, ImagesThatCannotBeStoredLeaveTheNoteWithItsWebAddresses) {
    // The images folder is a file: no image of any note can be stored.
    fs::create_directories(fs::path(state_->data_dir) / "vl_assets");
    // A plain file now has the name of the images folder, so no folder for the note can be made
    // below it.
    test_support::write_file(fs::path(state_->data_dir) / "vl_assets" / "images", "in the way");
    Json note = clip("/page/article.html");
    const std::string content = note["content"];
    // The command still succeeds, and each picture keeps its full web address, as a single failed
    // download does.
    EXPECT_TRUE(contains(content, "![海底照片](" + url("/img/photo.png") + ")")) << content;
    EXPECT_TRUE(contains(content, "![延迟](" + url("/img/lazy.png") + ")")) << content;
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1",
                                 note["id"].get<std::int64_t>()),
              content);
}

TEST_F(ClipCommands, HtmlForTheEditorHasItsImagesStoredWithTheNote) {
    auto id = exec("INSERT INTO notes (title, content) VALUES ('草稿', '')");
    // The note has to exist beforehand, because the images are stored under its id. The address
    // redirects, and the answer's url is the final one.
    Json answer = ok("clip_url_to_html", {{"url", url("/chain/1")}, {"noteId", id}});
    std::vector<std::string> keys;
    for (const auto& [key, v] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "html", "url"}));
    EXPECT_EQ(answer["title"], "深海探测报告");
    EXPECT_EQ(answer["url"], url("/page/article.html"));
    const std::string html = answer["html"];
    const std::string prefix = "vl-asset://vl_assets/images/" + std::to_string(id) + "/";
    // The source is replaced and the alt text kept; the picture that could not be fetched stays
    // with its web address.
    EXPECT_TRUE(contains(html, "<img src=\"" + prefix + "photo.png\" alt=\"海底照片\">")) << html;
    EXPECT_TRUE(contains(html, "<img src=\"" + url("/img/missing.png") + "\" alt=\"失效\">"))
        << html;
    EXPECT_TRUE(contains(html, "<h2>下潜到一万米</h2>")) << html;
    // The answer is HTML, so these are looked for as tags and attributes, not just as words.
    for (const char* gone :
         {"<script", "onclick", "onerror", "javascript", "<form", "<nav", "<iframe"})
        EXPECT_FALSE(contains(html, gone)) << gone << " in\n" << html;
    // The files are the same three that clip_url_to_note stores for this page.
    EXPECT_EQ(names(images(id)), (std::vector<std::string>{"lazy.png", "photo.png", "wide.png"}));
    // The note itself is not touched.
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", id), "");

    EXPECT_EQ(error("clip_url_to_html", {{"url", url("/page/article.html")}, {"noteId", 999}}),
              "未找到: 笔记 999 不存在");
    EXPECT_EQ(error("clip_url_to_html", {{"url", url("/pdf")}, {"noteId", id}}),
              "该链接不是网页（类型为 application/pdf），只能剪藏 HTML 页面");
}

}  // namespace
