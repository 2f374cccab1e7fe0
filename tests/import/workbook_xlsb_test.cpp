// xlsb workbooks. No program on this machine writes xlsb, so the test
// writes one itself: the package parts of a real xlsb (relationships as
// XML, workbook, sheets, shared strings and styles as BIFF12 records),
// zipped with Python's zipfile.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

// Shifting puts the low byte first whatever the byte order of the host: 164 gives A4 00 00 00.
std::string u32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}
std::string u16(std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string f64(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    return u32(static_cast<std::uint32_t>(bits)) + u32(static_cast<std::uint32_t>(bits >> 32));
}
// The count in front is of UTF-16 units, not bytes: 名称 gives a count of 2 and then four bytes.
std::string wide(std::u16string_view text) {
    std::string out = u32(static_cast<std::uint32_t>(text.size()));
    for (char16_t c : text) out += u16(static_cast<std::uint16_t>(c));
    return out;
}
// A record: its type and length as 7-bit groups, then its data.
std::string record(std::uint32_t type, const std::string& data = {}) {
    std::string out;
    // The low seven bits go first, and the high bit says that another byte follows: type 0x83
    // becomes 83 01. The body runs at least once, so type 0, the row record, still gets its byte.
    do {
        std::uint8_t b = type & 0x7F;
        type >>= 7;
        if (type != 0) b |= 0x80;
        out += static_cast<char>(b);
    } while (type != 0);
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    // The length is coded the same way, and a record without data still carries a length byte of
    // 0.
    do {
        std::uint8_t b = length & 0x7F;
        length >>= 7;
        if (length != 0) b |= 0x80;
        out += static_cast<char>(b);
    } while (length != 0);
    return out + data;
}
// The cell head of every cell record: column and style.
std::string cell(std::uint32_t column, std::uint32_t style = 0) {
    return u32(column) + u32(style);
}

const char* kRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/></Relationships>)";
// The ids must match those in the workbook's sheet records. The two sheet targets differ in form:
// the first is relative to xl/, the second starts at the package root, so both ways of resolving a
// target are covered.
const char* kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.bin"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.bin"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/>)"
    R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.bin"/></Relationships>)";

// The binary parts are kept apart as raw bytes so that a test can replace one of them and leave
// the others whole.
struct XlsbParts {
    std::string workbook, sheet1, sheet2, shared, styles;
};

XlsbParts sample_parts() {
    XlsbParts p;
    p.workbook = record(0x83) + record(0x99, u32(0)) +
                 record(0x9C, u32(0) + u32(1) + wide(u"rId1") + wide(u"数据")) +
                 record(0x9C, u32(0) + u32(2) + wide(u"rId2") + wide(u"空")) + record(0x84);
    // Cells of type 0x07 name these strings by position, 0 for 名称 and 1 for 数量. The zero byte
    // before each is built with std::string(1, '\0'), since a plain "\0" literal would be added as
    // an empty string.
    p.shared = record(0x9F, u32(2) + u32(2)) + record(0x13, std::string(1, '\0') + wide(u"名称")) +
               record(0x13, std::string(1, '\0') + wide(u"数量")) + record(0xA0);
    const std::string xf_tail(12, '\0');
    // A cell's style is an index into the three 0x2F records, counted from 0: style 1 uses format
    // 164, defined here as a date, and style 2 uses 22, a built-in date and time format that needs
    // no text of its own.
    p.styles = record(0x2C, u16(164) + wide(u"yyyy-mm-dd")) + record(0x269, u32(3)) +
               record(0x2F, u16(0xFFFF) + u16(0) + xf_tail) +
               record(0x2F, u16(0) + u16(164) + xf_tail) +
               record(0x2F, u16(0) + u16(22) + xf_tail) + record(0x26A);
    // In an RK number bit 1 marks an integer and bit 0 a division by 100, with the value above
    // them: (3 << 2) | 2 is 3, and (314 << 2) | 3 is 3.14. Dates are day serials, so 45296.4375 is
    // 2024-01-05 plus 0.4375 of a day, 10:30. The blank cell in column 5 adds no column to the
    // expected table, which ends at the error in column 4.
    p.sheet1 = record(0x81) + record(0x91) +
               // row 0: the header from shared strings, and a third column
               record(0x00, u32(0) + std::string(13, '\0')) + record(0x07, cell(0) + u32(0)) +
               record(0x07, cell(1) + u32(1)) + record(0x06, cell(2) + wide(u"备注")) +
               // row 1: text, an RK integer, a real, a formula string
               record(0x00, u32(1) + std::string(13, '\0')) +
               record(0x06, cell(0) + wide(u"苹果|红")) +
               record(0x02, cell(1) + u32((3u << 2) | 2)) + record(0x05, cell(2) + f64(1.5)) +
               record(0x08, cell(3) + wide(u"公式") + std::string(6, '\0')) +
               // row 3 (row 2 left empty): a boolean, dates by style, RK / 100, an error
               record(0x00, u32(3) + std::string(13, '\0')) + record(0x04, cell(0) + "\x01") +
               record(0x05, cell(1, 1) + f64(45296.0)) +
               record(0x09, cell(2, 2) + f64(45296.4375) + std::string(6, '\0')) +
               record(0x02, cell(3) + u32((314u << 2) | 3)) + record(0x03, cell(4) + "\x07") +
               record(0x01, cell(5)) + record(0x92) + record(0x82);
    p.sheet2 = record(0x81) + record(0x91) + record(0x92) + record(0x82);
    return p;
}

