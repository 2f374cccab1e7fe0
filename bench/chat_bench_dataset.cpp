// The chat tool query_dataset over a dataset of N rows, beside its bare
// statement: the same SQL text with the same values, prepared, bound and
// stepped on a connection of its own in the same run. The tool's side is
// the whole call the model's request costs: reading the plan, loading the
// dataset's fields, building, running and writing the result.
//   chat_bench_dataset [--rows N]
// The database is built in a temporary folder and removed at the end.
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>

#include "bench_support.h"
#include "database/dataset_query.h"
#include "services/dataset.h"
#include "vl_core/log.h"

namespace fs = std::filesystem;
namespace dq = velmora::database::dataset_query;
using bench_support::check;
using bench_support::Clock;
using bench_support::seconds_since;

namespace {

// build_dataset picks regions with r % 8 and states with (r / 8) % 4, so these lists need at least
// eight and four entries. Any 32 rows in a row hold each pairing of region and state once.
constexpr const char* kRegions[] = {"华东", "华北", "华南", "西南", "西北", "东北", "华中", "海外"};
constexpr const char* kStates[] = {"已完成", "进行中", "取消", "待定"};

// Writes the dataset, its four fields and its rows under one lock and in one transaction, and
// returns the new id, which the plans in main refer to.
std::int64_t build_dataset(velmora::database::DbHandle& db, std::size_t rows) {
    auto conn = velmora::database::lock_conn(db);
    check(conn.has_value(), "lock");
    auto& c = **conn;
    // Without this, SQLite would commit each insert on its own, and building 100,000 rows would
    // take far longer.
    check(c.exec_batch("BEGIN").has_value(), "begin");
    check(c.execute("INSERT INTO datasets (source_path, sheet_name, region_index, row_count, "
                    "col_count, source_hash) VALUES ('bench/sales.xlsx', 'S', 0, ?1, 4, 'h')",
                    static_cast<std::int64_t>(rows))
              .has_value(),
          "dataset");
    // Read before the field inserts below, as a further insert on this connection would replace
    // the value.
    const std::int64_t id = c.last_insert_rowid();
    // The names must match the keys set in cells and the columns named by the plans in main. The
    // position in this list becomes col_index.
    const char* fields[][2] = {
        {"区域", "text"}, {"状态", "text"}, {"金额", "number"}, {"客户", "text"}};
    for (int i = 0; i < 4; ++i) {
        check(c.execute("INSERT INTO dataset_fields (dataset_id, col_index, name, inferred_type, "
                        "completeness, distinct_count) VALUES (?1, ?2, ?3, ?4, 1.0, 0)",
                        id, i, fields[i][0], fields[i][1])
                  .has_value(),
              "field");
    }
    auto stmt = c.prepare(
        "INSERT INTO dataset_rows (dataset_id, row_index, data_json) VALUES (?1, ?2, ?3)");
    check(stmt.has_value(), "prepare");
    for (std::size_t r = 0; r < rows; ++r) {
        // An ordered_json keeps its keys in the order they are set, so the cells follow the order
        // of col_index.
        nlohmann::ordered_json cells;
        cells["区域"] = kRegions[r % 8];
        // Row 42 gets region 42 % 8 = 2, 华南, and state (42 / 8) % 4 = 1, 进行中.
        cells["状态"] = kStates[(r / 8) % 4];
        // The amount is stored as a JSON string, though its field is declared a number. Row 305
        // gives 305 * 37 = 11285, cut to 1285, and 305 % 100 = 5, so "1285.05".
        cells["金额"] = fmt::format("{}.{:02}", (r * 37) % 10000, r % 100);
        // Names repeat after 997 rows, so there are at most 997 distinct customers however many
        // rows are built.
        cells["客户"] = fmt::format("客户{}", r % 997);
        (void)stmt->reset();
        check(stmt->bind_all(id, static_cast<std::int64_t>(r), cells.dump()).has_value(), "bind");
        check(stmt->execute().has_value(), "row");
    }
    // The bare connection in main is a separate one and can see these rows only once they are
    // committed.
    check(c.exec_batch("COMMIT").has_value(), "commit");
    return id;
}

// The plan's statement run bare: prepared, bound and stepped to its end.
long run_statement(sqlite3* db, const dq::BuiltQuery& q) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, q.sql.c_str(), static_cast<int>(q.sql.size()), &stmt, nullptr) ==
              SQLITE_OK,
          sqlite3_errmsg(db));
    for (std::size_t i = 0; i < q.params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] is bound to ?1.
        const int at = static_cast<int>(i + 1);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The tests must be made at compile time: the lambda is instantiated for each type
                // the variant holds, and the text branch calls data() and size(), which a number
                // does not have.
                if constexpr (std::is_same_v<T, std::monostate>)
                    sqlite3_bind_null(stmt, at);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    sqlite3_bind_int64(stmt, at, v);
                else if constexpr (std::is_same_v<T, double>)
                    sqlite3_bind_double(stmt, at, v);
                else
                    sqlite3_bind_text(stmt, at, v.data(), static_cast<int>(v.size()),
                                      SQLITE_TRANSIENT);
            },
            q.params[i]);
    }
    // Rows are only counted, so the bare side spends nothing on reading columns or writing a
    // result.
    long rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ++rows;
    // Finalized before rc is checked, so a step that failed does not leave the statement open.
    sqlite3_finalize(stmt);
    check(rc == SQLITE_DONE, "step");
    return rows;
}

