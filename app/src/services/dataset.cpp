// Datasets of attachment tables: building them from a parsed workbook
// (names, types, roles, the rows' JSON), storing and replacing them per
// source file, and reading them back.
#include "services/dataset.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "services/asset_path.h"
#include "util/file_write.h"
#include "util/hash.h"
#include "util/json_text.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"
#include "vl_core/text.h"
#include "vl_core/utf8.h"

namespace velmora::services::dataset {

namespace fs = std::filesystem;
namespace log = vl_core::log;
using database::Connection;
using database::datasets::dataset_not_found;
using database::datasets::kDatasetColumns;
using database::datasets::read_dataset;
using vl_core::sql::Statement;

namespace {

// ---- cell types --------------------------------------------------------------

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A decimal number that SQLite's CAST(... AS REAL) reads whole, so sums over
// the column mean what they say: sign, digits with an optional fraction,
// optional exponent. "1,234", "12%" and "¥5" are not numbers.
bool is_plain_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// Reads 1 to `max` ASCII digits at `i`.
bool read_number(std::string_view s, std::size_t& i, std::size_t min, std::size_t max, int& out) {
    std::size_t start = i;
    out = 0;
    while (i < s.size() && i - start < max && is_ascii_digit(s[i])) out = out * 10 + (s[i++] - '0');
    return i - start >= min;
}

bool eat(std::string_view s, std::size_t& i, std::string_view token) {
    if (s.substr(i).starts_with(token)) {
        i += token.size();
        return true;
    }
    return false;
}

bool is_calendar_date(int y, int m, int d) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1000 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m != 2 || d <= 28 || leap;
}

// "YYYY-MM-DD", "YYYY/M/D", "YYYY.M.D" or "YYYY年M月D日", a real calendar
// day, optionally followed by a time "H:MM" or "H:MM:SS" (with a fraction)
// after a blank or "T": the forms the workbook reader writes for date cells
// and the usual ones of CSV files.
bool is_date(std::string_view s) {
    std::size_t i = 0;
    int y = 0, m = 0, d = 0;
    if (!read_number(s, i, 4, 4, y)) return false;
    if (eat(s, i, "年")) {
        if (!read_number(s, i, 1, 2, m) || !eat(s, i, "月")) return false;
        if (!read_number(s, i, 1, 2, d) || !eat(s, i, "日")) return false;
    } else {
        if (i >= s.size() || (s[i] != '-' && s[i] != '/' && s[i] != '.')) return false;
        const char sep = s[i++];
        if (!read_number(s, i, 1, 2, m) || i >= s.size() || s[i++] != sep) return false;
        if (!read_number(s, i, 1, 2, d)) return false;
    }
    if (!is_calendar_date(y, m, d)) return false;
    if (i == s.size()) return true;
    if (s[i] != ' ' && s[i] != 'T') return false;
    ++i;
    int hour = 0, minute = 0, second = 0;
    if (!read_number(s, i, 1, 2, hour) || hour > 23 || !eat(s, i, ":")) return false;
    if (!read_number(s, i, 2, 2, minute) || minute > 59) return false;
    if (eat(s, i, ":")) {
        if (!read_number(s, i, 2, 2, second) || second > 59) return false;
        if (eat(s, i, ".")) {
            int fraction = 0;
            if (!read_number(s, i, 1, 9, fraction)) return false;
        }
    }
    return i == s.size();
}

// ---- column names ------------------------------------------------------------

// A header cell as a column name that json_extract can reach: valid UTF-8,
// control characters as blanks, '"' as "'" and '\' as '/', trimmed and cut.
std::string clean_name(std::string_view raw) {
    const std::string text = vl_core::utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t bad = 0;
        std::size_t len = vl_core::utf8::sequence_at(text, i, cp, bad);
        if (len == 0) len = bad;  // cannot happen after utf8_lossy
        if (cp < 0x20 || cp == 0x7f)
            out.push_back(' ');
        else if (cp == '"')
            out.push_back('\'');
        else if (cp == '\\')
            out.push_back('/');
        else
            out.append(text, i, len);
        i += len;
    }
    std::string trimmed(vl_core::trim_white_space(out));
    // Cut at a character boundary after trimming, so a long name keeps its
    // first kMaxNameChars characters.
    std::size_t pos = 0;
    for (std::size_t n = 0; pos < trimmed.size() && n < kMaxNameChars; ++n) {
        char32_t cp = 0;
        std::size_t bad = 0;
        std::size_t len = vl_core::utf8::sequence_at(trimmed, pos, cp, bad);
        pos += len == 0 ? bad : len;
    }
    trimmed.resize(pos);
    return std::string(vl_core::trim_white_space(trimmed));
}

