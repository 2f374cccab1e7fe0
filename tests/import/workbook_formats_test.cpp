// One workbook written by openpyxl (xlsx, xlsm) and converted by
// LibreOffice (xls, ods) reads to the same sheets and the same Markdown
// from every format, a long sheet's cut included.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/excel_parser.h"
#include "test_support.h"
#include "workbook_files.h"

namespace {

namespace fs = std::filesystem;
namespace excel = velmora::services::excel_parser;
using test_support::TempDir;

// Sheets: mixed values; 120 long rows (cut); one without cells; one whose
// cells start at C3, with an empty row and column inside and a merged range.
const char* kSampleWorkbook = R"PY(
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "数据"
ws.append(["名称", "数量", "价格", "日期", "时刻", "时间", "备注", "完成"])
ws.append(["苹果", 3, 1.5, datetime.date(2024, 1, 5), datetime.datetime(2024, 1, 5, 10, 30, 0),
           datetime.time(8, 15, 30), "a|b", True])
ws.append(["梨", -2, 0.1, datetime.date(1999, 12, 31), datetime.datetime(2000, 2, 29, 23, 59, 59),
           None, "two\nlines", False])
ws.append(["大数", 12345678901, 1e-7, None, None, None, None])
ws.append([None, None, 3.25, None, None, None, "尾"])
long = wb.create_sheet("Long")
long.append(["序号", "内容", "备注"])
for i in range(1, 121):
    long.append([i, "行%d " % i + "长" * 200, "x" * 100])
wb.create_sheet("空表")
off = wb.create_sheet("Offset")
off["C3"] = "h1"
off["D3"] = "h2"
off["C4"] = "merged"
off.merge_cells("C4:D4")
off["C6"] = 1
off["F6"] = "far"
wb.save(out)
)PY";

// The workbooks are made once and shared through static members, so a test must only read them: a
// changed file would change what the next test sees.
class WorkbookFormats : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        const auto& d = dir_->path();
        ASSERT_TRUE(workbook_test::run_openpyxl(d, kSampleWorkbook, d / "sample.xlsx"));
        // The xlsm is the xlsx byte for byte under another extension, so it holds no macros.
        fs::copy_file(d / "sample.xlsx", d / "macro.xlsm");
        fs::create_directories(d / "converted");
        // A failed conversion gives an empty path and is not asserted here, so without LibreOffice
        // the xlsx test still runs and only the comparison of formats fails.
        xls_ = workbook_test::convert_with_soffice(d / "sample.xlsx", "xls", d / "converted",
                                                   d / "profile");
        ods_ = workbook_test::convert_with_soffice(d / "sample.xlsx", "ods", d / "converted",
                                                   d / "profile");
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static inline std::unique_ptr<TempDir> dir_;
    static inline fs::path xls_;
    static inline fs::path ods_;
};

// The header is not counted, so five appended rows give 4. Short rows are filled to eight columns
// and 1e-7 is written without an exponent. A pipe inside a cell is escaped and a line break
// becomes a br tag, since either would break the table row.
const std::string kDataSheet =
    "\n## Sheet: 数据 （共 4 行）\n\n"
    "| 名称 | 数量 | 价格 | 日期 | 时刻 | 时间 | 备注 | 完成 |\n"
    "|---|---|---|---|---|---|---|---|\n"
    "| 苹果 | 3 | 1.5 | 2024-01-05 | 2024-01-05 10:30:00 | 08:15:30 | a\\|b | TRUE |\n"
    "| 梨 | -2 | 0.1 | 1999-12-31 | 2000-02-29 23:59:59 |  | two<br>lines | FALSE |\n"
    "| 大数 | 12345678901 | 0.0000001 |  |  |  |  |  |\n"
    "|  |  | 3.25 |  |  |  | 尾 |  |\n";

// The first line where two Markdown texts differ, for a short failure message.
std::string first_difference(const std::string& a, const std::string& b) {
    // One offset serves both texts: the loop goes on only while the lines were equal, so their
    // newlines fall at the same place in each.
    std::size_t start = 0;
    for (;;) {
        const auto end_a = a.find('\n', start);
        const auto end_b = b.find('\n', start);
        const auto line_a = a.substr(start, end_a == std::string::npos ? end_a : end_a - start);
        const auto line_b = b.substr(start, end_b == std::string::npos ? end_b : end_b - start);
        if (line_a != line_b)
            return "\n  got:      " + line_a.substr(0, 200) +
                   "\n  expected: " + line_b.substr(0, 200);
        if (end_a == std::string::npos || end_b == std::string::npos) return "same";
        start = end_a + 1;
    }
}

