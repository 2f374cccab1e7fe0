// Chat attachment previews through the dispatcher: the reader chosen by the
// extension, the 60000-character cut, decoding of legacy encodings, a
// workbook written by openpyxl and a PDF, and the failure texts.
#include <gtest/gtest.h>

#include <fstream>

#include "../import/text_pdf_fixture.h"
#include "../import/workbook_files.h"
#include "services/ai/chat_attachments.h"
#include "services/ai/message_attachments.h"
#include "state_fixture.h"
#include "vl_core/utf8.h"

namespace {

using namespace velmora;
using Json = nlohmann::ordered_json;

// Puts files of known bytes into a temporary folder, sends their paths through the dispatcher and
// checks the JSON that comes back. The fixture's write step returns the path that its parse step
// takes, so each preview test runs from bytes on disk to the reply. Failure cases go through the
// error helper instead. The cut and the reader of stored attachments are plain functions and are
// tested without the fixture.
class AttachmentTest : public test_support::StateCommandTest {
  protected:
    // The bytes go in exactly as given, so a case can hold a byte order mark or text that is not
    // UTF-8. The write and the returned path must name the same file under dir_.
    std::string write(const std::string& name, std::string_view bytes) {
        test_support::write_file(dir_.path() / name, bytes);
        return dir_.file(name);
    }
    Json parse(const std::string& path) { return ok("ai_parse_attachment", {{"filePath", path}}); }
};

// n characters of three-byte CJK text.
std::string cjk(std::size_t n) {
    // Each round adds one character but three bytes, so cjk(60000) is 180000 bytes long. A limit
    // counted in bytes would fail the checks below.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "字";
    return out;
}

TEST(AttachmentCut, KeepsUpTo60000CharactersAndNotesWhatWasLeftOut) {
    // The limit is inclusive: exactly 60000 characters come back unchanged and without a note.
    auto whole = services::ai::truncate_for_context(cjk(60000));
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(whole.text, cjk(60000));

    // One character more is enough to cut: 60001 - 60000 = 1 is the number in the note. The note
    // is added after the 60000 kept characters, so the result is longer than the limit.
    auto cut = services::ai::truncate_for_context(cjk(60001));
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.text, cjk(60000) + "\n\n…（后续 1 字符已省略，超出附件单文件 60000 字符限制）");

    // The kept part is "a" plus 59999 characters, which makes 60000; "bc" plus 5 more leaves 7
    // omitted. Mixing one-byte and three-byte characters shows that both count as one.
    auto mixed = services::ai::truncate_for_context("a" + cjk(59999) + "bc" + cjk(5));
    EXPECT_EQ(mixed.text.substr(0, mixed.text.find("\n\n…")), "a" + cjk(59999));
    EXPECT_NE(mixed.text.find("后续 7 字符"), std::string::npos);
}

TEST_F(AttachmentTest, TextPreviewCountsLinesAndCharactersOfWhatIsSent) {
    struct Case {
        std::string name, bytes, content;
        std::uint64_t lines;
    };
    // A final newline closes a line and opens no new one, so "x\ny\n" has 2 lines and an empty
    // file has 0. The byte order mark of data.csv is gone from the content. README has no
    // extension and .bashrc is only a leading dot with a name, yet both are read as text.
    for (const Case& c :
         {Case{"a.txt", "一\n二\n三", "一\n二\n三", 3}, Case{"b.md", "x\ny\n", "x\ny\n", 2},
          Case{"README", "", "", 0}, Case{"data.csv", "\xEF\xBB\xBFk,v\n1,2", "k,v\n1,2", 2},
          Case{".bashrc", "ls\n", "ls\n", 1}}) {
        std::string path = write(c.name, c.bytes);
        Json j = parse("  " + path + " \t");
        std::vector<std::string> keys;
        for (auto& [k, v] : j.items()) keys.push_back(k);
        // ordered_json keeps the order in which members were written, so this comparison fixes the
        // order of the keys as well as their names.
        EXPECT_EQ(keys, (std::vector<std::string>{"kind", "filePath", "displayName", "content",
                                                  "totalLines", "charsEstimated", "truncated"}))
            << c.name;
        EXPECT_EQ(j["kind"], "text") << c.name;
        EXPECT_EQ(j["filePath"], path);  // trimmed
        EXPECT_EQ(j["displayName"], c.name);
        EXPECT_EQ(j["content"], c.content) << c.name;
        EXPECT_EQ(j["totalLines"], c.lines) << c.name;
        // Characters are counted, not bytes: "一\n二\n三" gives 5, although it takes 11 bytes.
        EXPECT_EQ(j["charsEstimated"], vl_core::utf8::char_count(c.content)) << c.name;
        EXPECT_EQ(j["truncated"], false);
    }
}

TEST_F(AttachmentTest, LegacyChineseFileIsDecodedAndALongOneCut) {
    // "中文内容测试" in GB18030, repeated past the limit.
    const std::string gb = "\xD6\xD0\xCE\xC4\xC4\xDA\xC8\xDD\xB2\xE2\xCA\xD4";
    std::string bytes;
    // Each round is 6 characters in 12 bytes. 10000 rounds would land exactly on the limit and
    // stay whole, so one more round is needed to force the cut.
    for (int i = 0; i < 10001; ++i) bytes += gb;  // 60006 characters
    Json j = parse(write("legacy.txt", bytes));
    std::string content = j["content"];
    EXPECT_TRUE(content.starts_with("中文内容测试中文内容测试"));
    EXPECT_EQ(j["truncated"], true);
    EXPECT_NE(content.find("后续 6 字符已省略"), std::string::npos);
    // The estimate covers the content as returned, with the omission note included, and not just
    // the characters kept from the file.
    EXPECT_EQ(j["charsEstimated"], vl_core::utf8::char_count(content));
}

