/*
 * Loads one dataset with its fields from SQLite and turns the records into JSON.
 * load_dataset_with_fields holds the connection lock across both queries, hands the datasets row
 * to read_dataset, then appends the fields. A failing step returns its error through TRY, so no
 * half-filled schema comes out. The to_json overloads touch no database and nest: the schema's
 * builds on the dataset's and the field's.
 */
#include "database/datasets.h"

#include <fmt/format.h>

#include <cmath>

namespace velmora::database::datasets {

// Reads by position from a statement already stepped onto a row, so indexes 0 to 7 must follow
// kDatasetColumns; a column inserted there shifts the later indexes here.
Result<Dataset> read_dataset(const vl_core::sql::Statement& stmt) {
    Dataset d;
    d.id = TRY(stmt.get<std::int64_t>(0));
    d.source_path = TRY(stmt.get<std::string>(1));
    d.sheet_name = TRY(stmt.get<std::string>(2));
    d.region_index = TRY(stmt.get<std::int64_t>(3));
    d.header_row = TRY(stmt.get<std::optional<std::int64_t>>(4));
    d.row_count = TRY(stmt.get<std::int64_t>(5));
    d.col_count = TRY(stmt.get<std::int64_t>(6));
    d.created_at = TRY(stmt.get<std::string>(7));
    return d;
}

AppError dataset_not_found(std::int64_t id) {
    return AppError::not_found(fmt::format("数据集 {} 不存在", id));
}

Result<DatasetSchema> load_dataset_with_fields(DbHandle& db, std::int64_t id) {
    auto conn = TRY(lock_conn(db));
    auto stmt =
        TRY(conn->prepare(fmt::format("SELECT {} FROM datasets WHERE id = ?1", kDatasetColumns)));
    TRY(stmt.bind(1, id));
    if (!TRY(stmt.step())) return fail(dataset_not_found(id));
    DatasetSchema out;
    out.dataset = TRY(read_dataset(stmt));
    auto fields = TRY(conn->prepare(
        "SELECT col_index, name, inferred_type, semantic_role, completeness, distinct_count "
        "FROM dataset_fields WHERE dataset_id = ?1 ORDER BY col_index"));
    TRY(fields.bind(1, id));
    // A dataset without field rows is no error: the loop body never runs and fields stays empty.
    while (TRY(fields.step())) {
        DatasetField f;
        f.col_index = TRY(fields.get<std::int64_t>(0));
        f.name = TRY(fields.get<std::string>(1));
        f.inferred_type = TRY(fields.get<std::string>(2));
        f.semantic_role = TRY(fields.get<std::optional<std::string>>(3));
        f.completeness = TRY(fields.get<double>(4));
        f.distinct_count = TRY(fields.get<std::int64_t>(5));
        out.fields.push_back(std::move(f));
    }
    return out;
}

nlohmann::ordered_json to_json(const Dataset& d) {
    nlohmann::ordered_json j;
    j["id"] = d.id;
    j["sourcePath"] = d.source_path;
    j["sheetName"] = d.sheet_name;
    j["regionIndex"] = d.region_index;
    j["headerRow"] = d.header_row ? nlohmann::ordered_json(*d.header_row) : nullptr;
    j["rowCount"] = d.row_count;
    j["colCount"] = d.col_count;
    j["createdAt"] = d.created_at;
    return j;
}

nlohmann::ordered_json to_json(const DatasetField& f) {
    nlohmann::ordered_json j;
    j["colIndex"] = f.col_index;
    j["name"] = f.name;
    j["inferredType"] = f.inferred_type;
    j["semanticRole"] = f.semantic_role ? nlohmann::ordered_json(*f.semantic_role) : nullptr;
    // JSON has no NaN or infinity, so a non-finite share is written as null.
    j["completeness"] =
        std::isfinite(f.completeness) ? nlohmann::ordered_json(f.completeness) : nullptr;
    j["distinctCount"] = f.distinct_count;
    return j;
}

nlohmann::ordered_json to_json(const DatasetSchema& schema) {
    // Starting from the dataset's object keeps its keys at the top level, with "fields" added
    // last.
    nlohmann::ordered_json j = to_json(schema.dataset);
    auto fields = nlohmann::ordered_json::array();
    for (const auto& f : schema.fields) fields.push_back(to_json(f));
    j["fields"] = std::move(fields);
    return j;
}

}  // namespace velmora::database::datasets
