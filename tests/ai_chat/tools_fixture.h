// Rows the chat tool tests start from: folders, datasets with their fields
// and rows, tasks, tags and links, written straight into a fresh database.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "database/mcp.h"
#include "database/mod.h"
#include "db_helpers.h"

namespace test_support {

// Helpers that insert the starting rows and return the new row's id for tests to build on and to
// put into expected texts. Folders and datasets are written with plain SQL, whereas MCP servers go
// through the database layer's own insert function. A dataset is spread over three tables, so its
// parent row goes in first and the id it gets ties the field and cell rows to it.
inline std::int64_t add_folder(velmora::database::DbHandle& db, const std::string& name,
                               std::optional<std::int64_t> parent = std::nullopt) {
    return exec_sql(db, "INSERT INTO folders (name, parent_id) VALUES (?1, ?2)", name, parent);
}

// An aggregate, so a test can write {"列", "number"}, or the name alone for a text field.
struct FieldSpec {
    std::string name;
    std::string type = "text";
};

// A dataset whose rows map each field name to its cell text.
inline std::int64_t add_dataset(velmora::database::DbHandle& db, const std::string& source_path,
                                const std::vector<FieldSpec>& fields,
                                const std::vector<std::vector<std::string>>& rows,
                                const std::string& sheet = "Sheet1",
                                const std::string& created_at = "2024-01-01 00:00:00") {
    // The counts come from the sizes of the vectors, so they always agree with what is passed in.
    // The source hash is the same for every dataset.
    const auto id = exec_sql(db,
                             "INSERT INTO datasets (source_path, sheet_name, region_index, "
                             "row_count, col_count, source_hash, created_at) "
                             "VALUES (?1, ?2, 0, ?3, ?4, 'h', ?5)",
                             source_path, sheet, static_cast<std::int64_t>(rows.size()),
                             static_cast<std::int64_t>(fields.size()), created_at);
    // A field's position in the vector becomes its col_index. Completeness and distinct count are
    // fixed values and do not follow from the rows.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        exec_sql(
            db,
            "INSERT INTO dataset_fields (dataset_id, col_index, name, inferred_type, "
            "semantic_role, completeness, distinct_count) VALUES (?1, ?2, ?3, ?4, NULL, 1.0, 0)",
            id, static_cast<std::int64_t>(i), fields[i].name, fields[i].type);
    }
    // Taken only after the exec_sql calls and held until the function returns. The statement below
    // is declared later, so it is destroyed before this guard is.
    auto conn = velmora::database::lock_conn(db);
    (void)(*conn)->exec_batch("BEGIN");
    // Prepared once and used for every row, hence the reset and the new binding before each
    // execute. The rows go in as one transaction.
    auto stmt = (*conn)->prepare(
        "INSERT INTO dataset_rows (dataset_id, row_index, data_json) VALUES (?1, ?2, ?3)");
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // An ordered object keeps the cells in field order. Short rows are filled with empty text
        // and extra cells are ignored: fields a and b with the row {"1"} store {"a":"1","b":""}.
        nlohmann::ordered_json cells = nlohmann::ordered_json::object();
        for (std::size_t c = 0; c < fields.size(); ++c)
            cells[fields[c].name] = c < rows[r].size() ? rows[r][c] : "";
        (void)stmt->reset();
        (void)stmt->bind_all(id, static_cast<std::int64_t>(r), cells.dump());
        (void)stmt->execute();
    }
    (void)(*conn)->exec_batch("COMMIT");
    return id;
}

// An outside MCP server row; its id.
inline std::int64_t add_mcp_server(velmora::database::DbHandle& db, const std::string& name,
                                   const std::string& command, const std::vector<std::string>& args,
                                   bool enabled = true) {
    velmora::database::mcp::McpServerInput input;
    input.name = name;
    input.command = command;
    input.args = args;
    input.enabled = enabled;
    auto row = velmora::database::mcp::insert_mcp_server(db, input);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().display());
    // A failed insert has already been recorded by the expectation above. The 0 only lets the
    // function return.
    return row ? row->id : 0;
}

}  // namespace test_support
