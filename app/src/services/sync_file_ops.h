// The file operations a snapshot import performs on the live data directory,
// behind one interface so that tests can make any single step fail (they run
// as root, where permissions never refuse anything). The import takes them
// from an ImportEnv together with its clock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "error.h"

namespace velmora::services::sync {

class FileOps {
  public:
    virtual ~FileOps() = default;

    virtual std::error_code create_directories(const std::filesystem::path& path);
    // Replaces an existing file at `to`; a folder is renamed only onto a free name.
    virtual std::error_code rename(const std::filesystem::path& from,
                                   const std::filesystem::path& to);
    virtual std::error_code remove(const std::filesystem::path& path);
    virtual std::error_code remove_all(const std::filesystem::path& path);
    // A byte copy into the new file `to`, made in a child process so that no
    // descriptor of a database file this process may hold is opened and
    // closed here (services/isolated_read.h).
    virtual std::error_code copy_file(const std::filesystem::path& from,
                                      const std::filesystem::path& to);
    // A compacted copy of the database file `db` at `target`, read through a
    // read-only connection of its own (database::vacuum_into).
    virtual Result<void> vacuum_copy(const std::filesystem::path& db,
                                     const std::filesystem::path& target);
    // Writes every page of `source` into `target` in place with SQLite's
    // online backup, in one write transaction of `target`.
    virtual Result<void> copy_database(sqlite3* source, sqlite3* target);
};

// The operations of the running program.
FileOps& system_file_ops();

// What an import needs from outside: its file operations, the time stamp
// of its backup names (local time, "%Y%m%d-%H%M%S") and the free space of
// the data directory's file system.
struct ImportEnv {
    FileOps* ops = &system_file_ops();
    std::function<std::string()> backup_stamp;  // empty: the local time now
    // Empty: the file system's own figure (none when it cannot be read).
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
};

// The stamp `env` gives for this moment.
std::string backup_stamp(const ImportEnv& env);

}  // namespace velmora::services::sync
