// The Markdown of a workbook: one table per sheet under its heading, a
// long sheet cut to its first 40 and last 10 rows around a marker row.
// Cell texts keep their characters except "|", which is escaped, and line
// breaks, which become "<br>" so that a cell stays on its table row.
#include <fmt/format.h>

#include "services/excel_parser/internal.h"
#include "vl_core/utf8.h"

namespace velmora::services::excel_parser::detail {

namespace {

constexpr std::size_t kKeepAllRows = 50;
constexpr std::size_t kHeadRows = 40;
constexpr std::size_t kTailRows = 10;
constexpr std::uint64_t kKeepAllEstimate = 30000;

std::uint64_t row_estimate(const std::vector<std::string>& row) {
    std::uint64_t n = 0;
    for (const auto& cell : row) n += vl_core::utf8::char_count(cell) + 3;
    return n;
}

void append_cell(std::string& out, std::string_view cell) {
    for (std::size_t i = 0; i < cell.size(); ++i) {
        const char c = cell[i];
        if (c == '|') {
            out += "\\|";
        } else if (c == '\r') {
            out += "<br>";
            if (i + 1 < cell.size() && cell[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "<br>";
        } else {
            out += c;
        }
    }
}

void append_row(std::string& out, const std::vector<std::string>& row, std::size_t width) {
    out += "| ";
    for (std::size_t i = 0; i < width; ++i) {
        if (i > 0) out += " | ";
        if (i < row.size()) append_cell(out, row[i]);
    }
    out += " |\n";
}

// Appends the sheet's part of the Markdown; true when its rows were cut.
bool render_sheet(std::string& out, const Sheet& sheet) {
    const std::size_t n = sheet.rows.size();
    bool cut = false;
    if (n > kKeepAllRows) {
        std::uint64_t estimate = row_estimate(sheet.headers);
        for (const auto& row : sheet.rows) {
            estimate += row_estimate(row);
            if (estimate > kKeepAllEstimate) break;
        }
        cut = estimate > kKeepAllEstimate;
    }
    const std::size_t omitted = cut ? n - kHeadRows - kTailRows : 0;
    out += fmt::format("\n## Sheet: {} （共 {} 行{}）\n\n", sheet.name, n,
                       cut ? fmt::format("，已截断 {} 行", omitted) : std::string());
    if (sheet.headers.empty()) {
        out += "（空表）\n";
        return cut;
    }
    const std::size_t width = sheet.headers.size();
    append_row(out, sheet.headers, width);
    out += "|";
    for (std::size_t i = 0; i < width; ++i) out += "---|";
    out += "\n";
    if (!cut) {
        for (const auto& row : sheet.rows) append_row(out, row, width);
        return false;
    }
    for (std::size_t i = 0; i < kHeadRows; ++i) append_row(out, sheet.rows[i], width);
    out += fmt::format("| …（中间 {} 行已省略） |\n", omitted);
    for (std::size_t i = n - kTailRows; i < n; ++i) append_row(out, sheet.rows[i], width);
    return true;
}

}  // namespace

Workbook render_workbook(std::vector<Sheet> sheets) {
    Workbook book;
    for (const auto& sheet : sheets) {
        if (render_sheet(book.markdown, sheet)) book.truncated_sheets.push_back(sheet.name);
        book.total_rows += sheet.rows.size();
    }
    book.sheets = std::move(sheets);
    return book;
}

}  // namespace velmora::services::excel_parser::detail