// libfreexl reads no boolean cells (LibreOffice writes them to .xls as
// formulas with a boolean result), so an .xls copy shows them empty.
excel::Workbook without_booleans(excel::Workbook book) {
    // The book is a copy, so the caller's reference keeps its booleans. Empty cells left at the
    // end of a row are dropped to match rows that end at their last filled cell: the 苹果 row goes
    // from eight cells to seven. A text cell reading TRUE or FALSE would be cleared too; the
    // sample has none.
    for (auto& sheet : book.sheets) {
        for (auto& row : sheet.rows) {
            for (auto& cell : row) {
                if (cell == "TRUE" || cell == "FALSE") cell.clear();
            }
            while (!row.empty() && row.back().empty()) row.pop_back();
        }
    }
    // The Markdown is text of its own and needs the same change, but here the column stays, as two
    // spaces before the pipe. The search can resume at the same offset because the replacement
    // holds neither word.
    for (const char* text : {" TRUE |", " FALSE |"}) {
        for (auto at = book.markdown.find(text); at != std::string::npos;
             at = book.markdown.find(text, at)) {
            book.markdown.replace(at, std::string(text).size(), "  |");
        }
    }
    return book;
}

TEST_F(WorkbookFormats, XlsxReadsValuesDatesAndSheetsInOrder) {
    auto book = excel::parse_workbook_file(dir_->path() / "sample.xlsx");
    ASSERT_TRUE(book.has_value()) << book.error().display();
    ASSERT_EQ(book->sheets.size(), 4u);
    EXPECT_EQ(book->sheets[0].name, "数据");
    EXPECT_EQ(book->sheets[1].name, "Long");
    EXPECT_EQ(book->sheets[2].name, "空表");
    EXPECT_EQ(book->sheets[3].name, "Offset");
    EXPECT_EQ(book->markdown.substr(0, kDataSheet.size()), kDataSheet)
        << first_difference(book->markdown, kDataSheet);

    EXPECT_EQ(book->truncated_sheets, std::vector<std::string>{"Long"});
    // Headers are left out of the sum, while the empty row 5 inside Offset counts: its rows 4 to 6
    // give 3.
    EXPECT_EQ(book->total_rows, 4u + 120u + 0u + 3u);
    // Of 120 rows the first 40 and the last 10 stay, so 70 are cut, rows 41 to 110, and the marker
    // row stands directly before row 111.
    EXPECT_NE(book->markdown.find("\n## Sheet: Long （共 120 行，已截断 70 行）\n\n"),
              std::string::npos);
    EXPECT_NE(book->markdown.find("| …（中间 70 行已省略） |\n| 111 | 行111 "), std::string::npos);
    EXPECT_NE(book->markdown.find("| 40 | 行40 "), std::string::npos);
    EXPECT_EQ(book->markdown.find("| 41 | 行41 "), std::string::npos);
    EXPECT_NE(book->markdown.find("\n## Sheet: 空表 （共 0 行）\n\n（空表）\n"), std::string::npos);
    // Empty rows and columns before C3 are dropped, so F becomes the fourth column; the gaps
    // inside, row 5 and column E, stay. The merged range shows its value in its first cell only.
    EXPECT_TRUE(
        book->markdown.ends_with("\n## Sheet: Offset （共 3 行）\n\n"
                                 "| h1 | h2 |  |  |\n"
                                 "|---|---|---|---|\n"
                                 "| merged |  |  |  |\n"
                                 "|  |  |  |  |\n"
                                 "| 1 |  |  | far |\n"))
        << book->markdown.substr(book->markdown.rfind("## Sheet"), 300);
    EXPECT_EQ(book->sheets[3].headers, (std::vector<std::string>{"h1", "h2", "", ""}));
}

TEST_F(WorkbookFormats, EveryFormatReadsTheSameSheetsAndMarkdown) {
    auto reference = excel::parse_workbook_file(dir_->path() / "sample.xlsx");
    ASSERT_TRUE(reference.has_value());
    ASSERT_FALSE(xls_.empty()) << "soffice made no xls";
    ASSERT_FALSE(ods_.empty()) << "soffice made no ods";
    for (const auto& path : {dir_->path() / "macro.xlsm", xls_, ods_}) {
        auto book = excel::parse_workbook_file(path);
        ASSERT_TRUE(book.has_value()) << path << ": " << book.error().display();
        const auto expected = path == xls_ ? without_booleans(*reference) : *reference;
        // This has to stop the test on a mismatch, because the loop below indexes the reference's
        // sheets by this book's count.
        ASSERT_EQ(book->sheets.size(), reference->sheets.size()) << path;
        for (std::size_t i = 0; i < book->sheets.size(); ++i) {
            EXPECT_EQ(book->sheets[i].name, expected.sheets[i].name) << path;
            EXPECT_EQ(book->sheets[i].headers, expected.sheets[i].headers) << path;
            // Compared as a bool so that a mismatch does not print 120 long rows; the first
            // differing line of the Markdown is shown below.
            EXPECT_TRUE(book->sheets[i].rows == expected.sheets[i].rows)
                << path << " sheet " << expected.sheets[i].name;
        }
        EXPECT_TRUE(book->markdown == expected.markdown)
            << path << first_difference(book->markdown, expected.markdown);
        EXPECT_EQ(book->truncated_sheets, expected.truncated_sheets) << path;
        EXPECT_EQ(book->total_rows, expected.total_rows) << path;
    }
}

}  // namespace
