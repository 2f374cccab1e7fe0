// CSV and TSV files through parse_workbook_file, and the Markdown rendering
// with its cut of long sheets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/excel_parser.h"
#include "test_support.h"
#include "workbook_files.h"

namespace {

namespace excel = velmora::services::excel_parser;
using Rows = std::vector<std::vector<std::string>>;
using test_support::TempDir;
using test_support::write_file;

// Writes small CSV and TSV files into a temporary directory, reads them with parse_workbook_file
// and checks both things it yields: the sheet's headers and rows, and the Markdown made from them.
// The first record becomes the headers and total_rows counts only those after it. Cutting a long
// sheet changes the Markdown and truncated_sheets, never the rows kept in the sheet. Further tests
// cover other encodings, the error texts and the two bounds that decide about a cut.
struct CsvCase {
    const char* what;
    // The extension picks the delimiter, in either letter case: "b.TSV" splits at tabs and keeps
    // "1,5" as one field. The name without its extension becomes the sheet's name.
    const char* file;
    std::string bytes;
    std::vector<std::string> headers;
    // Holds the records after the heading, with the lengths they have in the file.
    Rows rows;
};

TEST(WorkbookCsv, ReadsRecordsFieldsAndQuotes) {
    // A quote is special only at the start of a field. Inside quotes a line break is kept byte for
    // byte, "\r\n" included, and an unclosed quote runs to the end of the file with its last
    // break. An empty line is no record, but ",," is one with three empty fields. Short and long
    // rows are neither padded nor trimmed here; that happens only in the Markdown.
    const std::vector<CsvCase> cases = {
        {"plain LF", "a.csv", "a,b\n1,2\n", {"a", "b"}, {{"1", "2"}}},
        {"CRLF and no final break",
         "a.csv",
         "a,b\r\n1,2\r\n3,4",
         {"a", "b"},
         {{"1", "2"}, {"3", "4"}}},
        {"lone CR", "a.csv", "a,b\r1,2\r", {"a", "b"}, {{"1", "2"}}},
        {"byte-order mark",
         "a.csv",
         "\xEF\xBB\xBFname,age\n张三,30\n",
         {"name", "age"},
         {{"张三", "30"}}},
        {"quotes, doubled quotes, delimiter and break inside",
         "a.csv",
         "h1,h2\n\"x, y\",\"say \"\"hi\"\"\"\n\"line1\r\nline2\",z\n",
         {"h1", "h2"},
         {{"x, y", "say \"hi\""}, {"line1\r\nline2", "z"}}},
        {"quote inside an unquoted field stays", "a.csv", "h\nab\"c\n", {"h"}, {{"ab\"c"}}},
        {"blank lines are no records",
         "a.csv",
         "h1,h2\n\n1,2\n\r\n\n3,4\n\n",
         {"h1", "h2"},
         {{"1", "2"}, {"3", "4"}}},
        {"ragged rows kept as they are",
         "a.csv",
         "a,b,c\n1\n1,2,3,4\n,,\n",
         {"a", "b", "c"},
         {{"1"}, {"1", "2", "3", "4"}, {"", "", ""}}},
        {"unclosed quote keeps the rest",
         "a.csv",
         "h\n\"open,\nstill\n",
         {"h"},
         {{"open,\nstill\n"}}},
        {"tab-separated", "b.TSV", "a\tb\n1,5\t\"q\tr\"\n", {"a", "b"}, {{"1,5", "q\tr"}}},
    };
    for (const auto& c : cases) {
        // Most cases share the name a.csv, so each gets a directory of its own.
        TempDir dir;
        const auto path = dir.path() / c.file;
        write_file(path, c.bytes);
        auto book = excel::parse_workbook_file(path);
        ASSERT_TRUE(book.has_value()) << c.what << ": " << book.error().display();
        ASSERT_EQ(book->sheets.size(), 1u) << c.what;
        EXPECT_EQ(book->sheets[0].name, path.stem().string()) << c.what;
        EXPECT_EQ(book->sheets[0].headers, c.headers) << c.what;
        EXPECT_EQ(book->sheets[0].rows, c.rows) << c.what;
        EXPECT_EQ(book->total_rows, c.rows.size()) << c.what;
    }
}

TEST(WorkbookCsv, OtherEncodingsAreDecodedAsTextFilesAre) {
    TempDir dir;
    // GB18030 bytes carry no mark that names their encoding, so it has to be worked out from the
    // text; the repeated rows give enough of it.
    std::string text = "名称,数量,备注\n";
    for (int i = 0; i < 20; ++i) text += "铅笔,2,办公用品采购清单\n";
    write_file(dir.path() / "utf8.csv", text);
    const std::string command = "iconv -f UTF-8 -t GB18030 " +
                                workbook_test::quoted(dir.path() / "utf8.csv") + " > " +
                                workbook_test::quoted(dir.path() / "gb.csv");
    ASSERT_EQ(std::system(command.c_str()), 0);
    // UTF-16 little endian with its byte-order mark, as spreadsheet programs
    // save "Unicode text".
    std::string utf16 = "\xFF\xFE";
    // Writes each character's low byte and then a zero byte, so "a" becomes 61 00. This works only
    // for ASCII text.
    for (char c : std::string("a\tb\r\n1\t2\r\n")) utf16 += std::string{c, '\0'};
    write_file(dir.path() / "u16.tsv", utf16);

    auto gb = excel::parse_workbook_file(dir.path() / "gb.csv");
    ASSERT_TRUE(gb.has_value()) << gb.error().display();
    EXPECT_EQ(gb->sheets[0].headers, (std::vector<std::string>{"名称", "数量", "备注"}));
    const auto utf8 = excel::parse_workbook_file(dir.path() / "utf8.csv");
    ASSERT_TRUE(utf8.has_value());
    // The UTF-8 twin of the same text is the yardstick, so all twenty rows are compared without
    // writing them out again.
    EXPECT_EQ(gb->sheets[0].rows, utf8->sheets[0].rows);
    auto u16 = excel::parse_workbook_file(dir.path() / "u16.tsv");
    ASSERT_TRUE(u16.has_value()) << u16.error().display();
    EXPECT_EQ(u16->sheets[0].headers, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(u16->sheets[0].rows, (Rows{{"1", "2"}}));
}

TEST(WorkbookCsv, EmptyFilesAndFailuresHaveTheirTexts) {
    TempDir dir;
    // The first three inputs hold no record at all: no bytes, only a mark, only blank lines. The
    // last does have a first record, but all its headings are empty, and it is refused with a
    // longer text even though a data row follows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "CSV 文件没有任何内容"},
        {"\xEF\xBB\xBF", "CSV 文件没有任何内容"},
        {"\r\n\n\r\n", "CSV 文件没有任何内容"},
        {",,\n1,2,3\n", "CSV 文件没有任何内容（无标题）"},
    };
    for (const auto& [bytes, text] : cases) {
        write_file(dir.path() / "e.csv", bytes);
        auto book = excel::parse_workbook_file(dir.path() / "e.csv");
        ASSERT_FALSE(book.has_value()) << text;
        EXPECT_EQ(book.error().display(), text);
    }
    auto missing = excel::parse_workbook_file(dir.path() / "none.csv");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "文件不存在: " + (dir.path() / "none.csv").string());

