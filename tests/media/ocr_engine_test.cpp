// Text recognition through the commands, with a stand-in engine script and
// a stand-in PDF library put into a resource folder and found there by the
// start-up look-up. The engine path and the library are process-wide and
// set once, so the cases without them run in fresh processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "commands/ocr.h"
#include "crypto/vault.h"
#include "lib/native_components.h"
#include "services/ocr.h"
#include "services/pdf.h"
#include "state_fixture.h"
#include "test_support.h"
#include "util/byte_view.h"

namespace {

namespace fs = std::filesystem;
using velmora::lib::ResourceDir;

constexpr const char* kUnavailable = "OCR 引擎不可用（当前平台无 RapidOCR-json 二进制）";

void install(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

// The program's resource folder with both components, looked up once per
// process the way the set-up step does.
struct Shipped {
    test_support::TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    fs::path engine = dir.path() / "resources" / "ocr" / "RapidOCR-json";

    Shipped() {
        install(VL_FAKE_OCR_ENGINE, engine);
        install(VL_PDFIUM_PAGES_STUB, dir.path() / "resources" / "pdfium" / "libpdfium.so");
        // Comes last because the look-up can only find files that are already in place.
        velmora::lib::init_pdf_and_ocr(ResourceDir(dir.path()));
    }
    fs::path engine_dir() const { return engine.parent_path(); }
};

// Built on the first call and not at program start. A fresh process that does not call this
// therefore still has no engine and no library set, which the tests at the end of the file depend
// on.
Shipped& shipped() {
    static Shipped components;
    return components;
}

// The pids the engine wrote, one per request, since the last clear.
std::vector<std::string> engine_requests() {
    // If the log does not exist, the stream fails to open, the loop does not run and the list is
    // empty. That is how tests see that the engine was not asked at all.
    std::ifstream in(shipped().engine_dir() / "requests.log");
    std::vector<std::string> pids;
    for (std::string line; std::getline(in, line);) pids.push_back(line);
    return pids;
}

class OcrCommandTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        ASSERT_EQ(velmora::commands::ocr::ocr_engine_path(), shipped().engine);
        std::error_code ec;
        // Drops what the previous test logged, so that engine_requests() counts this test's
        // requests alone. A log that is not there is no error.
        fs::remove(shipped().engine_dir() / "requests.log", ec);
    }
    fs::path file(const std::string& name, std::string_view bytes) {
        fs::path p = dir_.path() / name;
        test_support::write_file(p, bytes);
        return p;
    }
};

TEST_F(OcrCommandTest, ImageTextComesBackLineByLine) {
    fs::path image = file("scan.png", "第一行 text\n第二行");
    EXPECT_EQ(ok("ocr_image", {{"path", image.string()}}), "第一行 text\n第二行");
    // The engine ran in its own folder, where its models lie.
    EXPECT_EQ(engine_requests().size(), 1u);
}

TEST_F(OcrCommandTest, ASealedImageIsReadOnlyWhileTheVaultIsOpen) {
    velmora::crypto::Key key{};
    key.fill(0x42);
    ASSERT_TRUE(velmora::crypto::store_vault_key(state_->vault_key, key));
    // Sealed with the key the command will find in the slot, so the plain text of the file is what
    // the engine gets to read.
    auto sealed = velmora::crypto::encrypt_with_vault_key(
        state_->vault_key, velmora::util::byte_view(std::string_view("密文里的字\nline 2")));
    ASSERT_TRUE(sealed.has_value());
    fs::path image = file("scan.png.enc", std::string(sealed->begin(), sealed->end()));
    EXPECT_EQ(ok("ocr_image", {{"path", image.string()}}), "密文里的字\nline 2");

    // The file stays as it is; only the key is gone, and the same call now has to fail.
    ASSERT_TRUE(velmora::crypto::clear_vault_key(state_->vault_key));
    EXPECT_EQ(error("ocr_image", {{"path", image.string()}}), "vault 未解锁");
}

