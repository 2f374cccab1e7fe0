// The binary OOXML workbooks (xlsb): the same package as xlsx, with the
// workbook, sheets, shared strings and styles as BIFF12 record streams.
// A record is its type and length (each a little run of 7-bit groups) and
// its data; every read is checked against the record's end, so a damaged
// stream ends the read with an error and never reads past its bytes.
#include <fmt/format.h>

#include <cstring>

#include "services/excel_parser/internal.h"
#include "vl_core/utf8.h"

namespace velmora::services::excel_parser::detail {

namespace {

// Record types read here; all others are passed over.
enum Record : std::uint32_t {
    kRowHeader = 0x00,
    // The cell records from here to kFormulaError have consecutive numbers, and read_worksheet
    // picks out cells by that range, with kCellRichString as the one exception outside it.
    kCellBlank = 0x01,
    kCellRk = 0x02,
    kCellError = 0x03,
    kCellBool = 0x04,
    kCellReal = 0x05,
    kCellString = 0x06,
    kCellSharedString = 0x07,
    kFormulaString = 0x08,
    kFormulaNumber = 0x09,
    kFormulaBool = 0x0A,
    kFormulaError = 0x0B,
    kSharedStringItem = 0x13,
    kFormat = 0x2C,
    kCellFormat = 0x2F,
    kCellRichString = 0x3E,
    kSheetDataBegin = 0x91,
    kSheetDataEnd = 0x92,
    kWorkbookProperties = 0x99,
    kBundleSheet = 0x9C,
    kCellFormatsBegin = 0x269,
    kCellFormatsEnd = 0x26A,
};

// A cursor over bytes it does not own, so the buffer behind it must outlive it and the record
// views cut from it. pos_ stays at or below size_, which is why the checks can subtract size_ -
// pos_ without wrapping around.
class Bytes {
  public:
    Bytes(const char* data, std::size_t size) : data_(data), size_(size) {}

    bool u8(std::uint8_t& out) {
        if (pos_ + 1 > size_) return false;
        out = static_cast<std::uint8_t>(data_[pos_++]);
        return true;
    }
    bool u16(std::uint16_t& out) { return little(out); }
    bool u32(std::uint32_t& out) { return little(out); }
    // The bits are gathered as an integer and then copied, which avoids an unaligned or aliased
    // read of a double.
    bool f64(double& out) {
        std::uint64_t bits = 0;
        if (!little(bits)) return false;
        std::memcpy(&out, &bits, sizeof out);
        return true;
    }
    bool skip(std::size_t n) {
        if (n > size_ - pos_) return false;
        pos_ += n;
        return true;
    }
    // An XLWideString: a count of UTF-16 units and the units; with
    // `nullable`, the count 0xFFFFFFFF stands for no string.
    bool wide_string(std::string& out, bool nullable = false) {
        std::uint32_t count = 0;
        if (!u32(count)) return false;
        out.clear();
        if (nullable && count == 0xFFFFFFFF) return true;
        // Comparing with half the remaining bytes keeps a huge count from overflowing a
        // multiplication. The loop depends on this check, since unit_at has none of its own.
        if (count > (size_ - pos_) / 2) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t unit = unit_at(pos_ + 2 * i);
            // A high surrogate followed by a low one makes a single code point: D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i passes over the low
            // half.
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
                const std::uint32_t low = unit_at(pos_ + 2 * (i + 1));
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            // A surrogate still here had no partner; it has no valid UTF-8 form, so the
            // replacement character stands in for it.
            if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
            vl_core::utf8::append(out, unit);
        }
        pos_ += 2 * static_cast<std::size_t>(count);
        return true;
    }
    bool at_end() const { return pos_ >= size_; }

