/*
 * Swaps the shared connection for an empty in-memory one under its lock, reporting lock and SQLite
 * failures as internal errors.
 */
#include "vl_core/shared_connection.h"

#include <fmt/format.h>

namespace vl_core {

Error db_lock_error(const LockPoisoned& failure) {
    return Error::internal(fmt::format("db lock: {}", failure.what()));
}

Result<void> release_connection(const SharedConnection& shared) {
    auto guard = shared->lock();
    if (!guard) return std::unexpected(db_lock_error(guard.error()));
    // Opened before the old connection is touched: on failure that one stays in place.
    auto mem = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                     SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!mem) return std::unexpected(Error::internal(mem.error().message));
    **guard = std::move(*mem);
    return {};
}

}  // namespace vl_core
