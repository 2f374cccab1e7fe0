/*
 * Answers one aggregate question about a dataset's rows, asked as JSON arguments. parse_plan
 * decodes them strictly, build_query checks the plan against the dataset's schema and writes the
 * SQL, and run_dataset_query executes it and renders the answer as JSON. Column names and filter
 * values reach SQLite only through the parameter list: each fragment carries the ?N its value got
 * when pushed, so fragments may be placed anywhere in the text, but the list must never be
 * reordered. When nothing matches, a second query can offer values that a filtered column really
 * holds.
 */
#include "database/dataset_query.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "util/strict_json.h"
#include "vl_core/json_describe.h"
#include "vl_core/json_input.h"

namespace velmora::database::dataset_query {

namespace {

namespace sj = util::strict_json;
using Json = nlohmann::ordered_json;
using dataset_schema = datasets::DatasetSchema;

// A JSON spelling beside its enum value. read_variant searches such tables and lists their names
// in table order when nothing matches.
template <class E>
struct Variant {
    std::string_view name;
    E value;
};

// plan_error repeats these names in its own text, so a new metric has to be added there and to the
// switch in build_query as well.
constexpr std::array<Variant<DatasetMetric>, 7> kMetrics = {{
    {"rows", DatasetMetric::Rows},
    {"count", DatasetMetric::Count},
    {"count_distinct", DatasetMetric::CountDistinct},
    {"sum", DatasetMetric::Sum},
    {"avg", DatasetMetric::Avg},
    {"min", DatasetMetric::Min},
    {"max", DatasetMetric::Max},
}};

// The name is what the JSON arguments use; the display form appears in error messages.
struct OpInfo {
    std::string_view name;
    DatasetOp op;
    std::string_view display;
};

// A new operator needs an entry here, a case in filter_clause and its name in plan_error. Because
// op_display_name searches this table too, an operator missing from it would show an empty name.
constexpr std::array<OpInfo, 12> kOps = {{
    {"eq", DatasetOp::Eq, "Eq"},
    {"ne", DatasetOp::Ne, "Ne"},
    {"gt", DatasetOp::Gt, "Gt"},
    {"gte", DatasetOp::Gte, "Gte"},
    {"lt", DatasetOp::Lt, "Lt"},
    {"lte", DatasetOp::Lte, "Lte"},
    {"contains", DatasetOp::Contains, "Contains"},
    {"starts_with", DatasetOp::StartsWith, "StartsWith"},
    {"ends_with", DatasetOp::EndsWith, "EndsWith"},
    {"in", DatasetOp::In, "In"},
    {"is_empty", DatasetOp::IsEmpty, "IsEmpty"},
    {"is_not_empty", DatasetOp::IsNotEmpty, "IsNotEmpty"},
}};

constexpr std::array<Variant<SortBy>, 2> kSortBy = {
    {{"metric", SortBy::Metric}, {"group", SortBy::Group}}};
constexpr std::array<Variant<SortOrder>, 2> kSortOrder = {
    {{"asc", SortOrder::Asc}, {"desc", SortOrder::Desc}}};

// For kSortBy this gives metric and group, each in backticks, separated by a comma.
template <class Table>
std::string variant_list(const Table& table) {
    std::string out;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", table[i].name);
    }
    return out;
}

template <class E, class Table>
sj::Result<E> read_variant(sj::Reader& reader, const Table& table) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != sj::ValueKind::String)
        return std::unexpected(sj::invalid_type(reader, "variant identifier"));
    // Saved before the string is consumed, so that an unknown name is reported where it begins and
    // not where it ends.
    const std::size_t start = reader.offset();
    auto text = TRY(reader.string_value());
    for (const auto& v : table) {
        if (v.name == text) {
            // Entries of kOps keep their enum in a member with another name than Variant does. The
            // choice has to be made at compile time, since the branch not taken would not compile
            // for the other table type.
            if constexpr (std::is_same_v<E, DatasetOp>)
                return v.op;
            else
                return v.value;
        }
    }
    return std::unexpected(reader.error_at(
        fmt::format("unknown variant `{}`, expected one of {}", text, variant_list(table)),
        start + 1));
}

