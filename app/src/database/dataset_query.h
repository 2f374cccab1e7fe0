// The exact queries the chat's query_dataset tool runs over a dataset: the
// model's plan (a metric, optionally grouped, filtered and sorted) becomes
// one aggregate statement over dataset_rows whose every value, column paths
// included, is a bound parameter; every column is checked against the
// dataset's fields first. The statement does the arithmetic: at most
// limit + 1 grouped rows or a single row come back. It only reads.
//
// A cell is read with json_extract and the path $."name". SQLite's path
// syntax has no escapes, so a name holding a character that JSON escapes (a
// double quote, a backslash, a control character) would silently read as
// NULL everywhere; such a column is read through json_each(data_json) with
// key = ? instead.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/datasets.h"
#include "database/mod.h"
#include "error.h"

namespace velmora::database::dataset_query {

inline constexpr std::size_t kMaxFilters = 8;
inline constexpr std::uint64_t kDefaultLimit = 50;
inline constexpr std::uint64_t kMaxLimit = 50;
inline constexpr std::int64_t kMaxSuggestions = 8;
// Values one "in" filter may list; each is a bound parameter.
inline constexpr std::size_t kMaxInValues = 500;

enum class DatasetMetric { Rows, Count, CountDistinct, Sum, Avg, Min, Max };
enum class DatasetOp {
    Eq,
    Ne,
    Gt,
    Gte,
    Lt,
    Lte,
    Contains,
    StartsWith,
    EndsWith,
    In,
    IsEmpty,
    IsNotEmpty
};
enum class SortBy { Metric, Group };
enum class SortOrder { Asc, Desc };

struct DatasetFilter {
    std::string column;
    DatasetOp op = DatasetOp::Eq;
    std::optional<nlohmann::json> value;  // JSON null reads as absent
};

struct DatasetQueryPlan {
    std::int64_t dataset_id = 0;
    std::vector<DatasetFilter> filters;
    std::optional<std::string> group_by;
    DatasetMetric metric = DatasetMetric::Rows;
    std::optional<std::string> metric_column;
    std::optional<SortBy> sort_by;
    std::optional<SortOrder> sort_order;
    std::optional<std::uint64_t> limit;
};

// The op as messages name it ("Eq", "StartsWith", ...).
std::string_view op_display_name(DatasetOp op);

// The plan from the tool's argument text: an object without unknown or
// repeated keys, or an array of the eight fields in order. The reason is the
// JSON reader's message.
std::expected<DatasetQueryPlan, std::string> parse_plan(std::string_view args_json);

using Param = std::variant<std::monostate, std::int64_t, double, std::string>;

// A statement with its parameters, bound by position (?1 is params[0]).
struct BuiltQuery {
    std::string sql;
    std::vector<Param> params;
    bool grouped = false;
    std::uint64_t limit = 1;
    // The column of the first eq, contains or in filter, for suggestions.
    std::optional<std::string> suggest_column;
};

// Checks the plan against the dataset and writes its statement; the
// failures are the InvalidInput texts of the checks, in check order.
Result<BuiltQuery> build_query(const datasets::DatasetSchema& schema, const DatasetQueryPlan& plan);

// The cell path text of a column: $."name" with every double quote escaped.
std::string json_path(std::string_view column);
// True when the column must be read through json_each.
bool needs_key_lookup(std::string_view column);

// The tool: parse, load, check, run; the result as compact JSON
// {rows, matchedRows, truncated[, suggestedValues]}.
Result<std::string> run_dataset_query(DbHandle& db, std::string_view args_json);

}  // namespace velmora::database::dataset_query
