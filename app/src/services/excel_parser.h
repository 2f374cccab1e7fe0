// Spreadsheets read as tables: xlsx, xlsm, xlam, xlsb, xls and ods
// workbooks, and CSV/TSV files, each sheet a header row and its data rows
// of cell texts, with one Markdown rendering of all sheets in which a long
// sheet keeps its first and last rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error.h"

namespace velmora::services::excel_parser {

struct Sheet {
    std::string name;
    // The first row of the sheet; empty for a sheet without cells.
    std::vector<std::string> headers;
    // Every data row below the header, each cell as its text ("" when
    // empty); rows may be shorter or longer than the header.
    std::vector<std::vector<std::string>> rows;
};

struct Workbook {
    std::vector<Sheet> sheets;
    // All sheets rendered as Markdown tables, long ones cut.
    std::string markdown;
    // The names of the sheets whose rows the rendering cut short.
    std::vector<std::string> truncated_sheets;
    // Data rows over all sheets.
    std::uint64_t total_rows = 0;
};

// Reads the workbook or CSV/TSV file at `path`, the kind taken from its
// extension. Failures carry their text, such as "Excel 文件没有任何 Sheet"
// or "CSV 文件没有任何内容".
Result<Workbook> parse_workbook_file(const std::filesystem::path& path);

}  // namespace velmora::services::excel_parser