sj::Result<std::uint64_t> read_u64(sj::Reader& reader) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != sj::ValueKind::Number) return std::unexpected(sj::invalid_type(reader, "u64"));
    const std::size_t start = reader.offset();
    auto n = TRY(reader.number_value());
    // A limit of 5 is accepted, -5 is refused as an invalid value, and 2.5 leaves the switch to be
    // refused below as an invalid type.
    switch (n.kind) {
        case sj::Number::Kind::Unsigned:
            return n.u;
        case sj::Number::Kind::Signed:
            return std::unexpected(reader.error_at(
                fmt::format("invalid value: integer `{}`, expected u64", n.i), start + 1));
        case sj::Number::Kind::Double:
            break;
    }
    return std::unexpected(
        reader.error_at(vl_core::invalid_type(nlohmann::json(n.d), "u64"), start + 1));
}

// Any JSON value, taken from the text under the cursor; null reads as absent.
sj::Result<std::optional<nlohmann::json>> read_any(sj::Reader& reader, std::string_view text) {
    auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    // The value is skipped first and the span it covered is then parsed on its own. That works
    // only if the text is the very one the reader was built on, as the offsets would otherwise cut
    // out something else.
    const std::size_t start = reader.offset();
    TRY(reader.skip_value());
    // The null has already been consumed at this point, so reading goes on behind it. A filter
    // with operator eq and a null value is therefore the same as one without a value, and
    // filter_clause rejects it.
    if (*kind == sj::ValueKind::Null) return std::optional<nlohmann::json>{};
    auto value = vl_core::read_json_input(text.substr(start, reader.offset() - start));
    if (!value) return std::unexpected(reader.error_at(value.error().message, start + 1));
    return std::optional<nlohmann::json>(std::move(*value));
}

sj::Result<DatasetFilter> read_filter(sj::Reader& reader, std::string_view text) {
    // The callback receives the position in this table, so reordering the entries means changing
    // the tests below. Unknown keys are denied, so a misspelt key fails instead of silently
    // dropping a condition.
    static constexpr sj::Field kFields[] = {{"column", true}, {"op", true}, {"value", false}};
    DatasetFilter filter;
    TRY(sj::read_record_or_array(reader, "struct DatasetFilter", kFields, sj::UnknownFields::Deny,
                                 [&](std::size_t i) -> sj::Result<void> {
                                     if (i == 0)
                                         filter.column = TRY(sj::read_string(reader));
                                     else if (i == 1)
                                         filter.op = TRY(read_variant<DatasetOp>(reader, kOps));
                                     else
                                         filter.value = TRY(read_any(reader, text));
                                     return {};
                                 }));
    return filter;
}

sj::Result<DatasetQueryPlan> read_plan(std::string_view text) {
    // The case numbers below are positions in this table; the default case is the last entry, the
    // limit.
    static constexpr sj::Field kFields[] = {
        {"dataset_id", true},     {"filters", false}, {"group_by", false},   {"metric", true},
        {"metric_column", false}, {"sort_by", false}, {"sort_order", false}, {"limit", false},
    };
    DatasetQueryPlan plan;
    sj::Reader reader(text);
    auto optional_text = [&]() { return sj::read_optional(reader, sj::read_string); };
    TRY(sj::read_record_or_array(
        reader, "struct DatasetQueryPlan", kFields, sj::UnknownFields::Deny,
        [&](std::size_t i) -> sj::Result<void> {
            switch (i) {
                case 0:
                    plan.dataset_id = TRY(sj::read_i64(reader));
                    break;
                case 1:
                    TRY(sj::read_sequence(reader, [&](sj::Reader& r) -> sj::Result<void> {
                        // Filters keep the order of the input, which later decides which column
                        // suggested values come from.
                        plan.filters.push_back(TRY(read_filter(r, text)));
                        return {};
                    }));
                    break;
                case 2:
                    plan.group_by = TRY(optional_text());
                    break;
                case 3:
                    plan.metric = TRY(read_variant<DatasetMetric>(reader, kMetrics));
                    break;
                case 4:
                    plan.metric_column = TRY(optional_text());
                    break;
                case 5:
                    plan.sort_by = TRY(sj::read_optional(
                        reader, [](sj::Reader& r) { return read_variant<SortBy>(r, kSortBy); }));
                    break;
                case 6:
                    plan.sort_order = TRY(sj::read_optional(reader, [](sj::Reader& r) {
                        return read_variant<SortOrder>(r, kSortOrder);
                    }));
                    break;
                default:
                    plan.limit = TRY(sj::read_optional(reader, read_u64));
                    break;
            }
            return {};
        }));
    TRY(reader.finish());
    return plan;
}