    // The next record's type and data; false at the end, or when the
    // header or the length does not fit (`broken` tells the two apart).
    bool record(std::uint32_t& type, Bytes& data, bool& broken) {
        broken = false;
        if (at_end()) return false;
        type = 0;
        // The type takes at most two bytes, low group first, and the high bit says that another
        // follows. Bytes 9C 01 give 0x1C | (1 << 7) = 0x9C, which is kBundleSheet.
        for (int i = 0; i < 2; ++i) {
            std::uint8_t b = 0;
            // The comma expression sets broken and returns false. The position may then be in the
            // middle of a header, so callers must stop reading the stream.
            if (!u8(b)) return broken = true, false;
            type |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) break;
        }
        std::uint32_t length = 0;
        // Four groups of seven bits bound the length at 268435455, so the shifts stay within 32
        // bits.
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = 0;
            if (!u8(b)) return broken = true, false;
            length |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) break;
        }
        if (length > size_ - pos_) return broken = true, false;
        // The view shares the stream's bytes and ends where the record ends. The stream itself
        // moves past the whole record, so a caller may leave fields unread without losing its
        // place.
        data = Bytes(data_ + pos_, length);
        pos_ += length;
        return true;
    }

  private:
    // Builds the value from its lowest byte up, so the result does not depend on the host's byte
    // order or alignment. When too few bytes remain, neither out nor the position changes.
    template <class T>
    bool little(T& out) {
        if (sizeof(T) > size_ - pos_) return false;
        out = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            out |= static_cast<T>(static_cast<T>(static_cast<std::uint8_t>(data_[pos_ + i]))
                                  << (8 * i));
        }
        pos_ += sizeof(T);
        return true;
    }
    std::uint32_t unit_at(std::size_t at) const {
        return static_cast<std::uint8_t>(data_[at]) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(data_[at + 1])) << 8);
    }

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

AppError broken_record(std::string_view file, std::string_view part) {
    return damaged(file, fmt::format("{}: 记录不完整", part));
}

// Unpacks a number held in 32 bits. Bit 1 marks a signed 30-bit integer, otherwise the upper 30
// bits are the top of a double whose remaining bits are zero; bit 0 asks for a division by 100.
// For example, 0x1EF is 495: 495 >> 2 = 123, and bit 0 makes it 1.23, while 0x3FF00000 is the
// double 1.0.
double rk_value(std::uint32_t rk) {
    double value = 0;
    if (rk & 2) {
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
        std::memcpy(&value, &bits, sizeof value);
    }
    return (rk & 1) ? value / 100 : value;
}

std::string error_text(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "#NULL!";
        case 0x07:
            return "#DIV/0!";
        case 0x0F:
            return "#VALUE!";
        case 0x17:
            return "#REF!";
        case 0x1D:
            return "#NAME?";
        case 0x24:
            return "#NUM!";
        case 0x2A:
            return "#N/A";
        // An unlisted code still leaves a visible error in the cell and does not fail the sheet.
        default:
            return "#ERROR!";
    }
}

// What the cells need from the rest of the workbook. read_xlsb fills it before the first sheet is
// read. Both vectors are looked up by position: shared by the index in a shared-string cell,
// styles by the cell's style number.
struct BookContext {
    std::vector<std::string> shared;
    std::vector<DateKind> styles;
    bool date1904 = false;
};

// Collects the strings in stream order, because cells refer to them by index. An unreadable item
// therefore fails the read: dropping it would shift each later string by one. A workbook without
// this part gives an empty list.
Result<std::vector<std::string>> read_shared_strings(ZipReader& zip, const std::string& part,
                                                     std::string_view file) {
    std::vector<std::string> strings;
    if (part.empty()) return strings;
    auto bytes = TRY(zip.read(part));
    if (!bytes) return strings;
    Bytes stream(bytes->data(), bytes->size());
    std::uint32_t type = 0;
    Bytes data(nullptr, 0);
    bool broken = false;
    while (stream.record(type, data, broken)) {
        if (type != kSharedStringItem) continue;
        std::uint8_t flags = 0;
        std::string text;
        // The byte before the text has to be consumed to reach the string. Whatever follows the
        // text in the record, such as formatting runs, is left unread.
        if (!data.u8(flags) || !data.wide_string(text)) return fail(broken_record(file, part));
        strings.push_back(std::move(text));
    }
    if (broken) return fail(broken_record(file, part));
    return strings;
}

