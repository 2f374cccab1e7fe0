// The OOXML workbooks (xlsx, xlsm, xlam): the workbook part named by the
// package's relationships, its sheets in order, the shared strings, and
// the cell styles' number formats, which tell a date from a number. Cells
// hold their stored value (a formula's cached result), never the display
// format's rounding; merged ranges keep their value in the first cell.
#include <fmt/format.h>

#include <charconv>
#include <pugixml.hpp>

#include "services/excel_parser/internal.h"
#include "vl_core/utf8.h"

namespace velmora::services::excel_parser::detail {

namespace {

// The attribute whose name ends in ":id" (the relationship id, whatever
// prefix the writer chose for its namespace).
std::string_view relationship_id(const pugi::xml_node& node) {
    // The returned view points into the parsed document, so it must not outlive that document. A
    // bare "id" or "sheetId" doesn't match, since a prefix and a colon are required.
    for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view name = a.name();
        if (name.size() > 3 && name.ends_with(":id")) return a.value();
    }
    return {};
}

// Compares the whole last path segment, so the part of the type URI before it may differ:
// ".../styles" matches "styles", while ".../mystyles" does not because no slash precedes the
// match.
bool ends_with_type(std::string_view type, std::string_view last) {
    return type.size() > last.size() && type.ends_with(last) &&
           type[type.size() - last.size() - 1] == '/';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// OOXML writes characters XML cannot hold as "_xHHHH_" ("_x000D_" for a
// carriage return, "_x005F_" for a literal underscore).
void append_ooxml_text(std::string& out, std::string_view text) {
    // Text without "_x" can hold no escape and is copied in one piece.
    if (text.find("_x") == std::string_view::npos) {
        out += text;
        return;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape is seven characters long, so i + 6 must still be a valid index. Text that
        // merely resembles one, such as "_xyz", falls through and is copied character by
        // character.
        if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
            std::uint32_t cp = 0;
            bool hex = true;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                const int v = hex_value(text[k]);
                if (v < 0) {
                    hex = false;
                    break;
                }
                cp = cp * 16 + static_cast<std::uint32_t>(v);
            }
            if (hex) {
                // Surrogate code points have no valid UTF-8 form and become U+FFFD.
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                vl_core::utf8::append(out, cp);
                // Six here and one from the loop step over the escape. Decoded output is not
                // scanned again: "_x005F_x000D_" gives "_", then "x000D_" is copied as it stands,
                // leaving the literal text "_x000D_".
                i += 6;
                continue;
            }
        }
        out += text[i];
    }
}

// A shared or inline string: its text, or its runs' texts in order;
// phonetic guides are left out.
std::string string_item_text(const pugi::xml_node& item) {
    std::string out;
    // Direct children alone are examined, so the text inside an "rPh" phonetic run is not reached.
    for (auto c = item.first_child(); c; c = c.next_sibling()) {
        const auto name = xml_local_name(c);
        if (name == "t") {
            append_ooxml_text(out, c.child_value());
        } else if (name == "r") {
            if (auto t = xml_child(c, "t")) append_ooxml_text(out, t.child_value());
        }
    }
    return out;
}

Result<std::vector<std::string>> read_shared_strings(ZipReader& zip, const std::string& part,
                                                     std::string_view file) {
    std::vector<std::string> strings;
    // A workbook may have no shared strings. An unnamed or absent part gives an empty table here,
    // not a failure, and cell_text then finds every index out of range.
    if (part.empty()) return strings;
    auto bytes = TRY(zip.read(part));
    if (!bytes) return strings;
    pugi::xml_document doc;
    TRY(parse_xml(doc, *bytes, file, part));
    auto sst = xml_child(doc, "sst");
    for (auto si = sst.first_child(); si; si = si.next_sibling()) {
        // Empty items are kept too, because cells refer to strings by position and a dropped one
        // would shift those after it.
        if (xml_local_name(si) == "si") strings.push_back(string_item_text(si));
    }
    return strings;
}

