// OpenDocument spreadsheets: the tables of content.xml in order, with the
// repeat counts of rows and cells taken as counts, never as lists to build:
// empty repeated rows and cells only move the position, and repeated cells
// with content stop at the sheet's bounds and the workbook's cell budget.
// Values are read from their typed attributes (office:value and friends),
// texts from the cell's paragraphs; comments in a cell are not its text.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

#include "services/excel_parser/internal.h"

namespace velmora::services::excel_parser::detail {

namespace {

// A repeat attribute: at least 1, and never so large that adding it to a
// position could wrap.
std::uint64_t repeat_count(const pugi::xml_node& node, const char* attribute) {
    const auto n = node.attribute(attribute).as_ullong(1);
    return std::clamp<std::uint64_t>(n, 1, std::uint64_t{1} << 32);
}

// The text of one paragraph, its spans and links included; runs of spaces,
// tabs and line breaks come back as their characters. Walked without
// recursion.
Result<void> append_paragraph(std::string& out, const pugi::xml_node& paragraph,
                              CellBudget& budget) {
    pugi::xml_node node = paragraph.first_child();
    while (node) {
        bool descend = false;
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            out += node.value();
        } else if (node.type() == pugi::node_element) {
            const auto name = xml_local_name(node);
            if (name == "s") {
                const auto count = node.attribute("text:c").as_ullong(1);
                // The spaces are cell text like any other: held to the budget.
                TRY(budget.take(0, count));
                out.append(static_cast<std::size_t>(count), ' ');
            } else if (name == "tab") {
                out += '\t';
            } else if (name == "line-break") {
                out += '\n';
            } else if (name != "annotation" && name != "note") {
                descend = static_cast<bool>(node.first_child());
            }
        }
        if (descend) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling() && node != paragraph) node = node.parent();
        if (!node || node == paragraph) break;
        node = node.next_sibling();
    }
    return {};
}

std::string iso_date_text(std::string_view text) {
    std::string out(text.substr(0, 19));
    if (out.size() > 10 && out[10] == 'T') out[10] = ' ';
    return out;
}

// "PT10H30M05S" (an ODF duration) as "10:30:05".
std::string duration_text(std::string_view text) {
    std::uint64_t hours = 0, minutes = 0;
    double seconds = 0;
    std::size_t i = text.find('T');
    if (i == std::string_view::npos) return std::string(text);
    ++i;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) ++j;
        if (j == i || j >= text.size()) break;
        double value = 0;
        std::from_chars(text.data() + i, text.data() + j, value);
        if (text[j] == 'H') hours = static_cast<std::uint64_t>(value);
        if (text[j] == 'M') minutes = static_cast<std::uint64_t>(value);
        if (text[j] == 'S') seconds = value;
        i = j + 1;
    }
    auto total = hours * 3600 + minutes * 60 + static_cast<std::uint64_t>(seconds + 0.5);
    return fmt::format("{:02}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

Result<std::string> cell_text(const pugi::xml_node& cell, CellBudget& budget) {
    const std::string_view type = cell.attribute("office:value-type").value();
    if (type == "float" || type == "percentage" || type == "currency") {
        // LibreOffice keeps a boolean read from another format as the
        // formula TRUE() or FALSE() with a number result.
        const std::string_view formula = cell.attribute("table:formula").value();
        if (formula == "of:=TRUE()" || formula == "of:=FALSE()") {
            return std::string(boolean_text(formula == "of:=TRUE()"));
        }
        const std::string_view stored = cell.attribute("office:value").value();
        double value = 0;
        auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), value);
        if (ec == std::errc() && end == stored.data() + stored.size()) return format_number(value);
    } else if (type == "date") {
        return iso_date_text(cell.attribute("office:date-value").value());
    } else if (type == "time") {
        return duration_text(cell.attribute("office:time-value").value());
    } else if (type == "boolean") {
        const std::string_view stored = cell.attribute("office:boolean-value").value();
        return std::string(boolean_text(stored == "true" || stored == "1"));
    } else if (type == "string") {
        if (auto value = cell.attribute("office:string-value")) return std::string(value.value());
    }
    std::string out;
    bool first = true;
    for (auto p = cell.first_child(); p; p = p.next_sibling()) {
        if (p.type() != pugi::node_element) continue;
        const auto name = xml_local_name(p);
        if (name != "p" && name != "h") continue;
        if (!first) out += '\n';
        first = false;
        TRY(append_paragraph(out, p, budget));
    }
    return out;
}

