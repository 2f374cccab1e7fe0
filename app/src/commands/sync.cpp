/*
 * Deletes one settings row while holding the connection, and derives the answer from the affected
 * row count.
 */
#include "commands/sync.h"

namespace velmora::commands::sync {

Result<bool> delete_config_key(database::DbHandle& db, std::string_view key) {
    auto conn = TRY(database::lock_conn(db));
    auto removed = TRY(conn->execute("DELETE FROM app_config WHERE key = ?1", key));
    return removed > 0;
}

}  // namespace velmora::commands::sync
