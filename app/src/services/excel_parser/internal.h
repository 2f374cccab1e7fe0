// What the workbook readers share: the bounds every reader holds a file to,
// the sheet builder that turns cells at (row, column) into a Sheet, the cell
// texts of numbers and dates, the bounded ZIP and XML reading of the
// OOXML and OpenDocument formats, and one reader per file format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "services/excel_parser.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace velmora::services::excel_parser::detail {

// ---- bounds -----------------------------------------------------------------

// A workbook or CSV file on disk.
inline constexpr std::uint64_t kMaxFileBytes = 200ull * 1024 * 1024;
// One part of a ZIP container once uncompressed, and all parts together.
inline constexpr std::uint64_t kMaxPartBytes = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxUnzippedBytes = 512ull * 1024 * 1024;
// The grid of a sheet, as the spreadsheet programs bound it.
inline constexpr std::uint32_t kMaxRows = 1'048'576;
inline constexpr std::uint32_t kMaxColumns = 16'384;
// Cells held in memory over the whole workbook (empty cells inside a row
// count too) and the bytes of their texts.
inline constexpr std::uint64_t kMaxCells = 10'000'000;
inline constexpr std::uint64_t kMaxTextBytes = 256ull * 1024 * 1024;
inline constexpr std::size_t kMaxSheets = 1024;
// Element nesting of any XML part.
inline constexpr int kMaxXmlDepth = 256;

// The display name of a file in messages: its file name.
std::string display_name(const std::filesystem::path& path);

AppError too_many_cells();
AppError damaged(std::string_view name, std::string_view detail);
AppError encrypted(std::string_view name);

// What all sheets of one workbook have used of kMaxCells and kMaxTextBytes.
struct CellBudget {
    std::uint64_t cells = 0;
    std::uint64_t text_bytes = 0;
    Result<void> take(std::uint64_t more_cells, std::uint64_t more_bytes);
};

// Gathers the cells of one sheet of a grid format. Empty texts are not
// stored; finish() drops the empty rows above the first cell and below the
// last, and the empty columns left of the leftmost one, so a sheet is the
// same whichever program wrote it. The header is padded to the widest row;
// data rows end at their last non-empty cell.
class SheetBuilder {
  public:
    SheetBuilder(std::string name, CellBudget& budget) : name_(std::move(name)), budget_(budget) {}

    // Row and column count from 0; a text outside kMaxRows x kMaxColumns
    // refuses the file.
    Result<void> set(std::uint64_t row, std::uint64_t column, std::string text);

    Sheet finish() &&;

  private:
    std::string name_;
    CellBudget& budget_;
    std::vector<std::vector<std::string>> rows_;
};

// ---- cell texts -------------------------------------------------------------

// The shortest decimal text that reads back as `value`, in plain form
// (no exponent) while the exponent lies within ±20; integers without ".0".
std::string format_number(double value);

enum class DateKind { None, Date, DateTime, Time };

// What a number format code shows: a date, a date with time, a time of day
// or none (quoted texts, escapes and [colour] sections are not read).
DateKind date_kind_of_format(std::string_view code);
// The same for the built-in format ids of the OOXML formats.
DateKind date_kind_of_builtin(std::uint32_t id);

// A serial day number of the 1900 (or 1904) date system as "YYYY-MM-DD",
// "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS"; none outside years 1900..9999.
std::optional<std::string> format_serial_date(double serial, DateKind kind, bool date1904);

// "TRUE" or "FALSE", as the spreadsheet shows a boolean.
std::string_view boolean_text(bool value);

// ---- ZIP and XML ------------------------------------------------------------

struct ZipHandle;

// A ZIP container opened for reading parts by name (compared without case,
// as OPC part names are), every part bounded by kMaxPartBytes and the
// parts read together by kMaxUnzippedBytes.
class ZipReader {
  public:
    static Result<ZipReader> open(const std::filesystem::path& path);
    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    bool has(std::string_view name) const;
    // The part's bytes, none when there is no such part.
    Result<std::optional<std::string>> read(std::string_view name);

  private:
    explicit ZipReader(ZipHandle* handle, std::string display)
        : handle_(handle), display_(std::move(display)) {}
    ZipHandle* handle_ = nullptr;
    std::string display_;
    std::uint64_t read_bytes_ = 0;
};

// Parses `bytes` in place (the buffer must outlive the document) and
// refuses a document nested deeper than kMaxXmlDepth.
Result<void> parse_xml(pugi::xml_document& doc, std::string& bytes, std::string_view file,
                       std::string_view part);

// The element's name without its namespace prefix, and its first child
// element of that local name (an empty node when there is none): writers
// choose their own prefixes.
std::string_view xml_local_name(const pugi::xml_node& node);
pugi::xml_node xml_child(const pugi::xml_node& node, std::string_view local_name);

// A part name from a relationship target: `target` against the folder of
// `source_part` ("xl/workbook.xml" + "worksheets/sheet1.xml" gives
// "xl/worksheets/sheet1.xml"; a target starting with "/" is from the root).
std::string resolve_part_target(std::string_view source_part, std::string_view target);

// The relationships of a part (its _rels/<name>.rels): id to resolved part
// name and type; empty when the part has none.
struct Relationship {
    std::string id;
    std::string type;
    std::string part;
};
Result<std::vector<Relationship>> read_relationships(ZipReader& zip, std::string_view part,
                                                     std::string_view file);

// ---- readers ----------------------------------------------------------------

// Each answers the sheets of the file in their order.
Result<std::vector<Sheet>> read_delimited(const std::filesystem::path& path, char delimiter);
Result<std::vector<Sheet>> read_xlsx(ZipReader& zip, const std::filesystem::path& path);
Result<std::vector<Sheet>> read_xlsb(ZipReader& zip, const std::filesystem::path& path);
Result<std::vector<Sheet>> read_ods(ZipReader& zip, const std::filesystem::path& path);
Result<std::vector<Sheet>> read_xls(const std::filesystem::path& path);

// ---- rendering ----------------------------------------------------------------

// The workbook of these sheets: its Markdown, the cut sheets and the row total.
Workbook render_workbook(std::vector<Sheet> sheets);

}  // namespace velmora::services::excel_parser::detail