// Per cell style (the index a cell's "s" names): what its number format shows.
Result<std::vector<DateKind>> read_style_dates(ZipReader& zip, const std::string& part,
                                               std::string_view file) {
    std::vector<DateKind> kinds;
    if (part.empty()) return kinds;
    auto bytes = TRY(zip.read(part));
    if (!bytes) return kinds;
    pugi::xml_document doc;
    TRY(parse_xml(doc, *bytes, file, part));
    auto sheet = xml_child(doc, "styleSheet");
    // The custom formats are gathered first, since the "xf" entries below refer to them by id.
    std::vector<std::pair<std::uint32_t, DateKind>> custom;
    for (auto f = xml_child(sheet, "numFmts").first_child(); f; f = f.next_sibling()) {
        if (xml_local_name(f) != "numFmt") continue;
        custom.emplace_back(f.attribute("numFmtId").as_uint(),
                            date_kind_of_format(f.attribute("formatCode").value()));
    }
    for (auto xf = xml_child(sheet, "cellXfs").first_child(); xf; xf = xf.next_sibling()) {
        if (xml_local_name(xf) != "xf") continue;
        const std::uint32_t id = xf.attribute("numFmtId").as_uint();
        // A format declared in the workbook overrides the built-in meaning of the same id; if an
        // id is declared twice, the later entry wins.
        DateKind kind = date_kind_of_builtin(id);
        for (const auto& [custom_id, custom_kind] : custom) {
            if (custom_id == id) kind = custom_kind;
        }
        // One entry per "xf", None included, keeps the vector's index equal to the cell's style
        // index.
        kinds.push_back(kind);
    }
    return kinds;
}

// "AB12" as column 27 and row 11 (from 0); false when it is no reference.
bool parse_reference(std::string_view ref, std::uint64_t& column, std::uint64_t& row) {
    std::size_t i = 0;
    std::uint64_t col = 0;
    // The letters are base-26 digits running from 1 to 26: for "AB", A gives 1, then 1 * 26 + 2 =
    // 28, stored as column 27.
    while (i < ref.size() &&
           ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        col = col * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
        // Testing after each letter also stops a long run of letters before the product can
        // overflow.
        if (col > kMaxColumns) return false;
        ++i;
    }
    // Letters alone ("AB") or digits alone ("12") are no cell reference.
    if (i == 0 || i == ref.size()) return false;
    std::uint64_t r = 0;
    auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
    // The digits must reach the end of the text, and row 0 is refused because r - 1 would wrap
    // around. The outputs are written after this test, so a failed call leaves them untouched.
    if (ec != std::errc() || end != ref.data() + ref.size() || r == 0) return false;
    column = col - 1;
    row = r - 1;
    return true;
}

// An ISO 8601 date text of a "d" cell as the other readers show dates.
std::string iso_date_text(std::string_view text, DateKind kind) {
    // Nineteen characters hold the date and the time to the second, cutting fractions and zone:
    // "2024-03-05T14:30:00.000Z" becomes "2024-03-05 14:30:00", or "2024-03-05" when the style
    // shows a date alone.
    std::string out(text.substr(0, 19));
    if (out.size() > 10 && out[10] == 'T') out[10] = ' ';
    if (kind == DateKind::Date && out.size() > 10) out.resize(10);
    return out;
}

std::string number_text(std::string_view stored, DateKind kind, bool date1904) {
    double value = 0;
    auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), value);
    // Text that is not a number from end to end is shown as stored instead of being lost or cut.
    if (ec != std::errc() || end != stored.data() + stored.size()) return std::string(stored);
    if (kind != DateKind::None) {
        // When the value yields no date, it falls through and is shown as a plain number.
        if (auto date = format_serial_date(value, kind, date1904)) return *date;
    }
    return format_number(value);
}

// What the cells of one workbook share. The two tables are held by reference, so they must outlive
// the context.
struct SheetContext {
    const std::vector<std::string>& shared;
    const std::vector<DateKind>& styles;
    bool date1904 = false;
};

std::string cell_text(const pugi::xml_node& c, const SheetContext& ctx) {
    const std::string_view type = c.attribute("t").value();
    // Inline strings keep their text in "is" and not in "v", so they are handled before the test
    // for "v".
    if (type == "inlineStr") {
        auto is = xml_child(c, "is");
        return is ? string_item_text(is) : std::string();
    }
    auto v = xml_child(c, "v");
    if (!v) return {};
    const std::string_view stored = v.child_value();
    if (type == "s") {
        std::size_t index = 0;
        auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), index);
        // A bad or out-of-range index gives an empty cell, not a failed import.
        if (ec != std::errc() || index >= ctx.shared.size()) return {};
        return ctx.shared[index];
    }
    // A cell without "s" reads as style 0, the first entry; an index past the table counts as no
    // date.
    const auto style = c.attribute("s").as_uint();
    const DateKind kind = style < ctx.styles.size() ? ctx.styles[style] : DateKind::None;
    if (type == "b") return std::string(boolean_text(stored == "1" || stored == "true"));
    // A formula's text result and an error value carry their text directly in "v", with the same
    // escapes as shared strings.
    if (type == "str" || type == "e") {
        std::string out;
        append_ooxml_text(out, stored);
        return out;
    }
    if (type == "d") return iso_date_text(stored, kind);
    return number_text(stored, kind, ctx.date1904);
}

