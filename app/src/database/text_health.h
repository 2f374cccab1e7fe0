// The text health check: finds text cells of the main tables whose bytes are
// not valid UTF-8 (written by old versions, other tools or damaged sync
// data), reports them and can rewrite them lossily in place. Also the lossy
// cell reader that migrations use where such cells must not stop them.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "vl_core/sqlite.h"

namespace velmora::database::text_health {

inline constexpr const char* kLogTarget = "velmora_lib::database::text_health";

// One table of the scan: the column that identifies a row and the text
// columns scanned, in order.
struct TextColumns {
    std::string_view table;
    std::string_view key_column;
    std::span<const std::string_view> columns;
};

namespace detail {
inline constexpr std::array<std::string_view, 10> kNotes{
    "title",      "content",    "content_hash", "title_normalized", "created_at",
    "updated_at", "deleted_at", "stable_uuid",  "daily_date",       "search_text"};
inline constexpr std::array<std::string_view, 3> kFolders{"name", "created_at", "updated_at"};
inline constexpr std::array<std::string_view, 2> kTags{"name", "created_at"};
inline constexpr std::array<std::string_view, 4> kTasks{"title", "note", "created_at",
                                                        "updated_at"};
inline constexpr std::array<std::string_view, 4> kProjects{"name", "description", "created_at",
                                                           "updated_at"};
inline constexpr std::array<std::string_view, 4> kTaskCategories{"name", "color", "icon",
                                                                 "created_at"};
inline constexpr std::array<std::string_view, 2> kAppConfig{"key", "value"};
}  // namespace detail

// The fixed scan plan. Table and column names of the check's statements come
// only from here, never from the caller.
inline constexpr std::array<TextColumns, 7> TEXT_COLUMNS{{
    {"notes", "id", detail::kNotes},
    {"folders", "id", detail::kFolders},
    {"tags", "id", detail::kTags},
    {"tasks", "id", detail::kTasks},
    {"projects", "id", detail::kProjects},
    {"task_categories", "id", detail::kTaskCategories},
    {"app_config", "rowid", detail::kAppConfig},
}};

// The key column of `table` in the plan; "rowid" for a table not in it.
std::string_view key_column_for(std::string_view table);

// The text itself when it has at most 80 characters, else its first 80
// characters followed by "…".
std::string preview_text(std::string_view text);

// Reads a TEXT column of the current row. Text or a blob that is not valid
// UTF-8 comes back with every invalid sequence replaced by U+FFFD, and a
// warning names `label` and the byte count (never the text: notes, hidden
// ones too, must not reach log files). NULL or a number is an error.
vl_core::sql::Result<std::string> get_text_lossy(const vl_core::sql::Statement& row, int index,
                                                 std::string_view label);

// The same for a nullable column: NULL reads as none.
vl_core::sql::Result<std::optional<std::string>> get_opt_text_lossy(
    const vl_core::sql::Statement& row, int index, std::string_view label);

// One cell that is not valid UTF-8.
struct TextHealthIssue {
    std::string table;
    std::string column;
    std::int64_t row_id = 0;
    std::string preview;
    bool repaired = false;
};

struct TextHealthReport {
    std::int64_t scanned_cells = 0;
    std::vector<TextHealthIssue> issues;
    std::int64_t repaired_cells = 0;
    std::vector<std::string> errors;
};

nlohmann::ordered_json to_json(const TextHealthIssue& issue);
nlohmann::ordered_json to_json(const TextHealthReport& report);

// Scans every planned cell that holds text and, with `repair`, rewrites the
// bad ones lossily (with the notes' derived columns). The caller holds the
// connection for the whole run. A failure while scanning fails the call
// before anything is written; failures while repairing are collected in
// `errors`, and the repairs before them stay written.
Result<TextHealthReport> check_text_health(vl_core::sql::Connection& conn, bool repair);

}  // namespace velmora::database::text_health