// The statement of suggestions the tool adds when its filter matched nothing.
long run_suggestions(sqlite3* db, const dq::BuiltQuery& q, std::int64_t dataset_id) {
    dq::BuiltQuery suggest;
    // SQLite lets WHERE use the result alias v, so the extracted value can be filtered without
    // repeating the expression.
    suggest.sql =
        "SELECT DISTINCT json_extract(data_json, ?2) AS v FROM dataset_rows WHERE dataset_id = ?1 "
        "AND v IS NOT NULL AND v <> '' ORDER BY v LIMIT ?3";
    // Values go by parameter number, not by where they first appear in the text: ?1 is the
    // dataset, ?2 the JSON path, ?3 the limit of 8. suggest_column must hold a value here, so main
    // calls this only for cases marked suggests.
    suggest.params = {dataset_id, dq::json_path(*q.suggest_column), std::int64_t{8}};
    return run_statement(db, suggest);
}

}  // namespace

// Returns 0 after a full run, 1 when an exception ended it and 2 for bad arguments. A --rows with
// no number after it counts as a bad argument.
int main(int argc, char** argv) {
    std::size_t rows = 100'000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rows" && i + 1 < argc) {
            rows = std::stoul(argv[++i]);
        } else {
            fmt::print(stderr, "usage: chat_bench_dataset [--rows N]\n");
            return 2;
        }
    }
    vl_core::log::set_level(vl_core::log::Level::Warn);
    // Made outside the try block so that the removal at the end is reached after a failure too.
    const fs::path dir = bench_support::make_temp_dir("vl-chat-dataset-bench");
    int rc = 0;
    try {
        const fs::path path = dir / "library.db";
        auto opened = velmora::database::DbHandle::open(path.string());
        check(opened.has_value(), "open");
        auto& db = **opened;
        auto t_build = Clock::now();
        const std::int64_t id = build_dataset(db, rows);
        fmt::print("chat_bench_dataset: {} rows built in {:.1f} s\n", rows, seconds_since(t_build));

        sqlite3* bare = nullptr;
        check(sqlite3_open_v2(path.c_str(), &bare, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
              "open bare");
        // The read settings of the program's own connection, so that only the
        // tool's work differs.
        check(sqlite3_exec(bare,
                           "PRAGMA cache_size = -64000; PRAGMA mmap_size = 33554432; "
                           "PRAGMA temp_store = MEMORY",
                           nullptr, nullptr, nullptr) == SQLITE_OK,
              "pragmas");
        // The bare side gets its schema, plan and SQL worked out ahead of the timing, while the
        // tool is handed only the database and the plan's text.
        auto schema = velmora::database::datasets::load_dataset_with_fields(db, id);
        check(schema.has_value(), "schema");

        struct Case {
            std::string what;
            nlohmann::json plan;
            bool suggests = false;  // matches nothing: the tool adds its suggestions
        };
        // The doubled braces around a filter make an array holding one object. In the first case
        // 已完成 is state 0, which is rows 0 to 7 of each 32, so a quarter of a full cycle matches,
        // spread over all eight regions.
        const std::vector<Case> cases = {
            {"sum by 区域, 状态 = 已完成",
             {{"dataset_id", id},
              {"metric", "sum"},
              {"metric_column", "金额"},
              {"group_by", "区域"},
              {"filters", {{{"column", "状态"}, {"op", "eq"}, {"value", "已完成"}}}}}},
            {"rows, 金额 > 5000",
             {{"dataset_id", id},
              {"metric", "rows"},
              {"filters", {{{"column", "金额"}, {"op", "gt"}, {"value", 5000}}}}}},
            {"count_distinct 客户 by 状态",
             {{"dataset_id", id},
              {"metric", "count_distinct"},
              {"metric_column", "客户"},
              {"group_by", "状态"}}},
            {"rows, 客户 = 无此人 (with suggestions)",
             {{"dataset_id", id},
              {"metric", "rows"},
              {"filters", {{{"column", "客户"}, {"op", "eq"}, {"value", "无此人"}}}}},
             true},
        };
        fmt::print("{:<44} {:>6} {:>19} {:>19} {:>7}\n", "query_dataset (p50 / p95 ms)", "rows",
                   "tool", "bare SQL", "ratio");
        for (const auto& c : cases) {
            const std::string args = c.plan.dump();
            auto plan = dq::parse_plan(args);
            check(plan.has_value(), "plan");
            auto built = dq::build_query(*schema, *plan);
            check(built.has_value(), "build");
            // The order of the two callables fixes the columns: times[0] is the tool and times[1]
            // the bare SQL.
            auto times = bench_support::measure({[&] {
                                                     auto out = dq::run_dataset_query(db, args);
                                                     // The message is an argument and so is worked out on
                                                     // success too; error() may be asked for only when
                                                     // there is no value.
                                                     check(out.has_value(),
                                                           out ? "" : out.error().display());
                                                 },
                                                 [&] {
                                                     run_statement(bare, *built);
                                                     if (c.suggests)
                                                         run_suggestions(bare, *built, id);
                                                 }},
                                                3.0);
            bench_support::print_row(c.what, static_cast<long>(rows), times[0], times[1]);
        }
        sqlite3_close(bare);
    } catch (const std::exception& e) {
        fmt::print(stderr, "chat_bench_dataset: {}\n", e.what());
        rc = 1;
    }
    // With an error code the removal does not throw, and a failure to delete leaves the exit code
    // as it was.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