// ---- statement building ----------------------------------------------------

std::string push_param(std::vector<Param>& params, Param value) {
    // The size after the push is the 1-based number of the new entry: the first value becomes ?1,
    // the second ?2. Entries may only be appended, or markers already handed out would point at
    // other values.
    params.push_back(std::move(value));
    return fmt::format("?{}", params.size());
}

// The returned pointer refers into the schema and is valid only as long as the schema's field list
// is alive and unchanged.
const datasets::DatasetField* find_field(const dataset_schema& schema, std::string_view name) {
    for (const auto& f : schema.fields)
        if (f.name == name) return &f;
    return nullptr;
}

Result<const datasets::DatasetField*> resolve_column(const dataset_schema& schema,
                                                     std::string_view name) {
    // Names are compared exactly. The error message lists the columns that would have been
    // accepted.
    if (const auto* f = find_field(schema, name)) return f;
    std::string names;
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        if (i > 0) names += " / ";
        names += schema.fields[i].name;
    }
    return std::unexpected(AppError::invalid_input(
        fmt::format("数据集 {} 没有列「{}」。可用列：{}", schema.dataset.id, name, names)));
}

// The cell expression of a column: its parameter (the path, or the name for
// the json_each form) is added here.
std::string column_expr(std::vector<Param>& params, std::string_view column) {
    // A column "price" is read by json_extract with the bound path $."price". A name that cannot
    // be put into a path is bound unchanged and compared with the keys json_each delivers. Either
    // way the fragment holds a numbered marker, so callers may repeat it in their SQL without
    // binding the value again.
    if (needs_key_lookup(column)) {
        const std::string p = push_param(params, std::string(column));
        return fmt::format("(SELECT value FROM json_each(data_json) WHERE key = {})", p);
    }
    return fmt::format("json_extract(data_json, {})", push_param(params, json_path(column)));
}

std::string numeric_expr(std::string_view c) {
    // A cell without any digit becomes NULL, which SUM and AVG skip; a bare cast would turn it
    // into 0. The cells "10", "n/a" and "20" thus average 15 and not 10.
    return fmt::format("CASE WHEN {} GLOB '*[0-9]*' THEN CAST({} AS REAL) END", c, c);
}

// The JSON type is carried over into SQL, because SQLite does not convert between the two sides of
// these comparisons: the number 5 equals a numeric cell 5, but not a text cell "5". Arrays and
// objects are bound as their JSON text.
Param json_to_param(const nlohmann::json& v) {
    if (v.is_null()) return std::monostate{};
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Strings lose their quotes and other values become JSON text, so the operators that use this
// treat 5 and "5" alike.
std::string text_form(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<double> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    // from_chars does not accept a leading plus sign, so one is removed first: "+5" reads as 5.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole text must be used up, so "12kg" is refused. from_chars also understands "inf" and
    // "nan", which the finiteness test turns away.
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(out))
        return std::nullopt;
    return out;
}