// Unique names for the columns: empty ones become "列{n}", a repeat gets the
// first free "_2", "_3", ... suffix. A name that some header cell carries as
// written is never given to another column.
std::vector<std::string> unique_names(const std::vector<std::string>& cleaned) {
    std::unordered_set<std::string> given;
    for (const auto& n : cleaned) {
        if (!n.empty()) given.insert(n);
    }
    std::unordered_set<std::string> used;
    std::vector<std::string> out;
    out.reserve(cleaned.size());
    for (std::size_t c = 0; c < cleaned.size(); ++c) {
        const bool generated = cleaned[c].empty();
        const std::string base = generated ? fmt::format("列{}", c + 1) : cleaned[c];
        std::string name = base;
        if (used.contains(name) || (generated && given.contains(name))) {
            int k = 2;
            do {
                name = fmt::format("{}_{}", base, k++);
            } while (used.contains(name) || given.contains(name));
        }
        used.insert(name);
        out.push_back(std::move(name));
    }
    return out;
}

// ---- roles -------------------------------------------------------------------

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Names that say the column identifies its row: "id", "ID", "user_id",
// "用户ID", "orderId", "编号", "序号", "No." ... ("paid" and "valid" do not).
bool is_id_name(std::string_view name) {
    std::string lower;
    for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    if (lower == "no" || lower == "no." || lower == "uuid") return true;
    for (std::string_view suffix : {"编号", "序号", "单号", "工号", "学号"}) {
        if (lower.ends_with(suffix)) return true;
    }
    if (lower.ends_with("id")) {
        if (lower.size() == 2) return true;
        const char before = name[name.size() - 3];
        if (!is_ascii_letter(before)) return true;
        // camelCase: "orderId"
        return name.ends_with("Id") && before >= 'a' && before <= 'z';
    }
    return false;
}

constexpr std::int64_t kMaxCategoryValues = 50;

// A role only where the column plainly has one: "id" (an id-like name,
// every cell filled and no value repeated), "time" (dates), "measure"
// (numbers), "category" (texts in which values repeat: at most 50 distinct
// ones, each on average twice or more); else none.
std::optional<std::string> semantic_role(const DatasetField& f, std::int64_t rows,
                                         std::int64_t non_empty) {
    if (rows > 0 && non_empty == rows && f.distinct_count == rows && is_id_name(f.name))
        return "id";
    if (f.inferred_type == "date") return "time";
    if (f.inferred_type == "number") return "measure";
    if (f.distinct_count > 0 && f.distinct_count <= kMaxCategoryValues &&
        f.distinct_count * 2 <= non_empty)
        return "category";
    return std::nullopt;
}

std::string_view cell_at(const std::vector<std::string>& row, std::size_t c) {
    return c < row.size() ? std::string_view(row[c]) : std::string_view();
}

bool row_is_blank(const std::vector<std::string>& row) {
    return std::all_of(row.begin(), row.end(), [](const std::string& c) { return c.empty(); });
}

// The width a row needs: up to its last non-empty cell.
std::size_t used_width(const std::vector<std::string>& row) {
    std::size_t w = row.size();
    while (w > 0 && row[w - 1].empty()) --w;
    return w;
}