    // The content would be a valid CSV; the extension alone gets it refused.
    write_file(dir.path() / "notes.txt", "a,b\n");
    auto other = excel::parse_workbook_file(dir.path() / "notes.txt");
    ASSERT_FALSE(other.has_value());
    EXPECT_NE(other.error().display().find("不支持的表格文件类型: notes.txt"), std::string::npos);
}

TEST(WorkbookCsv, RendersTablesWithEscapesAndPadding) {
    TempDir dir;
    write_file(dir.path() / "t.csv", "名称,说明,数量\n\"a|b\",\"two\nlines\",3\nonly\n1,2,3,4\n");
    auto book = excel::parse_workbook_file(dir.path() / "t.csv");
    ASSERT_TRUE(book.has_value()) << book.error().display();
    // The headings set the width: "only" is padded to three cells, and the fourth value of the
    // last row is left out. A pipe is escaped and a line break becomes <br>, as either would
    // otherwise break the table row.
    EXPECT_EQ(book->markdown,
              "\n## Sheet: t （共 3 行）\n\n"
              "| 名称 | 说明 | 数量 |\n"
              "|---|---|---|\n"
              "| a\\|b | two<br>lines | 3 |\n"
              "| only |  |  |\n"
              "| 1 | 2 | 3 |\n");
    EXPECT_TRUE(book->truncated_sheets.empty());
    EXPECT_EQ(book->total_rows, 3u);
}