std::string like_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The backslash is the escape character of the LIKE clause and must itself be escaped.
        // "5%_a" becomes "5\%\_a". Working byte by byte is correct for UTF-8, where these ASCII
        // bytes never occur inside a longer character.
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

Result<std::string> filter_clause(const dataset_schema& schema, const DatasetFilter& f,
                                  std::vector<Param>& params) {
    // The column is checked before anything is pushed. If a later check fails, parameters stay
    // behind in the list, which does no harm because build_query then gives up its whole result.
    TRY(resolve_column(schema, f.column));
    const std::string x = column_expr(params, f.column);
    // The two emptiness operators ignore a value if one was given.
    const bool needs_value = f.op != DatasetOp::IsEmpty && f.op != DatasetOp::IsNotEmpty;
    if (needs_value && !f.value) {
        return std::unexpected(
            AppError::invalid_input(fmt::format("算子 {} 需要 value", op_display_name(f.op))));
    }
    switch (f.op) {
        case DatasetOp::Eq:
        case DatasetOp::Ne:
            // Comparing with NULL is never true in SQL, so a row that lacks the cell matches
            // neither eq nor ne.
            return fmt::format("{} {} {}", x, f.op == DatasetOp::Eq ? "=" : "<>",
                               push_param(params, json_to_param(*f.value)));
        case DatasetOp::Gt:
        case DatasetOp::Gte:
        case DatasetOp::Lt:
        case DatasetOp::Lte: {
            const std::string text = text_form(*f.value);
            auto number = parse_decimal(text);
            if (!number) {
                return std::unexpected(AppError::invalid_input(fmt::format(
                    "算子 {} 需要数值 value，收到「{}」", op_display_name(f.op), text)));
            }
            std::string_view cmp = f.op == DatasetOp::Gt    ? ">"
                                   : f.op == DatasetOp::Gte ? ">="
                                   : f.op == DatasetOp::Lt  ? "<"
                                                            : "<=";
            // The cast lets a text cell such as "12.5" be compared as a number. A missing cell
            // stays NULL and matches none of the four operators.
            return fmt::format("CAST({} AS REAL) {} {}", x, cmp, push_param(params, *number));
        }
        case DatasetOp::Contains:
        case DatasetOp::StartsWith:
        case DatasetOp::EndsWith: {
            const std::string e = like_escape(text_form(*f.value));
            // The wildcards are added after escaping, so only they are active: contains with "5%"
            // gives "%5\%%". SQLite's LIKE ignores the case of ASCII letters by default.
            std::string pattern = f.op == DatasetOp::Contains     ? "%" + e + "%"
                                  : f.op == DatasetOp::StartsWith ? e + "%"
                                                                  : "%" + e;
            return fmt::format("{} LIKE {} ESCAPE '\\'", x, push_param(params, std::move(pattern)));
        }
        case DatasetOp::In: {
            // All three checks come before the first element is pushed. An empty array is refused
            // with its own message, and the upper bound limits how many parameters one filter can
            // add.
            if (!f.value->is_array())
                return std::unexpected(AppError::invalid_input("算子 in 的 value 必须是数组"));
            if (f.value->empty())
                return std::unexpected(AppError::invalid_input("算子 in 的数组不能为空"));
            if (f.value->size() > kMaxInValues) {
                return std::unexpected(AppError::invalid_input(fmt::format(
                    "算子 in 的数组最多 {} 个值，收到 {} 个", kMaxInValues, f.value->size())));
            }
            std::string markers;
            for (const auto& element : *f.value) {
                if (!markers.empty()) markers += ", ";
                // Every element gets its own marker: with the column at ?1, two values give "IN
                // (?2, ?3)".
                markers += push_param(params, json_to_param(element));
            }
            return fmt::format("{} IN ({})", x, markers);
        }
        case DatasetOp::IsEmpty:
            // The cell expression appears twice but uses one parameter. The outer parentheses are
            // essential: the clause is joined to others by AND, which binds tighter than OR, and
            // rows of other datasets would slip in without them.
            return fmt::format("({} IS NULL OR {} = '')", x, x);
        case DatasetOp::IsNotEmpty:
            return fmt::format("({} IS NOT NULL AND {} <> '')", x, x);
    }
    return std::string();
}