TEST_F(AttachmentTest, WorkbookByExtensionInAnyCaseWithItsRowsAndSheets) {
    auto book = dir_.path() / "report.XLSX";
    // An assertion rather than an expectation, because nothing below means anything without the
    // workbook.
    ASSERT_TRUE(workbook_test::run_openpyxl(dir_.path(),
                                            "wb = openpyxl.Workbook()\n"
                                            "ws = wb.active\nws.title = '销售'\n"
                                            "ws.append(['地区', '金额'])\n"
                                            "ws.append(['华东', 100])\nws.append(['华北', 80])\n"
                                            "wb.save(out)\n",
                                            book));
    Json j = parse(book.string());
    EXPECT_EQ(j["kind"], "excel");
    EXPECT_EQ(j["displayName"], "report.XLSX");
    // Three rows were appended but 2 are counted: the heading row is left out.
    EXPECT_EQ(j["totalRows"], 2);
    EXPECT_EQ(j["truncatedSheets"], Json::array());
    std::string md = j["markdown"];
    EXPECT_NE(md.find("华东"), std::string::npos) << md;
    EXPECT_EQ(j["charsEstimated"], vl_core::utf8::char_count(md));

    // ai_parse_excel answers the same record without the kind.
    Json excel = ok("ai_parse_excel", {{"filePath", book.string()}});
    // The first key is enough to show that the kind is absent, since the preview above puts it in
    // front of filePath.
    EXPECT_EQ(excel.begin().key(), "filePath");
    EXPECT_EQ(excel["markdown"], md);

    // What the page sends back with the message reads as the same attachment.
    auto back = services::ai::deserialize_message_attachments(nlohmann::json::parse(j.dump()));
    // Stops here on failure, so that the next line never dereferences a result without a value.
    // std::get there also throws if the reader picked another attachment type.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::get<services::ai::ExcelAttachment>(*back).total_rows, 2u);
}

TEST_F(AttachmentTest, PdfPreviewCarriesItsTextLayer) {
    std::string path = write("paper.pdf", text_pdf::minimal_pdf({"Hello attachment", "Page two"}));
    Json j = parse(path);
    EXPECT_EQ(j["kind"], "pdf");
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // Unlike a text preview, a PDF preview has no totalLines member.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "filePath", "displayName", "content",
                                              "charsEstimated", "truncated"}));
    std::string content = j["content"];
    EXPECT_NE(content.find("Hello attachment"), std::string::npos) << content;
    EXPECT_NE(content.find("Page two"), std::string::npos) << content;
    EXPECT_EQ(j["truncated"], false);

    // The file starts like a PDF but has no structure behind it. Only the presence of an error is
    // checked, not its wording.
    auto broken = write("broken.pdf", "%PDF-1.4 not really");
    EXPECT_FALSE(error("ai_parse_attachment", {{"filePath", broken}}).empty());
}

TEST_F(AttachmentTest, FailureTexts) {
    struct Case {
        std::string command, path, text;
    };
    std::string missing = dir_.file("gone.txt");
    // Blank paths count as empty, and each command has its own text for that. The fourth case pads
    // the path with a space, and the message must show it trimmed. A missing file gets the same
    // text whatever its extension.
    for (const Case& c : {
             Case{"ai_parse_attachment", "", "参数无效: 文件路径不能为空"},
             Case{"ai_parse_attachment", "   ", "参数无效: 文件路径不能为空"},
             Case{"ai_parse_excel", " ", "参数无效: Excel 文件路径不能为空"},
             Case{"ai_parse_attachment", " " + missing, "文件不存在: " + missing},
             Case{"ai_parse_attachment", dir_.file("gone.pdf"),
                  "文件不存在: " + dir_.file("gone.pdf")},
             Case{"ai_parse_excel", dir_.file("gone.xlsx"),
                  "文件不存在: " + dir_.file("gone.xlsx")},
         })
        EXPECT_EQ(error(c.command, {{"filePath", c.path}}), c.text) << c.command << " " << c.path;

    // A folder exists but is no file: the text reader's I/O error.
    EXPECT_TRUE(error("ai_parse_attachment", {{"filePath", dir_.path().string()}})
                    .starts_with("IO 错误: "));
    EXPECT_FALSE(error("ai_parse_attachment", Json::object()).empty());  // the argument reader
}

TEST(MessageAttachmentReader, OptionalFlagsDefaultAndRequiredFieldsAreNamed) {
    auto text = services::ai::deserialize_message_attachments(
        {{"kind", "text"}, {"filePath", "/a"}, {"displayName", "a"}, {"content", "x"}});
    ASSERT_TRUE(text);
    EXPECT_FALSE(std::get<services::ai::TextAttachment>(*text).truncated);
    // The other required fields are all present, so the error can only name totalRows;
    // truncatedSheets and truncated are left out as well and are not what it reports.
    auto excel = services::ai::deserialize_message_attachments(
        {{"kind", "excel"}, {"filePath", "/a"}, {"displayName", "a"}, {"markdown", "|"}});
    ASSERT_FALSE(excel);
    EXPECT_EQ(excel.error(), "missing field `totalRows`");
}

}  // namespace