// Gives for each cell style, in order, whether its number format shows a date or time. Formats and
// styles are first collected and matched after the loop, so their order in the stream does not
// matter.
Result<std::vector<DateKind>> read_style_dates(ZipReader& zip, const std::string& part,
                                               std::string_view file) {
    std::vector<DateKind> kinds;
    if (part.empty()) return kinds;
    auto bytes = TRY(zip.read(part));
    if (!bytes) return kinds;
    std::vector<std::pair<std::uint32_t, DateKind>> custom;
    std::vector<std::uint16_t> formats;
    bool in_cell_formats = false;
    Bytes stream(bytes->data(), bytes->size());
    std::uint32_t type = 0;
    Bytes data(nullptr, 0);
    bool broken = false;
    while (stream.record(type, data, broken)) {
        if (type == kFormat) {
            std::uint16_t id = 0;
            std::string code;
            if (!data.u16(id) || !data.wide_string(code)) return fail(broken_record(file, part));
            custom.emplace_back(id, date_kind_of_format(code));
        } else if (type == kCellFormatsBegin) {
            in_cell_formats = true;
        } else if (type == kCellFormatsEnd) {
            in_cell_formats = false;
        } else if (type == kCellFormat && in_cell_formats) {
            std::uint16_t parent = 0;
            std::uint16_t format = 0;
            // The parent's number is read just to reach the format id behind it.
            if (!data.u16(parent) || !data.u16(format)) return fail(broken_record(file, part));
            formats.push_back(format);
        }
    }
    if (broken) return fail(broken_record(file, part));
    for (const auto id : formats) {
        DateKind kind = date_kind_of_builtin(id);
        for (const auto& [custom_id, custom_kind] : custom) {
            // A format defined in the workbook overrides the built-in meaning of its id, and of
            // several with the same id the last one wins.
            if (custom_id == id) kind = custom_kind;
        }
        kinds.push_back(kind);
    }
    return kinds;
}

// A style number beyond the table counts as no date. When format_serial_date gives no text for the
// value, the plain number is shown.
std::string number_text(double value, std::uint32_t style, const BookContext& ctx) {
    const DateKind kind = style < ctx.styles.size() ? ctx.styles[style] : DateKind::None;
    if (kind != DateKind::None) {
        if (auto date = format_serial_date(value, kind, ctx.date1904)) return *date;
    }
    return format_number(value);
}

// The text of a cell record's value, or none for a record that is no cell.
// `ok` turns false when the record is too short for its kind.
std::optional<std::string> cell_value(std::uint32_t type, Bytes& data, std::uint32_t style,
                                      const BookContext& ctx, bool& ok) {
    ok = true;
    std::uint8_t byte = 0;
    std::uint32_t word = 0;
    double real = 0;
    std::string text;
    switch (type) {
        case kCellBlank:
            return std::string();
        case kCellRk:
            // The assignment inside the condition reports a short record through ok, which lets
            // the caller tell damage from a record that merely holds no cell.
            if (!(ok = data.u32(word))) return std::nullopt;
            return number_text(rk_value(word), style, ctx);
        case kCellReal:
        // A formula record starts its value with the stored result, so it is read like a constant;
        // the formula after it is ignored and nothing is calculated.
        case kFormulaNumber:
            if (!(ok = data.f64(real))) return std::nullopt;
            return number_text(real, style, ctx);
        case kCellBool:
        case kFormulaBool:
            if (!(ok = data.u8(byte))) return std::nullopt;
            return std::string(boolean_text(byte != 0));
        case kCellError:
        case kFormulaError:
            if (!(ok = data.u8(byte))) return std::nullopt;
            return error_text(byte);
        case kCellString:
        case kFormulaString:
            if (!(ok = data.wide_string(text))) return std::nullopt;
            return text;
        case kCellRichString:
            if (!(ok = data.u8(byte) && data.wide_string(text))) return std::nullopt;
            return text;
        case kCellSharedString:
            if (!(ok = data.u32(word))) return std::nullopt;
            // An index past the table gives an empty cell and does not fail the workbook.
            return word < ctx.shared.size() ? ctx.shared[word] : std::string();
        default:
            return std::nullopt;
    }
}

