// What the sync runs write about one backend besides the note rows: the
// per-note memory of the version last pulled from or pushed to it
// (sync_remote_state), and the time of its last pull. Each function on the
// handle locks the connection for its one statement.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::sync_v1 {

// Inserts the (backend, note) row, or replaces remote_path, last_synced_hash,
// last_synced_ts and tombstone of the existing one.
Result<void> upsert_remote_state(DbHandle& db, std::int64_t backend_id, std::int64_t note_id,
                                 std::string_view remote_path, std::string_view last_synced_hash,
                                 std::string_view last_synced_ts, bool tombstone);
// The same on a connection the caller holds (inside the transaction that
// writes the note).
Result<void> upsert_remote_state(Connection& conn, std::int64_t backend_id, std::int64_t note_id,
                                 std::string_view remote_path, std::string_view last_synced_hash,
                                 std::string_view last_synced_ts, bool tombstone);

// Forgets everything synced with the backend; the number of rows deleted.
Result<std::int64_t> clear_remote_state(DbHandle& db, std::int64_t backend_id);

// last_pull_ts and updated_at of the backend's row to the local time now; a
// missing row is not an error.
Result<void> set_last_pull_ts(DbHandle& db, std::int64_t backend_id);

// The link pass a pull of the backend still owes, kept in app_config so
// that it outlasts the process: the links of a pull's notes are only whole
// once every note of the pull is in and the pull has resolved again what
// named a note that came later (services/sync_v1/pull_links.cpp).
enum class LinksOwed {
    // A pull committed notes and did not get to its link pass (it was
    // killed): the links of the notes of every pull of the backend are
    // derived anew by the next pull, or at the next start.
    Interrupted,
    // A pull ended without some of its notes (a file it could not read, a
    // note it could not write): the next pull that brings notes derives the
    // links anew, so that the notes here link to those it brings.
    NotesLeft,
};

// What the backend's pulls owe, none when nothing.
Result<std::optional<LinksOwed>> links_owed(Connection& conn, std::int64_t backend_id);
Result<std::optional<LinksOwed>> links_owed(DbHandle& db, std::int64_t backend_id);
// Records what is owed, or (none) that nothing is, inside the caller's
// transaction.
Result<void> set_links_owed(Connection& conn, std::int64_t backend_id,
                            std::optional<LinksOwed> owed);
// The backends whose link pass was interrupted.
Result<std::vector<std::int64_t>> interrupted_link_passes(DbHandle& db);

// While one exists, the connection does not checkpoint its write-ahead log
// on its own time: a checkpoint copies the pages of every index the writer
// touches into the file and waits for the disk twice, and a large pull (or
// the search index task's first builds) would otherwise pay that after
// every few batches, with the connection's lock held. A second connection
// on a thread of its own copies the log instead, with passive checkpoints
// woken by the commits, while the writer goes on; where that connection
// cannot be opened, the connection checkpoints only once the log holds
// kPullCheckpointPages pages. The last one to end puts the usual setting
// back and, when the log has grown past its usual size, checkpoints what
// is left and cuts it back to nothing (unless a reader keeps it), on the
// second connection, so that the connection's lock is free meanwhile. A
// process killed meanwhile loses nothing a batch committed: the next open
// reads the log back. Pulls of several backends, the search index task's
// builds and the side index working off a pull's log may overlap on one
// connection; failures are only logged.
class DeferredCheckpoints {
  public:
    explicit DeferredCheckpoints(DbHandle& db);
    ~DeferredCheckpoints();
    DeferredCheckpoints(const DeferredCheckpoints&) = delete;
    DeferredCheckpoints& operator=(const DeferredCheckpoints&) = delete;

  private:
    void defer();
    void restore();

    DbHandle& db_;
    // The connection it was set on (none when the lock could not be had).
    void* conn_ = nullptr;
};

// Tests: while set, called on the log copier's thread before each of its
// checkpoints, and before the last one that cuts the log on the thread
// that ends the deferral; what it throws ends the copying as any failure
// there does.
void set_log_copier_step_hook(std::function<void()> hook);

// 256 MiB of 4 KiB pages: a first pull of ten thousand notes writes about
// that much log in all, and the checkpoint at its end then copies each page
// once.
inline constexpr int kPullCheckpointPages = 65536;

}  // namespace velmora::database::sync_v1