fs::path write_xlsb(const TempDir& dir, const XlsbParts& parts, const std::string& name) {
    const auto root = dir.path() / (name + ".parts");
    write_file(
        root / "[Content_Types].xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)");
    write_file(root / "_rels/.rels", kRels);
    write_file(root / "xl/_rels/workbook.bin.rels", kWorkbookRels);
    write_file(root / "xl/workbook.bin", parts.workbook);
    write_file(root / "xl/sharedStrings.bin", parts.shared);
    write_file(root / "xl/styles.bin", parts.styles);
    write_file(root / "xl/worksheets/sheet1.bin", parts.sheet1);
    write_file(root / "xl/worksheets/sheet2.bin", parts.sheet2);
    const auto out = dir.path() / (name + ".xlsb");
    const auto script = dir.path() / "zip_parts.py";
    // Entries are named relative to the root folder, so that _rels/.rels and xl/ sit at the top of
    // the archive, where the relationships look for them.
    write_file(script,
               "import os, sys, zipfile\n"
               "root, out = sys.argv[1], sys.argv[2]\n"
               "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
               "    for base, _, files in os.walk(root):\n"
               "        for f in files:\n"
               "            p = os.path.join(base, f)\n"
               "            z.write(p, os.path.relpath(p, root))\n");
    const std::string command = "/usr/bin/python3 " + workbook_test::quoted(script) + " " +
                                workbook_test::quoted(root) + " " + workbook_test::quoted(out);
    // ASSERT_EQ cannot be used in a function that returns a value, so after a failed zip the path
    // is still returned and the caller goes on.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return out;
}

TEST(WorkbookXlsb, ReadsSheetsStringsNumbersAndDates) {
    TempDir dir;
    auto book = excel::parse_workbook_file(write_xlsb(dir, sample_parts(), "book"));
    ASSERT_TRUE(book.has_value()) << book.error().display();
    ASSERT_EQ(book->sheets.size(), 2u);
    EXPECT_EQ(book->sheets[0].name, "数据");
    EXPECT_EQ(book->sheets[1].name, "空");
    // The whole text is compared. Row 2 has no record in the sheet, yet it appears as an empty
    // line and counts in the 3 rows; the header is filled to the five columns of the widest row.
    EXPECT_EQ(book->markdown,
              "\n## Sheet: 数据 （共 3 行）\n\n"
              "| 名称 | 数量 | 备注 |  |  |\n"
              "|---|---|---|---|---|\n"
              "| 苹果\\|红 | 3 | 1.5 | 公式 |  |\n"
              "|  |  |  |  |  |\n"
              "| TRUE | 2024-01-05 | 2024-01-05 10:30:00 | 3.14 | #DIV/0! |\n"
              "\n## Sheet: 空 （共 0 行）\n\n（空表）\n");
    EXPECT_EQ(book->total_rows, 3u);
}

TEST(WorkbookXlsb, CutRecordsAreRefusedNotReadPast) {
    TempDir dir;
    struct Case {
        const char* what;
        XlsbParts parts;
    };
    std::vector<Case> cases;
    {
        // The length bytes FF FF 7F decode to 2097151, with three bytes after them. "abc" is a
        // literal of its own because a hex escape would take its letters as further digits.
        auto p = sample_parts();
        // A length that runs past the end of the stream.
        p.sheet1 = record(0x91) + std::string("\x06\xFF\xFF\x7F", 4) + "abc";
        cases.push_back({"record longer than its stream", p});
    }
    {
        // The record's own length is right here, 14 bytes; only the count inside is wrong, asking
        // for 2000 bytes of text where two are left.
        auto p = sample_parts();
        // A string count larger than its record.
        p.sheet1 = record(0x91) + record(0x06, cell(0) + u32(1000) + "ab") + record(0x92);
        cases.push_back({"string longer than its record", p});
    }
    {
        auto p = sample_parts();
        // This cut is in the workbook part: the entry ends after its two numbers, where the
        // relationship id and the sheet name should start.
        p.workbook = record(0x9C, u32(0) + u32(1));
        cases.push_back({"sheet entry without names", p});
    }
    // The cases share the name "cut", which the expected message repeats as cut.xlsb; `what` tells
    // them apart in a failure.
    for (const auto& c : cases) {
        auto book = excel::parse_workbook_file(write_xlsb(dir, c.parts, "cut"));
        ASSERT_FALSE(book.has_value()) << c.what;
        EXPECT_NE(book.error().display().find("Excel 文件已损坏，无法读取: cut.xlsb"),
                  std::string::npos)
            << c.what << ": " << book.error().display();
    }
}

}  // namespace