DatasetField describe_column(std::size_t c, std::string name,
                             const std::vector<const std::vector<std::string>*>& rows) {
    DatasetField f;
    f.col_index = static_cast<std::int64_t>(c);
    f.name = std::move(name);
    std::unordered_set<std::string_view> distinct;
    std::int64_t non_empty = 0;
    bool all_numbers = true;
    bool all_dates = true;
    bool any_value = false;
    for (const auto* row : rows) {
        const std::string_view cell = cell_at(*row, c);
        if (cell.empty()) continue;
        ++non_empty;
        distinct.insert(cell);
        const std::string_view value = trim_ascii(cell);
        if (value.empty()) continue;  // blanks say nothing about the type
        any_value = true;
        if (all_numbers && !is_plain_number(value)) all_numbers = false;
        if (all_dates && !is_date(value)) all_dates = false;
    }
    f.inferred_type = !any_value ? "text" : all_numbers ? "number" : all_dates ? "date" : "text";
    const auto total = static_cast<std::int64_t>(rows.size());
    f.completeness = total == 0 ? 0.0 : static_cast<double>(non_empty) / static_cast<double>(total);
    f.distinct_count = static_cast<std::int64_t>(distinct.size());
    f.semantic_role = semantic_role(f, total, non_empty);
    return f;
}

AppError too_large(std::string text) {
    return AppError::custom(fmt::format("表格过大，无法建立数据集：{}", text));
}

}  // namespace

// ---- reading -----------------------------------------------------------------

namespace {

Result<std::vector<Dataset>> select_datasets(Connection& conn, std::string_view source_path,
                                             std::string_view order) {
    auto stmt = TRY(conn.prepare(fmt::format(
        "SELECT {} FROM datasets WHERE source_path = ?1 ORDER BY {}", kDatasetColumns, order)));
    TRY(stmt.bind(1, source_path));
    std::vector<Dataset> out;
    while (TRY(stmt.step())) out.push_back(TRY(read_dataset(stmt)));
    return out;
}

}  // namespace

Result<std::vector<Dataset>> list_source_datasets(database::DbHandle& db,
                                                  std::string_view source_path) {
    auto conn = TRY(database::lock_conn(db));
    return select_datasets(*conn, source_path, "created_at DESC, id DESC");
}

Result<RowsPage> preview_rows(database::DbHandle& db, std::int64_t dataset_id, std::int64_t offset,
                              std::int64_t limit) {
    if (offset < 0)
        return fail(AppError::invalid_input(fmt::format("offset 不能为负数（收到 {}）", offset)));
    if (limit < 0)
        return fail(AppError::invalid_input(fmt::format("limit 不能为负数（收到 {}）", limit)));
    RowsPage page;
    page.dataset_id = dataset_id;
    page.offset = offset;
    page.limit = std::min(limit, kMaxPreviewRows);

    auto conn = TRY(database::lock_conn(db));
    // One read snapshot, so the total, the columns and the rows agree while a
    // re-import replaces the dataset.
    auto tx = TRY(vl_core::sql::Savepoint::begin(*conn, "dataset_preview"));
    auto total = TRY(conn->query_optional<std::int64_t>(
        "SELECT row_count FROM datasets WHERE id = ?1", dataset_id));
    if (!total) return fail(dataset_not_found(dataset_id));
    page.total = *total;
    auto names = TRY(conn->query_rows<std::string>(
        "SELECT name FROM dataset_fields WHERE dataset_id = ?1 ORDER BY col_index", dataset_id));
    for (auto& [name] : names) page.columns.push_back(std::move(name));
    auto rows =
        TRY(conn->prepare("SELECT row_index, data_json FROM dataset_rows WHERE dataset_id = ?1 "
                          "ORDER BY row_index LIMIT ?2 OFFSET ?3"));
    TRY(rows.bind_all(dataset_id, page.limit, offset));
    while (TRY(rows.step())) {
        const auto row_index = TRY(rows.get<std::int64_t>(0));
        const auto text = TRY(rows.get<std::string>(1));
        auto value = vl_core::read_ordered_json_input(text);
        if (!value || !value->is_object()) {
            return fail(AppError::json(
                fmt::format("数据集 {} 第 {} 行的数据已损坏", dataset_id, row_index + 1)));
        }
        page.rows.push_back(std::move(*value));
    }
    TRY(tx.commit());
    return page;
}

// ---- building ----------------------------------------------------------------

