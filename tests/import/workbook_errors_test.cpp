// Files that are no readable workbook: each answers its own text, and the
// hostile ones (a ZIP bomb, huge repeat counts, endless nesting) are
// refused within their bounds instead of being inflated or built.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "services/excel_parser.h"
#include "test_support.h"
#include "workbook_files.h"

namespace {

namespace fs = std::filesystem;
namespace excel = velmora::services::excel_parser;
using test_support::TempDir;
using test_support::write_file;

// Gives parse_workbook_file damaged, foreign or oversized files and compares the start of the
// error text, since many messages go on with details. The inputs are raw bytes, ZIP packages made
// by a Python script, ODS files wrapped round a piece of table XML, or an xls converted by
// LibreOffice. A successful read comes back as "<read N sheets>", which matches no expected
// message. Where a bound is tested, a harmless neighbour is often read as well, to show that the
// bound does not refuse too much.
std::string error_of(const fs::path& path) {
    auto book = excel::parse_workbook_file(path);
    if (book.has_value()) return "<read " + std::to_string(book->sheets.size()) + " sheets>";
    return book.error().display();
}

// Zips `parts` (name, content) into `out` with Python's zipfile; a content
// of "@spaces:N" is N spaces streamed in, so no test holds it in memory.
void zip_parts(const TempDir& dir, const fs::path& out,
               const std::vector<std::pair<std::string, std::string>>& parts) {
    // The script takes the output path as its argument, while entry names and part paths are
    // pasted into single-quoted Python strings. They must therefore hold no quote or backslash.
    std::string script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n";
    int i = 0;
    for (const auto& [name, content] : parts) {
        // Parts are stored under running numbers because entry names such as "xl/workbook.xml"
        // contain slashes. A later call in the same directory overwrites them, which is fine once
        // the earlier archive is finished.
        const auto file = dir.path() / ("part" + std::to_string(i++));
        if (content.starts_with("@spaces:")) {
            // The number after the colon counts chunks of 1 << 20 spaces, so "@spaces:300" writes
            // 300 MiB, wrapped in the tags of a worksheet. Only one chunk is in memory at a time.
            script += "    with z.open('" + name +
                      "', 'w', force_zip64=True) as f:\n"
                      "        f.write(b'<worksheet><sheetData>')\n"
                      "        chunk = b' ' * (1 << 20)\n"
                      "        for _ in range(" +
                      content.substr(8) +
                      "):\n"
                      "            f.write(chunk)\n"
                      "        f.write(b'</sheetData></worksheet>')\n";
        } else {
            write_file(file, content);
            script += "    z.write('" + file.string() + "', '" + name + "')\n";
        }
    }
    write_file(dir.path() / "zip.py", script);
    const std::string command = "/usr/bin/python3 " + workbook_test::quoted(dir.path() / "zip.py") +
                                " " + workbook_test::quoted(out);
    // A fatal assertion needs a function that returns void, and it leaves only this helper. The
    // caller goes on and then meets a missing archive.
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Declares the prefixes office, table and text; XML passed to write_ods can use these and no
// others.
const char* kOdsHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)";
const char* kOdsTail = "</office:spreadsheet></office:body></office:document-content>";

// Wraps `tables` in the head and tail above, so it must be complete table elements. The path is
// returned even if zipping failed, in which case that failure is already recorded.
fs::path write_ods(const TempDir& dir, const std::string& name, const std::string& tables) {
    const auto path = dir.path() / name;
    zip_parts(dir, path,
              {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
               {"content.xml", std::string(kOdsHead) + tables + kOdsTail}});
    return path;
}

TEST(WorkbookErrors, FilesThatAreNoWorkbookSayWhy) {
    TempDir dir;
    write_file(dir.path() / "empty.xlsx", "");
    write_file(dir.path() / "text.xlsx", "name,age\n1,2\n");
    // These are the first two bytes of a ZIP signature, too few to make the file an archive.
    write_file(dir.path() / "short.xls", "PK");
    // A sound archive without any workbook part gets the same answer as plain text.
    zip_parts(dir, dir.path() / "other.xlsx", {{"readme.txt", "hello"}});
    // The XML stops inside open elements, so the message names the part at fault and not just the
    // file.
    zip_parts(dir, dir.path() / "broken.xlsx",
              {{"_rels/.rels", "<Relationships/>"}, {"xl/workbook.xml", "<workbook><sheets>"}});
    zip_parts(dir, dir.path() / "nosheet.xlsx",
              {{"_rels/.rels", "<Relationships/>"},
               {"xl/workbook.xml", "<workbook><sheets/></workbook>"}});
    // A compound file holding an encrypted OOXML package, as a password
    // turns an xlsx into.
    std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    compound += std::string(504, '\0');  // the rest of the 512-byte header
    // Builds one 128-byte directory entry of a compound file: the name in UTF-16 in the first 64
    // bytes, then its length in bytes. "EncryptedPackage" has 16 characters, so 32 bytes plus 2
    // for the terminator make 34, or 0x22.
    std::string entry;
    for (char c : std::string("EncryptedPackage")) entry += std::string{c, '\0'};
    entry.resize(64, '\0');
    // The length is passed because a plain literal would end at the zero byte.
    entry += std::string("\x22\0", 2);
    entry.resize(128, '\0');
    compound += entry;
    write_file(dir.path() / "locked.xlsx", compound);
    // The same name appears here at byte 108, outside any directory entry and without its length
    // field. Finding those bytes somewhere must not be enough to call a file encrypted, so the
    // expected answer is "damaged".
    write_file(dir.path() / "words.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) +
                                             std::string(100, '\0') + entry.substr(0, 34));
    write_file(dir.path() / "fake.xls",
               std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "junk");

    // Texts that end in an open bracket are only the start of the message; the detail behind it is
    // left unchecked.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.xlsx", "Excel 文件为空: empty.xlsx"},
        {"text.xlsx", "无法识别的表格文件（不是 Excel / ODS 格式，或文件已损坏）: text.xlsx"},
        {"short.xls", "无法识别的表格文件（不是 Excel / ODS 格式，或文件已损坏）: short.xls"},
        {"other.xlsx", "无法识别的表格文件（不是 Excel / ODS 格式，或文件已损坏）: other.xlsx"},
        {"broken.xlsx", "Excel 文件已损坏，无法读取: broken.xlsx（xl/workbook.xml: "},
        {"nosheet.xlsx", "Excel 文件没有任何 Sheet"},
        {"locked.xlsx", "Excel 文件已加密，请先在表格程序中取消密码后再导入: locked.xlsx"},
        {"fake.xls", "Excel 文件已损坏，无法读取: fake.xls（"},
        {"words.xls", "Excel 文件已损坏，无法读取: words.xls（"},
        {"missing.ods", "文件不存在: " + (dir.path() / "missing.ods").string()},
    };
    for (const auto& [file, text] : cases) {
        EXPECT_TRUE(error_of(dir.path() / file).starts_with(text))
            << file << ": " << error_of(dir.path() / file);
    }
    // The name looks like a workbook, so what is checked here is the kind of file and not its
    // extension.
    fs::create_directories(dir.path() / "folder.xlsx");
    EXPECT_EQ(error_of(dir.path() / "folder.xlsx"),
              "不是普通文件，无法读取: " + (dir.path() / "folder.xlsx").string());
}

