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
#include <filesystem>
#include <memory>

#include "error.h"
#include "services/data_dir_copy.h"

namespace velmora::services::data_dir {

class DatabaseTakeover {
  public:
    // Takes over the database file at `path`. Fails with a Custom error when
    // another process holds it, or when it cannot be opened as a database.
    static Result<std::unique_ptr<DatabaseTakeover>> acquire(const std::filesystem::path& path);
    ~DatabaseTakeover();
    DatabaseTakeover(const DatabaseTakeover&) = delete;
    DatabaseTakeover& operator=(const DatabaseTakeover&) = delete;

    // The file's length and a reader of its bytes through the locked handle.
    Result<std::uint64_t> size() const;
    SourceReader reader() const;

  private:
    DatabaseTakeover(sqlite3* db, sqlite3_file* file) : db_(db), file_(file) {}
    sqlite3* db_;
    sqlite3_file* file_;
};

}  // namespace velmora::services::data_dir
