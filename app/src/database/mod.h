// The database handle: the one SQLite connection of the desktop program and
// the path of the file it has open, each behind its own lock. Every reader and
// writer of the main connection goes through lock_conn(). Lock order is
// connection before path; nothing takes them the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "vl_core/locked.h"
#include "vl_core/sqlite.h"

namespace velmora::state {
struct AppState;
}

namespace velmora::database {

using vl_core::sql::Connection;

inline constexpr const char* kLogTarget = "velmora_lib::database";

// Empty, ":memory:" and "file::memory:..." name an in-memory database, whose
// path is never remembered.
bool is_memory_path(std::string_view path);

// Exclusive use of the main connection until destroyed. A write of the
// hold that was refused for want of space has its space given back before
// the lock goes (give_back_space): the write-ahead log goes back to the size
// it had when the hold began.
class ConnGuard {
  public:
    explicit ConnGuard(vl_core::Locked<Connection>::Guard guard);
    ConnGuard(ConnGuard&& other) noexcept
        : guard_(std::move(other.guard_)),
          usual_wal_bytes_(other.usual_wal_bytes_),
          holds_(std::exchange(other.holds_, false)) {}
    ConnGuard& operator=(ConnGuard&&) = delete;
    ~ConnGuard();
    Connection& conn() const { return *guard_; }
    Connection* operator->() const { return &*guard_; }
    Connection& operator*() const { return *guard_; }

  private:
    vl_core::Locked<Connection>::Guard guard_;
    std::uintmax_t usual_wal_bytes_;
    bool holds_ = true;
};

class DbHandle {
  public:
    // Start-up open: connection settings, pre-upgrade backup of a file older
    // than the program, then the migrations.
    static Result<std::unique_ptr<DbHandle>> open(const std::string& path);

    // Switches the live connection to an in-memory placeholder (and the
    // in-process MCP server's connection too) so the file can be replaced.
    // Failures are only logged.
    static void release_connection(state::AppState& state);

    // Opens `path` with the connection settings, migrates it and puts it in
    // place of the current connection, all under the connection lock. On
    // failure the current connection stays.
    Result<void> reopen(const std::string& path);

    // The path of the open file; none while an in-memory database is live.
    Result<std::optional<std::string>> path();

    Result<ConnGuard> lock();

    DbHandle(Connection conn, std::optional<std::string> path)
        : path_(std::move(path)), conn_(std::move(conn)) {}

  private:
    vl_core::Locked<std::optional<std::string>> path_;
    vl_core::Locked<Connection> conn_;
};

// The one way for other modules to reach the main connection.
Result<ConnGuard> lock_conn(DbHandle& db);

// Opens `path` with the program's flags and applies the connection settings.
Result<Connection> open_configured(const std::string& path);

// From this size on a note's text is written and copied through a small
// page cache (and written by a pull with the update triggers taken out).
using vl_core::sql::kLargeTextBytes;

// The connection's page cache held small for a while: the pages of a large
// text pass through it once, and at the usual size the cache would keep
// tens of megabytes of them (and of an old text's chain, read to free it)
// beside the text's own copies. The size is put back when the object goes.
class SmallPageCache {
  public:
    static Result<SmallPageCache> begin(Connection& conn);
    SmallPageCache(SmallPageCache&& other) noexcept
        : conn_(other.conn_), size_(std::exchange(other.size_, std::nullopt)) {}
    SmallPageCache(const SmallPageCache&) = delete;
    SmallPageCache& operator=(const SmallPageCache&) = delete;
    SmallPageCache& operator=(SmallPageCache&&) = delete;
    ~SmallPageCache();

  private:
    SmallPageCache(Connection& conn, std::int64_t size) : conn_(conn), size_(size) {}
    Connection& conn_;
    std::optional<std::int64_t> size_;
};

// Copies every page of the write-ahead log into the database file and cuts
// the log to zero bytes, waiting for other connections' readers within the
// busy timeout. False when they kept it from finishing; the log then still
// holds older page images.
Result<bool> truncate_wal(Connection& conn);

// The size of the write-ahead log file of the connection's database, 0 when
// there is none (an in-memory database, no log written yet).
std::uintmax_t wal_bytes(Connection& conn);

// After a write of `conn` was refused for want of space (a full disk), once
// its transaction is over: the write-ahead log, which the refused write grew
// into all the free space there was, is cut back to `usual_bytes` (its size
// before the write), or to the end of its committed frames where that lies
// further, so that what fitted before the write fits again: smaller writes
// of the database in the log's room, and of any file beside it in the space
// given back. The frames cut off are the refused write's own, which no
// reader needs; nothing is copied into the database file, so the cut needs
// no room. It waits for a writer of another connection within the busy
// timeout. Nothing without such a refusal; failures are logged.
void give_back_space(Connection& conn, std::uintmax_t usual_bytes);

// Copies the database of `conn` to `target` with VACUUM INTO through
// "<target>.tmp" and a rename, so the target is never half-written; a
// leftover "<target>.tmp" is removed first.
Result<void> vacuum_into(Connection& conn, const std::filesystem::path& target);

// The pre-upgrade backups of the database file `db_file_name` in `dir`
// (names beginning with the file name and ".before-upgrade-", not ending
// with ".tmp"), sorted ascending.
Result<std::vector<std::filesystem::path>> list_upgrade_backups(const std::filesystem::path& dir,
                                                                const std::string& db_file_name);

}  // namespace velmora::database