// Makes a heading and `count` rows, each with its number from 1 upwards, so the output shows which
// rows were kept. The cells are ASCII, so cell_chars is both their length in bytes and in
// characters.
std::string numbered_rows(int count, std::size_t cell_chars) {
    std::string text = "n,text\n";
    for (int i = 1; i <= count; ++i) {
        text += std::to_string(i) + "," + std::string(cell_chars, 'x') + "\n";
    }
    return text;
}

TEST(WorkbookCsv, CutsLongSheetsToFirstFortyAndLastTen) {
    TempDir dir;
    // 120 rows of about 310 characters each: well over the estimate of 30000.
    write_file(dir.path() / "big.csv", numbered_rows(120, 300));
    auto book = excel::parse_workbook_file(dir.path() / "big.csv");
    ASSERT_TRUE(book.has_value()) << book.error().display();
    const std::string cell(300, 'x');
    // 120 rows less the first 40 and the last 10 leaves 70, the number given both in the heading
    // and in the line between the two parts.
    std::string expected =
        "\n## Sheet: big （共 120 行，已截断 70 行）\n\n| n | text |\n|---|---|\n";
    for (int i = 1; i <= 40; ++i) expected += "| " + std::to_string(i) + " | " + cell + " |\n";
    expected += "| …（中间 70 行已省略） |\n";
    // The last ten of 120 rows start at 120 - 10 + 1 = 111.
    for (int i = 111; i <= 120; ++i) expected += "| " + std::to_string(i) + " | " + cell + " |\n";
    EXPECT_EQ(book->markdown, expected);
    EXPECT_EQ(book->truncated_sheets, std::vector<std::string>{"big"});
    EXPECT_EQ(book->total_rows, 120u);
    EXPECT_EQ(book->sheets[0].rows.size(), 120u) << "the sheet itself keeps every row";
}

TEST(WorkbookCsv, KeepsEveryRowUnderEitherBound) {
    // A sheet is cut only when it passes both bounds, more than 50 rows and an estimate above
    // 30000. That is why 50 rows of 2000 characters stay whole and 51 do not. The last case is
    // just over: 9 x 317 + 90 x 318 + 319 + 11 = 31803.
    struct Case {
        int rows;
        std::size_t cell_chars;
        bool cut;
    };
    // Estimate per row: digits + 3 + cell + 3. 50 rows are never cut;
    // 120 small rows stay under 30000; the estimate's edge decides.
    const std::vector<Case> cases = {
        {50, 2000, false},
        {51, 2000, true},
        {120, 10, false},
        // header "n","text": 1+3+4+3 = 11; rows 1..9: 1+3+c+3, 10..99: 2+3+c+3, 100..: 3+3+c+3
        // with c = 240: 9*247 + 90*248 + 1*249 = 2223 + 22320 + 249 = 24792 + 11 = 24803
        {100, 240, false},
        {100, 310, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / "s.csv", numbered_rows(c.rows, c.cell_chars));
        auto book = excel::parse_workbook_file(dir.path() / "s.csv");
        ASSERT_TRUE(book.has_value()) << book.error().display();
        // The list of cut sheets and the line in the Markdown must agree, so both are checked
        // against the same flag.
        EXPECT_EQ(book->truncated_sheets.empty(), !c.cut) << c.rows << " x " << c.cell_chars;
        EXPECT_EQ(book->markdown.find("已省略") != std::string::npos, c.cut);
    }
}

TEST(WorkbookCsv, EstimateCountsCharactersNotBytes) {
    // 60 rows of 150 Chinese characters: 450 bytes but 150 characters a
    // cell, so the estimate (about 9500) keeps every row.
    std::string text = "h\n";
    std::string cell;
    for (int i = 0; i < 150; ++i) cell += "表";
    // Sixty rows are past the fifty that are always kept, so the estimate alone decides here.
    for (int i = 0; i < 60; ++i) text += cell + "\n";
    TempDir dir;
    write_file(dir.path() / "zh.csv", text);
    auto book = excel::parse_workbook_file(dir.path() / "zh.csv");
    ASSERT_TRUE(book.has_value());
    EXPECT_TRUE(book->truncated_sheets.empty());
}

}  // namespace