// Walks the sheet's records as a small state machine: cells count once the sheet data has begun,
// and each takes its row from the last row header, since the cell record itself carries just a
// column.
Result<Sheet> read_worksheet(ZipReader& zip, const std::string& part, std::string name,
                             const BookContext& ctx, CellBudget& budget, std::string_view file) {
    auto bytes = TRY(zip.read(part));
    if (!bytes) return fail(damaged(file, fmt::format("缺少工作表 {}", name)));
    SheetBuilder builder(std::move(name), budget);
    Bytes stream(bytes->data(), bytes->size());
    std::uint32_t type = 0;
    Bytes data(nullptr, 0);
    bool broken = false;
    bool in_data = false;
    std::uint32_t row = 0;
    while (stream.record(type, data, broken)) {
        if (type == kSheetDataBegin) {
            in_data = true;
            continue;
        }
        // Leaving here means that records after the sheet data are not examined, so damage there
        // does not fail the read.
        if (type == kSheetDataEnd) break;
        if (!in_data) continue;
        if (type == kRowHeader) {
            if (!data.u32(row)) return fail(broken_record(file, part));
            continue;
        }
        if (type > kFormulaError && type != kCellRichString) continue;
        std::uint32_t column = 0;
        std::uint32_t style = 0;
        if (!data.u32(column) || !data.u32(style)) return fail(broken_record(file, part));
        bool ok = true;
        // The style number is the low 24 bits of the word; the top byte holds other flags and
        // would push the index out of the table.
        auto text = cell_value(type, data, style & 0xFFFFFF, ctx, ok);
        if (!ok) return fail(broken_record(file, part));
        if (text) TRY(builder.set(row, column, std::move(*text)));
    }
    if (broken) return fail(broken_record(file, part));
    return std::move(builder).finish();
}

}  // namespace

Result<std::vector<Sheet>> read_xlsb(ZipReader& zip, const std::filesystem::path& path) {
    const std::string file = display_name(path);
    const std::string workbook_part = "xl/workbook.bin";
    auto workbook = TRY(zip.read(workbook_part));
    if (!workbook) return fail(damaged(file, "缺少工作簿部分"));
    const auto rels = TRY(read_relationships(zip, workbook_part, file));

    BookContext ctx;
    struct Listed {
        std::string name;
        std::string rel_id;
    };
    std::vector<Listed> listed;
    Bytes stream(workbook->data(), workbook->size());
    std::uint32_t type = 0;
    Bytes data(nullptr, 0);
    bool broken = false;
    while (stream.record(type, data, broken)) {
        if (type == kWorkbookProperties) {
            std::uint32_t flags = 0;
            // A record too short for its flags is tolerated and leaves the 1900 date system in
            // force.
            if (data.u32(flags)) ctx.date1904 = (flags & 1) != 0;
        } else if (type == kBundleSheet) {
            std::uint32_t state = 0;
            std::uint32_t tab = 0;
            Listed sheet;
            // The relationship id may be a null string, which leaves rel_id empty; whether the
            // sheet has a part is decided later, in the lookup.
            if (!data.u32(state) || !data.u32(tab) || !data.wide_string(sheet.rel_id, true) ||
                !data.wide_string(sheet.name)) {
                return fail(broken_record(file, workbook_part));
            }
            if (listed.size() >= kMaxSheets) return fail(damaged(file, "Sheet 过多"));
            listed.push_back(std::move(sheet));
        }
    }
    if (broken) return fail(broken_record(file, workbook_part));

    std::string shared_part;
    std::string styles_part;
    for (const auto& rel : rels) {
        // Matching the end of the type accepts both the transitional and the strict OOXML
        // namespaces, which differ in the part before it.
        if (rel.type.ends_with("/sharedStrings")) shared_part = rel.part;
        if (rel.type.ends_with("/styles")) styles_part = rel.part;
    }
    ctx.shared = TRY(read_shared_strings(zip, shared_part, file));
    ctx.styles = TRY(read_style_dates(zip, styles_part, file));

    // One budget is handed on to all sheets, so they draw on it together.
    CellBudget budget;
    std::vector<Sheet> sheets;
    for (auto& sheet : listed) {
        std::string part;
        for (const auto& rel : rels) {
            if (rel.id == sheet.rel_id) part = rel.part;
        }
        // A listed sheet without a part fails the whole read, so no sheet goes missing unnoticed.
        // The check comes before the name is moved out, as the message uses it.
        if (part.empty()) return fail(damaged(file, fmt::format("缺少工作表 {}", sheet.name)));
        sheets.push_back(TRY(read_worksheet(zip, part, std::move(sheet.name), ctx, budget, file)));
    }
    return sheets;
}

}  // namespace velmora::services::excel_parser::detail