Result<std::vector<Table>> build_tables(const excel_parser::Workbook& workbook) {
    std::vector<Table> tables;
    std::uint64_t cells = 0;
    for (const auto& sheet : workbook.sheets) {
        std::vector<const std::vector<std::string>*> rows;
        rows.reserve(sheet.rows.size());
        std::size_t width = used_width(sheet.headers);
        for (const auto& row : sheet.rows) {
            if (row_is_blank(row)) continue;
            rows.push_back(&row);
            width = std::max(width, used_width(row));
        }
        if (width == 0) continue;  // a sheet without a single cell
        if (rows.size() > kMaxRowsPerSheet) {
            return fail(too_large(fmt::format("Sheet「{}」有 {} 行，上限 {} 行", sheet.name,
                                              rows.size(), kMaxRowsPerSheet)));
        }
        if (width > kMaxColumns) {
            return fail(too_large(
                fmt::format("Sheet「{}」有 {} 列，上限 {} 列", sheet.name, width, kMaxColumns)));
        }
        cells += rows.size() * width;
        if (cells > kMaxCellsPerFile) {
            return fail(too_large(fmt::format("单元格超过 {} 个", kMaxCellsPerFile)));
        }

        std::vector<std::string> cleaned;
        cleaned.reserve(width);
        for (std::size_t c = 0; c < width; ++c)
            cleaned.push_back(clean_name(cell_at(sheet.headers, c)));
        std::vector<std::string> names = unique_names(cleaned);

        Table t;
        t.sheet_name = sheet.name;
        // Sheet names of one file are unique in every format we read; a
        // damaged file that repeats one keeps its sheets apart by region.
        t.region_index = std::count_if(tables.begin(), tables.end(), [&](const Table& other) {
            return other.sheet_name == sheet.name;
        });
        t.fields.reserve(width);
        for (std::size_t c = 0; c < width; ++c)
            t.fields.push_back(describe_column(c, names[c], rows));
        t.rows_json.reserve(rows.size());
        for (const auto* row : rows) {
            util::JsonText json;
            json.begin_object();
            for (std::size_t c = 0; c < width; ++c) json.member(t.fields[c].name, cell_at(*row, c));
            json.end_object();
            t.rows_json.push_back(json.take());
        }
        tables.push_back(std::move(t));
    }
    return tables;
}

// ---- importing ---------------------------------------------------------------

std::expected<std::string, std::string> source_path_of(std::string_view rel) {
    // The same check as every join below the data directory.
    auto joined = asset_path::safe_join_relative(rel, fs::path("/"));
    if (!joined) return std::unexpected(joined.error());
    std::string out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out.push_back('/');
            out.append(part);
        }
        start = end + 1;
    }
    if (out.empty()) return std::unexpected(std::string("附件路径为空"));
    return out;
}

namespace {

// The stored hash of the source when all its datasets carry the same one.
Result<std::optional<std::string>> stored_hash(Connection& conn, std::string_view source_path) {
    auto rows = TRY(conn.query_rows<std::int64_t, std::optional<std::string>>(
        "SELECT COUNT(DISTINCT source_hash), MIN(source_hash) FROM datasets WHERE source_path = ?1",
        source_path));
    if (rows.empty()) return std::optional<std::string>{};
    auto& [kinds, hash] = rows.front();
    if (kinds != 1) return std::optional<std::string>{};
    return hash;
}

Result<void> replace_source(Connection& conn, std::string_view source_path, std::string_view hash,
                            const std::vector<Table>& tables) {
    auto tx = TRY(vl_core::sql::Savepoint::begin_write(conn, "dataset_import"));
    // Rows and fields go explicitly, not only by cascade, so a connection
    // without foreign keys leaves nothing behind either.
    TRY(
        conn.execute("DELETE FROM dataset_rows WHERE dataset_id IN (SELECT id FROM datasets WHERE "
                     "source_path = ?1)",
                     source_path));
    TRY(
        conn.execute("DELETE FROM dataset_fields WHERE dataset_id IN "
                     "(SELECT id FROM datasets WHERE source_path = ?1)",
                     source_path));
    TRY(conn.execute("DELETE FROM datasets WHERE source_path = ?1", source_path));

    auto insert_dataset = TRY(conn.prepare(
        "INSERT INTO datasets (source_path, sheet_name, region_index, header_row, row_count, "
        "col_count, source_hash) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6)"));
    auto insert_field = TRY(conn.prepare(
        "INSERT INTO dataset_fields (dataset_id, col_index, name, inferred_type, semantic_role, "
        "completeness, distinct_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    auto insert_row = TRY(conn.prepare(
        "INSERT INTO dataset_rows (dataset_id, row_index, data_json) VALUES (?1, ?2, ?3)"));
    for (const auto& t : tables) {
        TRY(insert_dataset.reset());
        TRY(insert_dataset.bind_all(source_path, t.sheet_name, t.region_index,
                                    static_cast<std::int64_t>(t.rows_json.size()),
                                    static_cast<std::int64_t>(t.fields.size()), hash));
        TRY(insert_dataset.execute());
        const std::int64_t id = conn.last_insert_rowid();
        for (const auto& f : t.fields) {
            TRY(insert_field.reset());
            TRY(insert_field.bind_all(id, f.col_index, f.name, f.inferred_type, f.semantic_role,
                                      f.completeness, f.distinct_count));
            TRY(insert_field.execute());
        }
        for (std::size_t r = 0; r < t.rows_json.size(); ++r) {
            TRY(insert_row.reset());
            TRY(insert_row.bind_all(id, static_cast<std::int64_t>(r), t.rows_json[r]));
            TRY(insert_row.execute());
        }
    }
    TRY(tx.commit());
    return {};
}

}  // namespace

