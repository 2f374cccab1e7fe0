// The stored datasets: one `datasets` row per sheet of an attachment's table,
// its columns as `dataset_fields` rows. The records the dataset service and
// the chat's exact queries work on, their row reader and the reader of one
// dataset with its fields.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::datasets {

struct Dataset {
    std::int64_t id = 0;
    std::string source_path;  // "/"-separated, relative to the data directory
    std::string sheet_name;
    std::int64_t region_index = 0;
    std::optional<std::int64_t> header_row;
    std::int64_t row_count = 0;
    std::int64_t col_count = 0;
    std::string created_at;
};

struct DatasetField {
    std::int64_t col_index = 0;
    std::string name;
    std::string inferred_type;  // "number", "date" or "text"
    std::optional<std::string> semantic_role;
    double completeness = 0;  // share of non-empty cells, 0 for no rows
    std::int64_t distinct_count = 0;
};

struct DatasetSchema {
    Dataset dataset;
    std::vector<DatasetField> fields;  // in column order
};

// The columns read_dataset expects, in its order, for "SELECT {} FROM datasets".
inline constexpr const char* kDatasetColumns =
    "id, source_path, sheet_name, region_index, header_row, row_count, col_count, created_at";

// One row of kDatasetColumns.
Result<Dataset> read_dataset(const vl_core::sql::Statement& stmt);

// NotFound "数据集 {id} 不存在".
AppError dataset_not_found(std::int64_t id);

// The dataset `id` with its fields in column order. NotFound
// "数据集 {id} 不存在" when no datasets row has the id.
Result<DatasetSchema> load_dataset_with_fields(DbHandle& db, std::int64_t id);

nlohmann::ordered_json to_json(const Dataset& dataset);
nlohmann::ordered_json to_json(const DatasetField& field);
nlohmann::ordered_json to_json(const DatasetSchema& schema);

}  // namespace velmora::database::datasets
