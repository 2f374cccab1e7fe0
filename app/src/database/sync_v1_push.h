// What the push writes about backends besides the remote state of each
// note: the time of the last verified push and the thinning of remote-state
// rows whose notes are gone. Each function locks the connection for its
// statement.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::sync_v1 {

// last_push_ts and updated_at of the backend's row to the local time now.
Result<void> set_last_push_ts(DbHandle& db, std::int64_t backend_id);

// One sync_remote_state row as upsert_remote_state writes it.
struct RemoteStateWrite {
    std::int64_t note_id = 0;
    std::string_view remote_path;
    std::string_view last_synced_hash;
    std::string_view last_synced_ts;
    bool tombstone = false;
};

// upsert_remote_state of each row, under one hold of the lock and in one
// transaction with one prepared statement; the result of each row in order
// (a failed begin or commit is the result of every row).
std::vector<Result<void>> upsert_remote_states(DbHandle& db, std::int64_t backend_id,
                                               std::span<const RemoteStateWrite> rows);

// Deletes the sync_remote_state rows, of every backend, whose note is not
// live and not in the trash since `cutoff` or later (a trashed note without
// deleted_at counts as gone). The number of rows deleted.
Result<std::int64_t> prune_remote_state_rows(DbHandle& db, std::string_view cutoff);

}  // namespace velmora::database::sync_v1