TEST(WorkbookErrors, ZipBombIsRefusedWhileInflating) {
    TempDir dir;
    const auto path = dir.path() / "bomb.xlsx";
    // 300 MB of blanks in one sheet part: a file of a few hundred KB.
    zip_parts(
        dir, path,
        {{"[Content_Types].xml", "<Types/>"},
         {"_rels/.rels",
          R"(<Relationships><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
         {"xl/workbook.xml",
          R"(<workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
         {"xl/_rels/workbook.xml.rels",
          R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
         {"xl/worksheets/sheet1.xml", "@spaces:300"}});
    // Guards the premise: the file on disk is small, and only the inflated sheet is large.
    ASSERT_LT(fs::file_size(path), 10u * 1024 * 1024);
    EXPECT_TRUE(error_of(path).starts_with("表格文件解压后过大")) << error_of(path);
}

TEST(WorkbookErrors, RepeatCountsAreCountedNotBuilt) {
    TempDir dir;
    // A row of 16384 filled cells repeated 1048576 times: refused by the
    // cell budget after at most its bound of cells.
    const auto filled = write_ods(
        dir, "filled.ods",
        R"(<table:table table:name="T"><table:table-row table:number-rows-repeated="1048576">)"
        R"(<table:table-cell table:number-columns-repeated="16384" office:value-type="string"><text:p>x</text:p></table:table-cell>)"
        R"(</table:table-row></table:table>)");
    // The two counts stand for 1048576 x 16384 = 17179869184 cells from a few hundred bytes of
    // XML, so the budget has to stop the reading long before they are built.
    EXPECT_TRUE(error_of(filled).starts_with("表格内容过多")) << error_of(filled);

    // The empty rest of a sheet as LibreOffice writes it: counts that only
    // move the position, then nothing.
    const auto padded = write_ods(
        dir, "padded.ods",
        R"(<table:table table:name="T"><table:table-row><table:table-cell office:value-type="string"><text:p>a</text:p></table:table-cell>)"
        R"(<table:table-cell table:number-columns-repeated="16383"/></table:table-row>)"
        R"(<table:table-row table:number-rows-repeated="1048575"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)"
        R"(</table:table><table:table table:name="U"><table:table-row table:number-rows-repeated="4294967295"><table:table-cell table:number-columns-repeated="99999999999"/></table:table-row></table:table>)");
    // In the first table 1 + 16383 columns and 1 + 1048575 rows exactly fill a sheet. In the
    // second the counts go far beyond that, the column count even beyond 32 bits, but no cell
    // holds text, so it reads as an empty sheet and not as an error.
    auto book = excel::parse_workbook_file(padded);
    ASSERT_TRUE(book.has_value()) << book.error().display();
    ASSERT_EQ(book->sheets.size(), 2u);
    // The only filled cell becomes the heading, which leaves no rows.
    EXPECT_EQ(book->sheets[0].headers, std::vector<std::string>{"a"});
    EXPECT_TRUE(book->sheets[0].rows.empty());
    EXPECT_TRUE(book->sheets[1].headers.empty());

    // Text below the last row a spreadsheet can have.
    const auto beyond = write_ods(
        dir, "beyond.ods",
        R"(<table:table table:name="T"><table:table-row table:number-rows-repeated="1048576"><table:table-cell/></table:table-row>)"
        R"(<table:table-row><table:table-cell office:value-type="string"><text:p>late</text:p></table:table-cell></table:table-row></table:table>)");
    // The empty rows use up all 1048576, so "late" would land in row 1048577. Unlike the empty
    // counts above, a cell with text beyond the limit is refused, not dropped.
    EXPECT_TRUE(error_of(beyond).starts_with("表格超出 1048576 行或 16384 列的上限"))
        << error_of(beyond);
}

TEST(WorkbookErrors, XlsGridsAreAddedUpBeforeTheReaderSetsThemAside) {
    // Two sheets of one cell each in the far corner: a declared grid of
    // 2 x 65536 x 256 positions, which freexl would set aside on open.
    TempDir dir;
    // IV is column 256, so IV65536 is the last cell of an xls sheet. One cell there makes a grid
    // of 65536 x 256 = 16777216 positions, and the two sheets together declare 33554432.
    const auto xlsx = dir.path() / "corners.xlsx";
    ASSERT_TRUE(workbook_test::run_openpyxl(dir.path(),
                                            "wb = openpyxl.Workbook()\n"
                                            "wb.active['IV65536'] = 'x'\n"
                                            "wb.create_sheet('B')['IV65536'] = 'y'\n"
                                            "wb.save(out)\n",
                                            xlsx));
    // openpyxl does not write xls, so the workbook is saved as xlsx and converted. The last
    // argument gives the converter a profile directory of its own.
    const auto xls = workbook_test::convert_with_soffice(xlsx, "xls", dir.path() / "out",
                                                         dir.path() / "profile");
    // An empty path means the conversion failed; going on would test a missing file instead of the
    // grid.
    ASSERT_FALSE(xls.empty());
    EXPECT_TRUE(error_of(xls).starts_with("表格内容过多")) << error_of(xls);
}

TEST(WorkbookErrors, EndlessNestingIsRefused) {
    TempDir dir;
    // Each span is closed again, so the XML is well formed and its depth is the only thing wrong
    // with it.
    std::string spans;
    for (int i = 0; i < 100000; ++i) spans += "<text:span>";
    spans += "deep";
    for (int i = 0; i < 100000; ++i) spans += "</text:span>";
    const auto path = write_ods(
        dir, "deep.ods",
        R"(<table:table table:name="T"><table:table-row><table:table-cell office:value-type="string"><text:p>)" +
            spans + "</text:p></table:table-cell></table:table-row></table:table>");
    // The message has to name the part and the bound, which tells this refusal from other damage
    // in the same file.
    EXPECT_TRUE(error_of(path).starts_with(
        "Excel 文件已损坏，无法读取: deep.ods（content.xml: 嵌套超过 256 层"))
        << error_of(path);

    // Nesting within the bound reads: the text of spans inside spans.
    const auto shallow = write_ods(
        dir, "shallow.ods",
        R"(<table:table table:name="T"><table:table-row><table:table-cell office:value-type="string"><text:p>a<text:span>b<text:span>c</text:span><text:s text:c="2"/>d</text:span><text:tab/>e</text:p><text:p>f</text:p><office:annotation><text:p>note</text:p></office:annotation></table:table-cell></table:table-row></table:table>)");
    auto book = excel::parse_workbook_file(shallow);
    ASSERT_TRUE(book.has_value()) << book.error().display();
    // Spans add their text in place, giving "abc"; text:s with a count of 2 gives two spaces and
    // text:tab a tab. The second paragraph starts a new line, and the annotation's "note" is left
    // out of the cell.
    EXPECT_EQ(book->sheets[0].headers, std::vector<std::string>{"abc  d\te\nf"});
}

}  // namespace
