#include "database/full_text.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "vl_core/cjk_index.h"
#include "vl_core/log.h"

namespace velmora::database::full_text {

namespace {

constexpr const char* kLogTarget = "velmora_lib::database::full_text";

// The table as the schema steps create it.
constexpr std::string_view kStepsSql =
    "CREATE VIRTUAL TABLE notes_fts USING fts5(title, fts_body, content='notes', "
    "content_rowid='id', tokenize='unicode61')";

// The statement without its white space, which the steps lay out freely.
std::string squeezed(std::string_view sql) {
    std::string out;
    for (char c : sql) {
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
    }
    return out;
}

}  // namespace

Result<bool> ensure_prefix_indexes(Connection& conn) {
    auto read_sql = [&]() -> Result<std::optional<std::string>> {
        auto rows = TRY(conn.query_rows<std::string>(
            "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'notes_fts'"));
        if (rows.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::get<0>(rows.front()));
    };
    auto sql = TRY(read_sql());
    if (!sql || squeezed(*sql) != squeezed(kStepsSql)) return false;
    auto txn = TRY(vl_core::sql::Savepoint::begin_write(conn, "vl_fts_prefix"));
    sql = TRY(read_sql());  // again, now that no other writer can change it
    if (!sql || squeezed(*sql) != squeezed(kStepsSql)) return false;
    const auto notes = TRY(conn.query_value<std::int64_t>("SELECT count(*) FROM notes"));
    vl_core::log::info(kLogTarget, "[db] 全文索引加入两字、三字前缀索引，重建中（{} 篇笔记）",
                       notes);
    const auto t0 = std::chrono::steady_clock::now();
    TRY(conn.exec_batch("DROP TABLE notes_fts"));
    TRY(conn.exec_batch(std::string(kCreateSql)));
    TRY(conn.exec_batch("INSERT INTO notes_fts(notes_fts) VALUES ('rebuild')"));
    TRY(txn.commit());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    vl_core::log::info(kLogTarget, "[db] 全文索引重建完成，用时 {:.1f} 秒", took.count());
    return true;
}

Result<void> merge_all_segments(Connection& conn) {
    TRY(conn.exec_batch("INSERT INTO notes_fts(notes_fts) VALUES ('optimize')"));
    return {};
}

Result<void> work_off_side_log(Connection& conn) {
    TRY(vl_core::cjk_index::apply_changes(conn));
    return {};
}

Result<void> merge_side_index(Connection& conn) {
    TRY(vl_core::cjk_index::merge_segments(conn));
    return {};
}

}  // namespace velmora::database::full_text