Result<void> bind_params(vl_core::sql::Statement& stmt, const std::vector<Param>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        // The counterpart of push_param: entry 0 goes to ?1, entry 1 to ?2.
        const int at = static_cast<int>(i + 1);
        TRY(std::visit(
            [&](const auto& v) -> vl_core::sql::Result<void> {
                using T = std::decay_t<decltype(v)>;
                // The empty alternative stands for SQL NULL.
                if constexpr (std::is_same_v<T, std::monostate>)
                    return stmt.bind(at, nullptr);
                else
                    return stmt.bind(at, v);
            },
            params[i]));
    }
    return {};
}

// One result row. The value keeps the type SQLite gave it, and the row count of the group serves
// only to add up the matched rows.
struct AggregateRow {
    std::string group;
    Json value;
    std::int64_t n = 0;
};

AggregateRow map_aggregate_row(const vl_core::sql::Statement& row) {
    AggregateRow out;
    // The type is asked before the bytes are read, because SQLite leaves it undefined once a
    // column has been converted. A numeric group key 3 comes out as the text "3".
    const int g = row.column_type(0);
    if (g != SQLITE_NULL && g != SQLITE_BLOB) out.group = std::string(row.column_bytes(0));
    switch (row.column_type(1)) {
        case SQLITE_INTEGER:
            out.value = row.column_int64(1);
            break;
        case SQLITE_FLOAT: {
            const double d = row.column_double(1);
            // JSON has no form for infinity, which a sum of very large numbers can reach, so such
            // a result becomes null.
            out.value = std::isfinite(d) ? Json(d) : Json(nullptr);
            break;
        }
        case SQLITE_TEXT:
            out.value = std::string(row.column_bytes(1));
            break;
        default:
            // Reached for NULL, for example a sum over cells without any number, and for blobs.
            out.value = nullptr;
            break;
    }
    out.n = row.column_int64(2);
    return out;
}

std::string plan_error(std::string_view reason) {
    return fmt::format(
        "query_dataset 参数非法: {}。可用 metric: rows/count/count_distinct/sum/avg/min/max；"
        "可用 op: eq/ne/gt/gte/lt/lte/contains/starts_with/ends_with/in/is_empty/is_not_empty",
        reason);
}

}  // namespace

std::string_view op_display_name(DatasetOp op) {
    for (const auto& info : kOps)
        if (info.op == op) return info.display;
    return "";
}

std::expected<DatasetQueryPlan, std::string> parse_plan(std::string_view args_json) {
    auto plan = read_plan(args_json);
    if (!plan) return std::unexpected(plan.error().text());
    return std::move(*plan);
}

bool needs_key_lookup(std::string_view column) {
    // The unsigned type matters: where char is signed, the bytes of a Chinese name would be
    // negative, count as control characters and send every such column to the key look-up.
    for (unsigned char c : column)
        if (c == '"' || c == '\\' || c < 0x20) return true;
    return false;
}