struct RowCell {
    std::uint64_t column;
    std::uint64_t repeat;
    std::string text;
};

Result<void> read_row(const pugi::xml_node& row, std::uint64_t& next_row, SheetBuilder& builder,
                      CellBudget& budget) {
    const std::uint64_t repeat = repeat_count(row, "table:number-rows-repeated");
    std::vector<RowCell> cells;
    std::uint64_t column = 0;
    for (auto c = row.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        const auto name = xml_local_name(c);
        if (name != "table-cell" && name != "covered-table-cell") continue;
        const std::uint64_t span = repeat_count(c, "table:number-columns-repeated");
        auto text = TRY(cell_text(c, budget));
        if (!text.empty()) cells.push_back({column, span, std::move(text)});
        column += span;
    }
    if (cells.empty()) {
        next_row += repeat;
        return {};
    }
    for (std::uint64_t r = 0; r < repeat; ++r, ++next_row) {
        for (const auto& cell : cells) {
            for (std::uint64_t k = 0; k < cell.repeat; ++k) {
                TRY(builder.set(next_row, cell.column + k, cell.text));
            }
        }
    }
    return {};
}

Result<Sheet> read_table(const pugi::xml_node& table, CellBudget& budget) {
    SheetBuilder builder(table.attribute("table:name").value(), budget);
    std::uint64_t next_row = 0;
    // Rows sit in the table or in its row groups, header rows and row
    // blocks, which nest; a stack of the open groups walks them in order.
    std::vector<pugi::xml_node> open_groups;
    pugi::xml_node node = table.first_child();
    while (node || !open_groups.empty()) {
        if (!node) {
            node = open_groups.back().next_sibling();
            open_groups.pop_back();
            continue;
        }
        if (node.type() == pugi::node_element) {
            const auto name = xml_local_name(node);
            if (name == "table-row") {
                TRY(read_row(node, next_row, builder, budget));
            } else if (name == "table-row-group" || name == "table-header-rows" ||
                       name == "table-rows") {
                open_groups.push_back(node);
                node = node.first_child();
                continue;
            }
        }
        node = node.next_sibling();
    }
    return std::move(builder).finish();
}

}  // namespace

Result<std::vector<Sheet>> read_ods(ZipReader& zip, const std::filesystem::path& path) {
    const std::string file = display_name(path);
    if (auto manifest = TRY(zip.read("META-INF/manifest.xml"))) {
        if (manifest->find("encryption-data") != std::string::npos) return fail(encrypted(file));
    }
    auto bytes = TRY(zip.read("content.xml"));
    if (!bytes) return fail(damaged(file, "缺少 content.xml"));
    pugi::xml_document doc;
    TRY(parse_xml(doc, *bytes, file, "content.xml"));
    auto spreadsheet =
        xml_child(xml_child(xml_child(doc, "document-content"), "body"), "spreadsheet");
    CellBudget budget;
    std::vector<Sheet> sheets;
    for (auto t = spreadsheet.first_child(); t; t = t.next_sibling()) {
        if (t.type() != pugi::node_element || xml_local_name(t) != "table") continue;
        if (sheets.size() >= kMaxSheets) return fail(damaged(file, "Sheet 过多"));
        sheets.push_back(TRY(read_table(t, budget)));
    }
    return sheets;
}

}  // namespace velmora::services::excel_parser::detail
