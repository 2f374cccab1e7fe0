// Datasets: the tables of a note's spreadsheet or CSV attachment stored for
// exact queries. Each sheet of the file becomes one `datasets` row, its
// columns `dataset_fields` rows (name, inferred type, role, completeness,
// distinct values) and each data row one `dataset_rows` row whose data_json
// maps every column name to the cell's text, all values JSON strings, so
// that SQL reaches a cell with json_extract(data_json, '$."<name>"').
//
// Column names are made reachable that way: SQLite compares a quoted path
// label with the key as JSON writes it, so a name holding a character that
// JSON escapes (a double quote, a backslash, a control character) could
// never be queried; those characters are replaced when the names are made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/datasets.h"
#include "database/mod.h"
#include "error.h"
#include "services/excel_parser.h"

namespace velmora::services::dataset {

inline constexpr const char* kLogTarget = "velmora_lib::services::dataset";

// Bounds of one import; a file over any of them is refused whole.
inline constexpr std::uint64_t kMaxFileBytes = 100ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxRowsPerSheet = 500'000;
inline constexpr std::uint64_t kMaxColumns = 1'000;
inline constexpr std::uint64_t kMaxCellsPerFile = 5'000'000;
// Longer column names are cut to this many characters.
inline constexpr std::size_t kMaxNameChars = 128;
// Most rows one preview answers.
inline constexpr std::int64_t kMaxPreviewRows = 1'000;
inline constexpr std::int64_t kDefaultPreviewRows = 100;

// The stored records (database/datasets.h) under the service's name.
using database::datasets::Dataset;
using database::datasets::DatasetField;
using database::datasets::DatasetSchema;
using database::datasets::to_json;

// ---- building the tables ---------------------------------------------------

// One sheet made ready for storing: its fields and every row's data_json.
struct Table {
    std::string sheet_name;
    std::int64_t region_index = 0;
    std::vector<DatasetField> fields;
    std::vector<std::string> rows_json;
};

// The tables of a parsed workbook: one per sheet that holds a cell; rows
// whose cells are all empty are left out. Header cells become column names:
// characters JSON would escape replaced, trimmed, cut to kMaxNameChars,
// empty ones named "列{n}" (n counting from 1) and repeated ones given
// "_2", "_3", ... so that every name is unique. Cells beyond the header
// that hold text get columns of their own. "表格过大，无法建立数据集：…"
// when a sheet is over kMaxRowsPerSheet or kMaxColumns or the file over
// kMaxCellsPerFile.
Result<std::vector<Table>> build_tables(const excel_parser::Workbook& workbook);

// ---- importing an attachment -----------------------------------------------

// The attachment named by `rel` (relative to the data directory) as stored
// in source_path: "/"-separated, leading "/" and "." parts dropped. The
// refusal text for a ".." part or an empty path.
std::expected<std::string, std::string> source_path_of(std::string_view rel);

struct ImportOutcome {
    std::vector<Dataset> datasets;  // in sheet order
    bool imported = false;          // false: the stored datasets were kept
};

// Imports the tables of the attachment `rel` below `data_dir`. When
// datasets of that source exist, all made from a file with the same SHA-256
// and `force` is false, they are answered as they are; otherwise the file
// is parsed and the source's datasets replaced in one transaction. A
// failure changes nothing.
Result<ImportOutcome> import_attachment_datasets(database::DbHandle& db,
                                                 const std::filesystem::path& data_dir,
                                                 std::string_view rel, bool force);

// The datasets of the source `source_path`, newest first.
Result<std::vector<Dataset>> list_source_datasets(database::DbHandle& db,
                                                  std::string_view source_path);

struct RowsPage {
    std::int64_t dataset_id = 0;
    std::int64_t total = 0;  // rows of the dataset
    std::int64_t offset = 0;
    std::int64_t limit = 0;                    // after the bound
    std::vector<std::string> columns;          // field names in column order
    std::vector<nlohmann::ordered_json> rows;  // data_json objects in row order
};

// Up to `limit` rows (at most kMaxPreviewRows) from row `offset` on.
// NotFound "数据集 {id} 不存在" for an unknown id; InvalidInput for a
// negative offset or limit.
Result<RowsPage> preview_rows(database::DbHandle& db, std::int64_t dataset_id, std::int64_t offset,
                              std::int64_t limit);

// ---- answers to the UI -----------------------------------------------------

nlohmann::ordered_json to_json(const ImportOutcome& outcome);
nlohmann::ordered_json to_json(const RowsPage& page);

}  // namespace velmora::services::dataset