std::string json_path(std::string_view column) {
    // The quotes keep special characters inside one key: "price.net" gives $."price.net" and not
    // the member net of price.
    std::string out = "$.\"";
    for (char c : column) {
        if (c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Parameters are pushed in the order metric column, group column, filters, dataset id. The sum of
// "price" by "city" where "city" equals "X" in dataset 7 binds the price path to ?1, the city path
// to ?2 and again to ?3, "X" to ?4 and 7 to ?5, although the dataset condition stands before the
// filters in the text.
Result<BuiltQuery> build_query(const dataset_schema& schema, const DatasetQueryPlan& plan) {
    if (plan.filters.size() > kMaxFilters) {
        return std::unexpected(AppError::invalid_input(
            fmt::format("过滤条件最多 {} 个，收到 {} 个；请把问题拆成几次查询", kMaxFilters,
                        plan.filters.size())));
    }
    BuiltQuery out;
    // This stays in force for the metric rows, for which a metric_column is ignored.
    std::string v = "COUNT(*)";
    if (plan.metric != DatasetMetric::Rows) {
        if (!plan.metric_column) {
            return std::unexpected(AppError::invalid_input(
                "该聚合口径需要 metric_column（只有 metric=rows 可以不给）"));
        }
        const auto* field = TRY(resolve_column(schema, *plan.metric_column));
        const bool numeric = plan.metric == DatasetMetric::Sum || plan.metric == DatasetMetric::Avg;
        // Only sum and avg ask for a number column. Min and max take any type and follow SQLite's
        // own order, in which numbers come before text.
        if (numeric && field->inferred_type != "number") {
            return std::unexpected(AppError::invalid_input(fmt::format(
                "列「{}」推断类型是 {}，不适合 sum/avg。若只是想数条目请用 count 或 rows",
                field->name, field->inferred_type)));
        }
        const std::string c = column_expr(out.params, *plan.metric_column);
        switch (plan.metric) {
            case DatasetMetric::Sum:
                v = fmt::format("SUM({})", numeric_expr(c));
                break;
            case DatasetMetric::Avg:
                v = fmt::format("AVG({})", numeric_expr(c));
                break;
            case DatasetMetric::Count:
                // NULLIF turns an empty text into NULL, which COUNT skips: of the cells "a", "",
                // "a" and a missing one, two are counted, and count_distinct gives 1.
                v = fmt::format("COUNT(NULLIF({}, ''))", c);
                break;
            case DatasetMetric::CountDistinct:
                v = fmt::format("COUNT(DISTINCT NULLIF({}, ''))", c);
                break;
            case DatasetMetric::Min:
                v = fmt::format("MIN({})", c);
                break;
            case DatasetMetric::Max:
                v = fmt::format("MAX({})", c);
                break;
            case DatasetMetric::Rows:
                break;
        }
    }
    std::string g;
    if (plan.group_by) {
        TRY(resolve_column(schema, *plan.group_by));
        // Rows without the cell fall into the same group as rows with an empty text.
        g = fmt::format("COALESCE({}, '')", column_expr(out.params, *plan.group_by));
        out.grouped = true;
    }
    // Each clause brings its own leading AND, so the result can directly follow the dataset
    // condition and may also be empty.
    std::string where;
    for (const auto& f : plan.filters) {
        where += " AND ";
        where += TRY(filter_clause(schema, f, out.params));
    }
    std::uint64_t limit = plan.limit.value_or(kDefaultLimit);
    // A limit of 0 becomes 1. Clamping comes before the addition in the statement below, so a huge
    // input cannot wrap around there.
    limit = std::clamp<std::uint64_t>(limit, 1, kMaxLimit);
    out.limit = limit;
    // An absent sort order means descending and an absent sort key means the metric, so the
    // default answer starts with the largest values.
    const std::string_view direction = plan.sort_order == SortOrder::Asc ? "ASC" : "DESC";
    const std::string_view key = plan.sort_by == SortBy::Group ? "g" : "v";
    const std::string d = push_param(out.params, plan.dataset_id);
    if (out.grouped) {
        // One group more than the limit is requested; its presence tells the caller that the list
        // was cut.
        out.sql = fmt::format(
            "SELECT {} AS g, {} AS v, COUNT(*) AS n FROM dataset_rows WHERE dataset_id = {}{} "
            "GROUP BY g ORDER BY {} {} LIMIT {}",
            g, v, d, where, key, direction, limit + 1);
    } else {
        // The constant first column keeps the three positions that map_aggregate_row reads. No
        // limit is needed, since this form always yields exactly one row.
        out.sql = fmt::format(
            "SELECT '' AS g, {} AS v, COUNT(*) AS n FROM dataset_rows WHERE dataset_id = {}{}", v,
            d, where);
    }
    for (const auto& f : plan.filters) {
        // Only the first filter that compares with given text or values counts; for ranges and
        // emptiness tests a list of existing values is not offered.
        if (f.op == DatasetOp::Eq || f.op == DatasetOp::Contains || f.op == DatasetOp::In) {
            out.suggest_column = f.column;
            break;
        }
    }
    return out;
}

Result<std::string> run_dataset_query(DbHandle& db, std::string_view args_json) {
    auto plan = parse_plan(args_json);
    if (!plan) return std::unexpected(AppError::custom(plan_error(plan.error())));
    const auto schema = TRY(datasets::load_dataset_with_fields(db, plan->dataset_id));
    const auto query = TRY(build_query(schema, *plan));

    std::vector<AggregateRow> rows;
    {
        // The block releases the lock before the suggestion query takes it again. Inside it the
        // statement is declared after the guard, so it is destroyed while the lock is still held.
        auto conn = TRY(lock_conn(db));
        auto stmt = TRY(conn->prepare(query.sql));
        TRY(bind_params(stmt, query.params));
        while (TRY(stmt.step())) rows.push_back(map_aggregate_row(stmt));
    }

    std::int64_t matched = 0;
    // Summed before the list is cut, so the extra group fetched for the truncation test is
    // included.
    for (const auto& r : rows) matched += r.n;
    // With a limit of 2, three fetched groups mean truncated and two do not. This must be decided
    // before the resize below removes the evidence.
    const bool truncated = query.grouped && rows.size() > query.limit;
    if (rows.size() > query.limit) rows.resize(query.limit);
    // An ungrouped query returns a row even when nothing matched. Clearing it makes both forms
    // report an empty list and lets the suggestion step below run.
    if (!query.grouped && matched == 0) rows.clear();

    Json suggestion;
    if (rows.empty() && query.suggest_column) {
        const std::string& column = *query.suggest_column;
        // The same two cell forms as in column_expr, written with a fixed ?2. The test here and
        // the one at the bind must agree, since one form expects the plain name and the other a
        // path.
        const std::string cell = needs_key_lookup(column)
                                     ? "(SELECT value FROM json_each(data_json) WHERE key = ?2)"
                                     : "json_extract(data_json, ?2)";
        // The plan's filters are left out on purpose of the result: the values come from all rows
        // of the dataset, distinct, sorted and without empty ones.
        const std::string sql = fmt::format(
            "SELECT DISTINCT {} AS v FROM dataset_rows WHERE dataset_id = ?1 AND v IS NOT NULL "
            "AND v <> '' ORDER BY v LIMIT ?3",
            cell);
        std::vector<std::string> values;
        {
            auto conn = TRY(lock_conn(db));
            auto stmt = TRY(conn->prepare(sql));
            TRY(stmt.bind(1, plan->dataset_id));
            TRY(stmt.bind(2, needs_key_lookup(column) ? column : json_path(column)));
            TRY(stmt.bind(3, kMaxSuggestions));
            while (TRY(stmt.step())) values.emplace_back(stmt.column_bytes(0));
        }
        // Without any value the suggestion stays null, and its key is then missing from the
        // answer.
        if (!values.empty()) {
            suggestion = Json::object();
            suggestion["column"] = column;
            suggestion["values"] = values;
        }
    }

    Json out = Json::object();
    out["rows"] = Json::array();
    for (auto& r : rows) {
        Json row = Json::object();
        row["group"] = std::move(r.group);
        row["value"] = std::move(r.value);
        out["rows"].push_back(std::move(row));
    }
    out["matchedRows"] = matched;
    out["truncated"] = truncated;
    if (!suggestion.is_null()) out["suggestedValues"] = std::move(suggestion);
    // Invalid UTF-8 taken from a cell is replaced; with the default handler dump would throw an
    // exception.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora::database::dataset_query