Result<ImportOutcome> import_attachment_datasets(database::DbHandle& db, const fs::path& data_dir,
                                                 std::string_view rel, bool force) {
    auto source = source_path_of(rel);
    if (!source) return fail(AppError::custom(source.error()));
    auto joined = asset_path::safe_join_relative(*source, data_dir);
    if (!joined) return fail(AppError::custom(joined.error()));
    auto path = asset_path::resolve_within(*joined, data_dir);
    if (!path) return fail(AppError::custom(path.error()));

    std::error_code ec;
    const auto status = fs::status(*path, ec);
    if (status.type() == fs::file_type::not_found)
        return fail(AppError::custom(fmt::format("附件文件不存在: {}", *source)));
    if (ec) return fail(AppError::io(ec));
    if (status.type() != fs::file_type::regular)
        return fail(AppError::custom(fmt::format("附件不是普通文件: {}", *source)));

    // The hash comes from the bytes read before the parse: should the file
    // change in between, the stored hash is the older one and the next
    // import parses again instead of keeping stale rows.
    auto bytes = TRY(util::read_file_at_most(*path, kMaxFileBytes));
    if (!bytes) {
        return fail(AppError::custom(fmt::format("文件过大（超过 {} MB），无法建立数据集: {}",
                                                 kMaxFileBytes / (1024 * 1024), *source)));
    }
    const std::string hash = util::sha256_hex(*bytes);
    bytes.reset();

    if (!force) {
        auto conn = TRY(database::lock_conn(db));
        auto stored = TRY(stored_hash(*conn, *source));
        if (stored && *stored == hash) {
            return ImportOutcome{TRY(select_datasets(*conn, *source, "id ASC")), false};
        }
    }

    auto workbook = TRY(excel_parser::parse_workbook_file(*path));
    auto tables = TRY(build_tables(workbook));
    workbook = {};

    auto conn = TRY(database::lock_conn(db));
    TRY(replace_source(*conn, *source, hash, tables));
    ImportOutcome out{TRY(select_datasets(*conn, *source, "id ASC")), true};
    std::size_t rows = 0;
    for (const auto& t : tables) rows += t.rows_json.size();
    log::info(kLogTarget, "[dataset] {} 导入 {} 个数据集，共 {} 行", *source, tables.size(), rows);
    return out;
}

// ---- answers -----------------------------------------------------------------

nlohmann::ordered_json to_json(const ImportOutcome& outcome) {
    nlohmann::ordered_json j;
    j["imported"] = outcome.imported;
    auto list = nlohmann::ordered_json::array();
    for (const auto& d : outcome.datasets) list.push_back(to_json(d));
    j["datasets"] = std::move(list);
    return j;
}

nlohmann::ordered_json to_json(const RowsPage& page) {
    nlohmann::ordered_json j;
    j["datasetId"] = page.dataset_id;
    j["total"] = page.total;
    j["offset"] = page.offset;
    j["limit"] = page.limit;
    j["columns"] = page.columns;
    auto rows = nlohmann::ordered_json::array();
    for (const auto& r : page.rows) rows.push_back(r);
    j["rows"] = std::move(rows);
    return j;
}

}  // namespace velmora::services::dataset
