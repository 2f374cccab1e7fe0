/*
 * Reads one note's sealed bytes under the connection lock; a missing row and a null blob both give
 * an empty optional, not an error.
 */
#include "database/encrypted_notes.h"

namespace velmora::database::notes {

Result<std::optional<crypto::Bytes>> get_encrypted_blob(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(
        "SELECT encrypted_blob FROM notes WHERE id = ?1 AND is_deleted = 0 AND is_encrypted = 1"));
    TRY(stmt.bind(1, id));
    if (!TRY(stmt.step())) return std::optional<crypto::Bytes>{};
    return TRY(stmt.get<std::optional<crypto::Bytes>>(0));
}

}  // namespace velmora::database::notes
