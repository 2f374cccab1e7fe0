/*
 * Moves a database forward through numbered steps, where the step at index v takes version v to v
 * + 1. migrate and migrate_to both go through run_until, which rereads the stored version after
 * each run_step and decides whether to go on.
 */
#include "database/schema.h"

#include <fmt/format.h>

#include "database/schema_indexes.h"
#include "database/schema_steps.h"
#include "vl_core/log.h"
#include "vl_core/plain_text.h"

namespace velmora::database::schema {

namespace log = vl_core::log;

// Dropping the first of four hex digits leaves three to follow the fixed 4 and the variant
// character: "a1b2" gives "1b2", so the third group reads "41b2".
const std::string_view kRandomUuidSql =
    "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || "
    "substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab', 1 + (abs(random()) % 4), 1) || "
    "substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))";

vl_core::sql::Result<std::int32_t> read_user_version(Connection& conn) {
    auto v = TRY(conn.query_value<std::int64_t>("PRAGMA user_version"));
    return static_cast<std::int32_t>(v);
}

vl_core::sql::Result<void> write_user_version(Connection& conn, std::int32_t version) {
    return conn.exec_batch(fmt::format("PRAGMA user_version = {}", version));
}

vl_core::sql::Result<std::vector<std::string>> table_columns(Connection& conn,
                                                             std::string_view table) {
    std::vector<std::string> names;
    // Index 1 is the name column. An unknown table yields no rows, hence an empty list.
    TRY(conn.for_each_row(fmt::format("PRAGMA table_info({})", table),
                          [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                              names.push_back(TRY(row.get<std::string>(1)));
                              return {};
                          }));
    return names;
}

static Result<void> run_step(Connection& conn, std::int32_t v) {
    const Step& step = steps()[static_cast<std::size_t>(v)];
    log::info(kLogTarget, "{}", step.message);
    auto sp = TRY(vl_core::sql::Savepoint::begin(conn, fmt::format("migrate_v{}", v)));
    TRY(step.run(conn));
    // Written inside the savepoint, so the step's changes and its new version number are committed
    // together.
    TRY(write_user_version(conn, v + 1));
    TRY(sp.commit());
    return {};
}

static Result<void> run_until(Connection& conn, std::int32_t target) {
    TRY(vl_core::register_word_count_function(conn));
    std::int32_t v = TRY(read_user_version(conn));
    while (true) {
        if (v > kCurrentVersion) return fail(AppError::schema_too_new(v, kCurrentVersion));
        if (v == kCurrentVersion) {
            // Reached even when no step was due, but not when migrate_to stops at an older target.
            ensure_query_indexes(conn);
            ensure_full_text_prefixes(conn);
            ensure_search_side_index(conn);
            log::info(kLogTarget, "数据库迁移完成, 当前版本: {}", v);
            return {};
        }
        // Must precede run_step, which uses v as an index.
        if (v < 0) return fail(AppError::custom(fmt::format("未知的数据库版本: {}", v)));
        if (v >= target) return {};
        TRY(run_step(conn, v));
        v = TRY(read_user_version(conn));
    }
}

Result<void> migrate(Connection& conn) {
    return run_until(conn, kCurrentVersion);
}

Result<void> migrate_to(Connection& conn, std::int32_t target) {
    return run_until(conn, target);
}

}  // namespace velmora::database::schema