TEST_F(OcrCommandTest, EngineOutcomes) {
    // The content picks what the engine does, and ok decides whether answer is compared with the
    // returned text or with the error text.
    struct Case {
        const char* content;
        bool ok;
        std::string answer;
    };
    // An image without text is a success with an empty string, not a failure. The limit in the
    // FLOOD case is 16 * 1024 * 1024 = 16777216 bytes.
    const std::vector<Case> cases = {
        {"NOTEXT", true, ""},
        {"ERROR", false, "OCR 识别失败（代码 203）: 图片解码失败"},
        {"CRASH", false, "OCR 引擎异常退出（退出码 3）"},
        {"FLOOD", false, "OCR 引擎输出过长（超过 16777216 字节）"},
    };
    for (const auto& c : cases) {
        fs::path image = file("case.png", c.content);
        // Called directly and not through ok() or error(), because the table mixes successes and
        // failures.
        auto out = invoker_.call("ocr_image", {{"path", image.string()}});
        ASSERT_TRUE(out.answered_once()) << c.content;
        EXPECT_EQ(out.answer().ok, c.ok) << c.content;
        EXPECT_EQ(c.ok ? out.answer().value().get<std::string>() : out.answer().error(), c.answer)
            << c.content;
    }
}

TEST_F(OcrCommandTest, ImageArgumentsAreCheckedBeforeTheEngineStarts) {
    fs::path missing = dir_.path() / "missing.png";
    EXPECT_EQ(error("ocr_image", {{"path", missing.string()}}),
              "未找到: 图片不存在: " + missing.string());
    // The path exists here, so a folder gets a different text from a missing file. The empty path
    // below counts as missing and leaves nothing after the colon.
    EXPECT_EQ(error("ocr_image", {{"path", dir_.path().string()}}),
              "不是图片文件: " + dir_.path().string());
    EXPECT_EQ(error("ocr_image", {{"path", ""}}), "未找到: 图片不存在: ");
    EXPECT_EQ(error("ocr_image"),
              "invalid args `path` for command `ocr_image`: command ocr_image missing required "
              "key path");
    EXPECT_TRUE(engine_requests().empty());
}

TEST_F(OcrCommandTest, PdfPagesAreReadByOneEngineInOrder) {
    fs::path pdf = file("doc.pdf", "%PDF-stub pages=3");
    // The page images go to a folder of their own under TMPDIR, removed
    // with the call.
    const fs::path temp = dir_.path() / "tmp";
    fs::create_directories(temp);
    const char* saved = std::getenv("TMPDIR");
    // Copied because the setenv below may invalidate the pointer getenv returned. Afterwards saved
    // only tells whether the variable was set at all.
    const std::string saved_value = saved ? saved : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    // The second page has no text and adds nothing.
    EXPECT_EQ(ok("ocr_pdf", {{"path", pdf.string()}}), "第1页文字\n\n第3页文字");
    // A variable that was not set before is removed again, since an empty TMPDIR is not the same
    // as none.
    saved ? ::setenv("TMPDIR", saved_value.c_str(), 1) : ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(temp));
    auto requests = engine_requests();
    // Three pages make three log lines, the page without text included. One distinct pid among
    // them means that a single engine process served the whole document.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(std::set<std::string>(requests.begin(), requests.end()).size(), 1u);

    // With a limit of 1 the third page's text is missing from the answer; a null limit below reads
    // the whole document, as leaving the key out does.
    EXPECT_EQ(ok("ocr_pdf", {{"path", pdf.string()}, {"maxPages", 1}}), "第1页文字");
    EXPECT_EQ(ok("ocr_pdf", {{"path", pdf.string()}, {"maxPages", nullptr}}),
              "第1页文字\n\n第3页文字");
    EXPECT_EQ(ok("ocr_pdf", {{"path", file("empty.pdf", "%PDF-stub pages=0").string()}}), "");
}

