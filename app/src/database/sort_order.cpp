/*
 * Numbers an ordered id list with one prepared statement, reused for each id under a single
 * connection guard.
 */
#include "database/sort_order.h"

namespace velmora::database {

Result<void> write_sort_order(DbHandle& db, const char* savepoint, const char* update_sql,
                              std::span<const std::int64_t> ordered_ids, std::int64_t step) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    auto transaction = TRY(vl_core::sql::Savepoint::begin(conn, savepoint));
    auto stmt = TRY(conn.prepare(update_sql));
    std::int64_t position = 0;
    for (std::int64_t id : ordered_ids) {
        // SQLite refuses new bindings on a stepped statement until it is reset.
        TRY(stmt.reset());
        // With step 10 the third id gets 2 * 10 = 20.
        TRY(stmt.bind_all(position * step, id));
        TRY(stmt.execute());
        ++position;
    }
    TRY(transaction.commit());
    return {};
}

}  // namespace velmora::database