Result<Sheet> read_worksheet(ZipReader& zip, const std::string& part, std::string name,
                             const SheetContext& ctx, CellBudget& budget, std::string_view file) {
    auto bytes = TRY(zip.read(part));
    // Unlike the strings and styles, a sheet the workbook lists must exist. The message uses the
    // name before it is moved into the builder.
    if (!bytes) return fail(damaged(file, fmt::format("缺少工作表 {}", name)));
    pugi::xml_document doc;
    TRY(parse_xml(doc, *bytes, file, part));
    SheetBuilder builder(std::move(name), budget);
    auto data = xml_child(xml_child(doc, "worksheet"), "sheetData");
    std::uint64_t row = 0;
    bool first_row = true;
    for (auto r = data.first_child(); r; r = r.next_sibling()) {
        if (xml_local_name(r) != "row") continue;
        const auto declared = r.attribute("r").as_ullong();
        // Declared rows count from 1, and 0 means the attribute is absent. Rows with r="5" and
        // then no "r" land on 4 and 5.
        row = declared > 0 ? declared - 1 : (first_row ? 0 : row + 1);
        first_row = false;
        std::uint64_t column = 0;
        bool first_cell = true;
        for (auto c = r.first_child(); c; c = c.next_sibling()) {
            if (xml_local_name(c) != "c") continue;
            std::uint64_t ref_column = 0;
            std::uint64_t ref_row = 0;
            // The reference supplies just the column; the row comes from the enclosing element. A
            // cell without a usable reference follows its left neighbour, so "C1" and then a bare
            // cell take columns 2 and 3.
            if (parse_reference(c.attribute("r").value(), ref_column, ref_row)) {
                column = ref_column;
            } else if (!first_cell) {
                ++column;
            }
            first_cell = false;
            TRY(builder.set(row, column, cell_text(c, ctx)));
        }
    }
    return std::move(builder).finish();
}

}  // namespace

// Resolves the parts first, then loads strings and styles, and last the sheets, whose cells need
// both. One failing sheet fails the whole workbook.
Result<std::vector<Sheet>> read_xlsx(ZipReader& zip, const std::filesystem::path& path) {
    const std::string file = display_name(path);
    // The customary location, used when the package's relationships name no office document.
    std::string workbook_part = "xl/workbook.xml";
    for (const auto& rel : TRY(read_relationships(zip, "", file))) {
        if (ends_with_type(rel.type, "officeDocument")) workbook_part = rel.part;
    }
    auto workbook_bytes = TRY(zip.read(workbook_part));
    if (!workbook_bytes) return fail(damaged(file, "缺少工作簿部分"));
    pugi::xml_document workbook;
    TRY(parse_xml(workbook, *workbook_bytes, file, workbook_part));
    auto root = xml_child(workbook, "workbook");
    const std::string_view date1904 = xml_child(root, "workbookPr").attribute("date1904").value();

    const auto rels = TRY(read_relationships(zip, workbook_part, file));
    std::string shared_part;
    std::string styles_part;
    for (const auto& rel : rels) {
        if (ends_with_type(rel.type, "sharedStrings")) shared_part = rel.part;
        if (ends_with_type(rel.type, "styles")) styles_part = rel.part;
    }
    // Both tables are named locals because the context below refers to them until the last sheet
    // is read.
    const auto shared = TRY(read_shared_strings(zip, shared_part, file));
    const auto styles = TRY(read_style_dates(zip, styles_part, file));
    const SheetContext ctx{shared, styles, date1904 == "1" || date1904 == "true"};

    // One budget is passed to all sheets, so it spans the workbook and not a single sheet.
    CellBudget budget;
    std::vector<Sheet> sheets;
    for (auto s = xml_child(root, "sheets").first_child(); s; s = s.next_sibling()) {
        if (xml_local_name(s) != "sheet") continue;
        if (sheets.size() >= kMaxSheets) return fail(damaged(file, "Sheet 过多"));
        const std::string_view id = relationship_id(s);
        std::string part;
        for (const auto& rel : rels) {
            if (rel.id == id) part = rel.part;
        }
        std::string name = s.attribute("name").value();
        if (part.empty()) return fail(damaged(file, fmt::format("缺少工作表 {}", name)));
        sheets.push_back(TRY(read_worksheet(zip, part, std::move(name), ctx, budget, file)));
    }
    return sheets;
}

}  // namespace velmora::services::excel_parser::detail