TEST_F(OcrCommandTest, PdfFailures) {
    fs::path missing = dir_.path() / "missing.pdf";
    EXPECT_EQ(error("ocr_pdf", {{"path", missing.string()}}),
              "未找到: PDF 文件不存在: " + missing.string());
    EXPECT_EQ(error("ocr_pdf", {{"path", file("locked.pdf", "%PDF-stub locked").string()}}),
              "PDF 打开失败: 文件受密码保护");
    EXPECT_EQ(error("ocr_pdf", {{"path", file("junk.pdf", "hello").string()}}),
              "PDF 打开失败: 不是有效的 PDF 文件");
    fs::path pdf = file("doc.pdf", "%PDF-stub pages=2");
    // Zero has the right type and fails the range check, while the string "2" below already fails
    // when the arguments are read. For the latter only the start of the message is compared: rfind
    // with position 0 returns 0 exactly when the text begins with the prefix.
    EXPECT_EQ(error("ocr_pdf", {{"path", pdf.string()}, {"maxPages", 0}}),
              "参数无效: maxPages 必须大于 0");
    EXPECT_EQ(error("ocr_pdf", {{"path", pdf.string()}, {"maxPages", "2"}})
                  .rfind("invalid args `maxPages` for command `ocr_pdf`: ", 0),
              0u);
    // Refused before the engine starts.
    EXPECT_TRUE(engine_requests().empty());
}

// The state of a process from /proc: "Z" for a zombie, "" once it is gone.
std::string process_state(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. In "42 (sh) Z 1" it is at index 6 and the
    // state letter two further on, at 8. A process that is gone has no stat file, so the text is
    // empty and nothing is found.
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

TEST(OcrEngine, HangingEngineIsKilledWithWhatItStartedAtTheDeadline) {
    const Shipped& components = shipped();
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "hang.png", "HANG");
    std::error_code ec;
    // A pid file left by an earlier run would otherwise be taken for this engine's child.
    fs::remove(components.engine_dir() / "hang.pid", ec);

    auto engine = velmora::services::ocr::OcrEngine::start(components.engine);
    ASSERT_TRUE(engine.has_value()) << engine.error().display();
    // The deadline of 1500 ms appears as 2 seconds in the message, so the part second is not cut
    // off to 1.
    auto text = engine->recognize_file(dir.path() / "hang.png", std::chrono::milliseconds(1500));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().display(), "OCR 识别超时（超过 2 秒），已终止引擎");
    // A killed engine serves no further request.
    EXPECT_EQ(engine->recognize_file(dir.path() / "hang.png").error().display(), "OCR 引擎已停止");

    // The engine's own child went with it.
    std::string pid = test_support::read_file(components.engine_dir() / "hang.pid");
    ASSERT_FALSE(pid.empty()) << "the engine started its child before the deadline";
    // Killing takes effect with a delay, so the state is polled. A zombie counts as ended: it runs
    // no more and only waits for its parent to collect it.
    EXPECT_TRUE(test_support::wait_until([&] {
        auto state = process_state(pid);
        return state.empty() || state == "Z";
    }));
}

TEST(OcrEngine, AnswerLines) {
    using velmora::services::ocr::read_answer;
    // An empty result means that the line is no answer at all. That holds for plain text, broken
    // JSON, an object without a code and a code given as a string; the lines further down do hold
    // an answer, either a text or a failure.
    EXPECT_FALSE(read_answer("OCR init completed.").has_value());
    EXPECT_FALSE(read_answer("{not json").has_value());
    EXPECT_FALSE(read_answer(R"({"message":"ready"})").has_value());
    EXPECT_FALSE(read_answer(R"({"code":"100"})").has_value());
    // The entry without a text key is skipped and leaves no blank line between its neighbours.
    EXPECT_EQ(*read_answer(R"({"code":100,"data":[{"text":"a"},{"score":1},{"text":"\u4f60"}]})"),
              "a\n你");
    // Data that is not a list counts as no text, not as a failure.
    EXPECT_EQ(*read_answer(R"({"code":100,"data":"odd"})"), "");
    EXPECT_EQ(*read_answer(R"({"code":101,"data":"No text found"})"), "");
    // A reason that is not a string is put into the message as JSON.
    EXPECT_EQ(read_answer(R"({"code":299,"data":{"reason":"x"}})")->error().display(),
              R"(OCR 识别失败（代码 299）: {"reason":"x"})");
}

