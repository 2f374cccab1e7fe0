// The cell texts every workbook reader shares: numbers in plain form,
// number formats that show dates, and serial day numbers as dates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/excel_parser/internal.h"

namespace {

using namespace velmora::services::excel_parser::detail;

// Checks the functions that turn a numeric cell into text, each with a table of inputs and
// expected results. A format code or a built-in format number yields a DateKind, and that kind
// then decides whether a serial number is written as a date, a time or both. Plain numbers have
// their own formatter. The functions need no workbook, so a new case is just another table row.
TEST(WorkbookCells, NumbersAreShortestAndPlain) {
    // The text has the fewest digits that read back as the same double, so 0.1 stays short while
    // 0.1 + 0.2 needs seventeen. Plain notation still holds at 1.5e20 and gives way to an exponent
    // at 1e21; negative zero loses its sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"},
        {-0.0, "0"},
        {3.0, "3"},
        {-2.0, "-2"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "0.0000001"},
        {1.25e-7, "0.000000125"},
        {12345678901.0, "12345678901"},
        {1e16, "10000000000000000"},
        {1.5e20, "150000000000000000000"},
        {1e21, "1e+21"},
        {-4.5e-21, "-4.5e-21"},
        {123.456, "123.456"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_number(value), text) << value;
}

TEST(WorkbookCells, FormatCodesTellDatesFromNumbers) {
    // Quoted text and colour or currency brackets must not count, or the d in [Red] and the y in
    // "days" would make dates. Brackets round h do count, as in [h]:mm. The letter m is a month by
    // itself and minutes next to h or s.
    const std::vector<std::pair<std::string, DateKind>> cases = {
        {"General", DateKind::None},
        {"0.00", DateKind::None},
        {"#,##0.00_);[Red](#,##0.00)", DateKind::None},
        {"[$¥-804]#,##0.00", DateKind::None},
        {"0.00E+00", DateKind::None},
        {"\"days\" 0", DateKind::None},
        {"@", DateKind::None},
        {"yyyy-mm-dd", DateKind::Date},
        {"yyyy\"年\"m\"月\"d\"日\"", DateKind::Date},
        {"mmm", DateKind::Date},
        {"[$-F800]dddd\\,\\ mmmm\\ dd\\,\\ yyyy", DateKind::Date},
        {"yyyy-mm-dd h:mm:ss", DateKind::DateTime},
        {"m/d/yy h:mm AM/PM", DateKind::DateTime},
        {"h:mm:ss", DateKind::Time},
        {"mm:ss", DateKind::Time},
        {"[h]:mm", DateKind::Time},
        {"yyyy-mm-dd;@", DateKind::Date},
    };
    for (const auto& [code, kind] : cases) EXPECT_EQ(date_kind_of_format(code), kind) << code;
    // Built-in formats are known by number alone, so there is no code text to examine.
    EXPECT_EQ(date_kind_of_builtin(14), DateKind::Date);
    EXPECT_EQ(date_kind_of_builtin(22), DateKind::DateTime);
    EXPECT_EQ(date_kind_of_builtin(21), DateKind::Time);
    EXPECT_EQ(date_kind_of_builtin(2), DateKind::None);
}

TEST(WorkbookCells, SerialDaysAreDates) {
    struct Case {
        double serial;
        DateKind kind;
        // Chooses the day count: true starts with 0 at 1904-01-01, false with 1 at 1900-01-01.
        bool date1904;
        std::optional<std::string> text;
    };
    // The fraction is the time of day: 0.4375 x 24 = 10.5 hours, so 10:30:00. Times round to whole
    // seconds, and 0.99999999 lies under a millisecond before midnight, so it carries into the
    // next date. Serials outside the range give no text rather than a wrong date.
    const std::vector<Case> cases = {
        {1, DateKind::Date, false, "1900-01-01"},
        {59, DateKind::Date, false, "1900-02-28"},
        {60, DateKind::Date, false, "1900-02-29"},  // the 1900 system's day that never was
        {61, DateKind::Date, false, "1900-03-01"},
        {45296, DateKind::Date, false, "2024-01-05"},
        {45296.4375, DateKind::DateTime, false, "2024-01-05 10:30:00"},
        {45296.99999999, DateKind::DateTime, false, "2024-01-06 00:00:00"},
        {0.34409722222222, DateKind::Time, false, "08:15:30"},
        {0, DateKind::Date, true, "1904-01-01"},
        {43830, DateKind::Date, true, "2024-01-01"},
        {-1, DateKind::Date, false, std::nullopt},
        {4e6, DateKind::Date, false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_serial_date(c.serial, c.kind, c.date1904), c.text) << c.serial;
    }
}

}  // namespace
