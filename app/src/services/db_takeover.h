// Exclusive take-over of a database file before the data directory moves.
// The database may still have committed changes in its write-ahead log, and
// another process (vl-mcp, started by a desktop AI client) may hold it open.
// The take-over refuses while anyone else has the file open, folds the log
// into the main file (switching it to a rollback journal, which the program
// turns back to WAL when it next opens the file) and keeps an exclusive lock
// until it is dropped, so the file is moved as one self-contained unit and no
// one writes to it meanwhile. While held, the file is read through the
// take-over's own handle: closing any other descriptor of the file in this
// process would release the lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "error.h"
#include "services/data_dir_copy.h"

namespace velmora::services::data_dir {

// Why a take-over was refused: `busy` when another connection holds the
// file, and SQLite's own text of the failing step.
struct TakeoverRefusal {
    bool busy = false;
    std::string reason;
};

class DatabaseTakeover {
  public:
    // Takes over the database file at `path`. Fails with a Custom error when
    // another process holds it, or when it cannot be opened as a database.
    static Result<std::unique_ptr<DatabaseTakeover>> acquire(const std::filesystem::path& path);
    // The same, for callers that word the refusal themselves.
    static std::expected<std::unique_ptr<DatabaseTakeover>, TakeoverRefusal> try_acquire(
        const std::filesystem::path& path);
    ~DatabaseTakeover();
    DatabaseTakeover(const DatabaseTakeover&) = delete;
    DatabaseTakeover& operator=(const DatabaseTakeover&) = delete;

    // The file's length and a reader of its bytes through the locked handle.
    Result<std::uint64_t> size() const;
    SourceReader reader() const;
    // The connection that holds the lock, for writing the file in place (the
    // online backup API); it stays in rollback-journal mode.
    sqlite3* connection() const { return db_; }

  private:
    DatabaseTakeover(sqlite3* db, sqlite3_file* file) : db_(db), file_(file) {}
    sqlite3* db_;
    sqlite3_file* file_;
};

}  // namespace velmora::services::data_dir
