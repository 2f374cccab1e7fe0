// The text layer of PDFs: files LibreOffice makes (Chinese and Latin, one of
// them encrypted), small hand-written ones (several pages, an image-only
// page), broken ones, and the clean-up of extracted text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "services/pdf_text.h"
#include "test_support.h"
#include "text_pdf_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace pdf = velmora::services::pdf;

// Runs extract_text on real PDF files and normalize_extracted_text on its results or on plain
// strings. The two office documents are made once for the suite from the same text and shared
// through static members, while small PDFs go into a temporary directory that belongs to the
// single test. Tests of readable files check for a value first and then compare the cleaned text.
// Failing files pass through a helper that turns the error into its display text, so a failure
// becomes one string comparison.
class PdfTextTest : public ::testing::Test {
  protected:
    // Runs once before the first test, so the costly office documents are not made again for each
    // one. Tests may only read these files, since a change would reach the tests that run later.
    static void SetUpTestSuite() {
        office_dir_ = new test_support::TempDir();
        const std::string text = "第一段：这是中文文本。\n\nSecond paragraph in English.\n";
        office_pdf_ = text_pdf::office_pdf(office_dir_->path(), "doc", text);
        locked_pdf_ = text_pdf::office_pdf(office_dir_->path(), "locked", text, "secret");
    }
    static void TearDownTestSuite() {
        delete office_dir_;
        office_dir_ = nullptr;
    }

    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path p = dir_.path() / name;
        test_support::write_file(p, bytes);
        return p;
    }
    // An unexpected success shows up twice: the expectation records the path, and "<ok>" then
    // fails the caller's comparison. error() is not touched when a value is present.
    std::string error_of(const fs::path& path) {
        auto text = pdf::extract_text(path);
        EXPECT_FALSE(text.has_value()) << path;
        return text ? "<ok>" : text.error().display();
    }

    static inline test_support::TempDir* office_dir_ = nullptr;
    static inline fs::path office_pdf_;
    static inline fs::path locked_pdf_;
    test_support::TempDir dir_;
};

TEST_F(PdfTextTest, TextOfARealDocumentChineseIncluded) {
    auto text = pdf::extract_text(office_pdf_);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    // The extraction follows the page's lines; the empty paragraph between
    // the two is only space on the page.
    EXPECT_EQ(pdf::normalize_extracted_text(*text),
              "第一段：这是中文文本。\nSecond paragraph in English.");
}

TEST_F(PdfTextTest, PagesInOrderAndImageOnlyPagesAddNothing) {
    // The middle page adds no words, but its page break still counts: two breaks in a row leave
    // one empty line between the text of pages one and three.
    auto text = pdf::extract_text(
        file("pages.pdf", text_pdf::minimal_pdf({"Page one", "<image>", "Page three\nline 2"})));
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(pdf::normalize_extracted_text(*text), "Page one\n\nPage three\nline 2");
}

TEST_F(PdfTextTest, Failures) {
    const fs::path missing = dir_.path() / "missing.pdf";
    EXPECT_EQ(error_of(missing), "未找到: PDF 文件不存在: " + missing.string());
    EXPECT_EQ(error_of(dir_.path()), "不是普通文件: " + dir_.path().string());
    // An image page among text pages is fine, but a document in which no page has text is an error
    // of its own.
    EXPECT_EQ(error_of(file("scan.pdf", text_pdf::minimal_pdf({"<image>", "<image>"}))),
              pdf::kNoTextLayer);
    // Files that exist but cannot be read are named by file name alone, unlike the missing file
    // and the directory above, which show the full path.
    EXPECT_EQ(error_of(locked_pdf_), "PDF 已加密，需要密码才能读取: locked.pdf");
    EXPECT_EQ(error_of(file("junk.pdf", "%PDF-1.4\nnot really")),
              "PDF 文件无法解析（已损坏或不是 PDF）: junk.pdf");
    EXPECT_EQ(error_of(file("empty.pdf", "")), "PDF 文件无法解析（已损坏或不是 PDF）: empty.pdf");
}

TEST_F(PdfTextTest, ADamagedCrossReferenceTableIsRebuilt) {
    // A header line such as "%PDF-1.4\n" is nine bytes long, so the ten bytes go in right behind
    // it. A line starting with % is a comment in PDF, so the objects stay intact and merely sit
    // ten bytes later.
    std::string bytes = text_pdf::minimal_pdf({"Still readable"});
    // Every offset of the table off by a few bytes, and the pointer to it too.
    bytes.insert(9, "% padding\n");
    auto text = pdf::extract_text(file("shifted.pdf", bytes));
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(pdf::normalize_extracted_text(*text), "Still readable");
}

TEST(NormalizeExtractedText, LineAndSpaceRules) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Literals are split after escapes such as \xA0 because a following "b" or "c" would be read
    // as another hex digit. A hyphen at a line end is joined only between lower-case Latin
    // letters, after the next line's indent is gone: "multi-\n  line" gives "multiline", while
    // "Keep-\nCapital" stays. Lines of blanks count as empty, and at most two empty lines survive,
    // so five breaks become three.
    const Case cases[] = {
        {"", ""},
        {"a\r\nb\rc\nd", "a\nb\nc\nd"},
        {"a\r\r\nb", "a\n\nb"},
        {"  lead and trail  \t", "lead and trail"},
        {"runs   of \t spaces", "runs of spaces"},
        {"no\xC2\xA0\xC2\xA0"
         "break",
         "no break"},
        {"\xE3\x80\x80\xE3\x80\x80首行缩进。\xE3\x80\x80", "首行缩进。"},
        {"中文\xE3\x80\x80全角空格", "中文\xE3\x80\x80全角空格"},
        {"one\n\n\n\n\ntwo", "one\n\n\ntwo"},
        {"one\n \n\t\ntwo", "one\n\n\ntwo"},
        {"\n\n\nstart and end\n\n", "start and end"},
        {"page one\fpage two", "page one\npage two"},
        {"ctrl\x01\x07"
         "chars\x7f",
         "ctrlchars"},
        {"exam-\nple text", "example text"},
        {"multi-\n  line", "multiline"},
        {"Keep-\nCapital", "Keep-\nCapital"},
        {"2019-\n2020", "2019-\n2020"},
        {"dash -\nnext", "dash -\nnext"},
        {"end-\n\nnext", "end-\n\nnext"},
        {"中文-\nabc", "中文-\nabc"},
        {"第一行没有标点\n第二行继续", "第一行没有标点\n第二行继续"},
        {"bad \xFF byte", "bad \xFF byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(pdf::normalize_extracted_text(c.in), c.out) << c.in;
}

}  // namespace