// ---- without the components (fresh processes) ---------------------------------

// Runs the lambda in a fresh process of this program (its own set-up, its
// own temporary folder, removed there); passes when it returns true.
#define EXPECT_IN_FRESH_PROCESS(...)                    \
    do {                                                \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        EXPECT_EXIT(                                    \
            {                                           \
                bool passed = (__VA_ARGS__)();          \
                std::error_code ec;                     \
                fs::remove_all(dir_.path(), ec);        \
                ::_exit(passed ? 0 : 1);                \
            },                                          \
            ::testing::ExitedWithCode(0), "");          \
    } while (0)

class OcrWithoutComponentsTest : public test_support::StateCommandTest {
  protected:
    std::string answer(const std::string& command, nlohmann::json payload) {
        auto out = invoker_.call(command, std::move(payload));
        // Gives the error text only for a single failed answer. Anything else becomes a marker
        // that equals none of the expected texts, so the comparison in the child process fails.
        return out.answered_once() && !out.answer().ok ? out.answer().error() : "<not a failure>";
    }
};

TEST_F(OcrWithoutComponentsTest, NoEngineMeansOcrIsOff) {
    EXPECT_IN_FRESH_PROCESS([&] {
        velmora::lib::init_pdf_and_ocr(ResourceDir(dir_.path()));
        fs::path image = dir_.path() / "a.png";
        test_support::write_file(image, "text");
        // The PDF command gets a file that is no PDF and still reports the engine, so the engine
        // is looked for before the document is opened.
        return answer("ocr_image", {{"path", image.string()}}) == kUnavailable &&
               answer("ocr_pdf", {{"path", image.string()}}) == kUnavailable &&
               invoker_.call("ocr_available").answer().json_text == "false";
    });
}

TEST_F(OcrWithoutComponentsTest, EngineRemovedSinceStartUpIsUnavailable) {
    EXPECT_IN_FRESH_PROCESS([&] {
        fs::path engine = dir_.path() / "resources" / "ocr" / "RapidOCR-json";
        install(VL_FAKE_OCR_ENGINE, engine);
        velmora::lib::init_pdf_and_ocr(ResourceDir(dir_.path()));
        // The look-up has already stored the path, so the command has to notice by itself that the
        // file behind it is gone.
        fs::remove(engine);
        fs::path image = dir_.path() / "a.png";
        test_support::write_file(image, "text");
        return answer("ocr_image", {{"path", image.string()}}) == kUnavailable;
    });
}

TEST_F(OcrWithoutComponentsTest, PdfNeedsTheLibrary) {
    EXPECT_IN_FRESH_PROCESS([&] {
        fs::path engine = dir_.path() / "resources" / "ocr" / "RapidOCR-json";
        install(VL_FAKE_OCR_ENGINE, engine);
        // Finds the engine but no library, as only the engine was installed above.
        velmora::lib::init_pdf_and_ocr(ResourceDir(dir_.path()));
        fs::path pdf = dir_.path() / "doc.pdf";
        test_support::write_file(pdf, "%PDF-stub pages=1");
        fs::path image = dir_.path() / "a.png";
        test_support::write_file(image, "still read");
        // A missing library stops the PDF command alone; images are still read by the same engine.
        // json_text is the raw JSON answer, hence the quotes around the expected text.
        return answer("ocr_pdf", {{"path", pdf.string()}}) == "PDFium 未初始化（dll 加载失败）" &&
               invoker_.call("ocr_image", {{"path", image.string()}}).answer().json_text ==
                   "\"still read\"";
    });
}

}  // namespace
