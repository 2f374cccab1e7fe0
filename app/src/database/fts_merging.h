// The merging of a full-text table's segments held back while one
// transaction writes many entries at once. An FTS5 table merges its
// segments a little each time it writes one out: a statement that adds many
// entries writes a segment for every megabyte it holds in memory and merges
// them as it goes, rewriting the same entries over and over within one
// transaction, and a run of small transactions merges after each one. With
// merging off and the table holding up to kBatchHashBytes in memory, the
// writes make one segment where they would make several; the segments left
// are merged with the rest once the table has more of them than it allows
// on one level (or by later writes), each entry rewritten fewer times. The
// settings are the table's own, kept in its configuration table inside the
// caller's transaction, so they are back as they were when the transaction
// commits or rolls back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::database {

// Whether the connection refuses ordinary writes to the shadow tables of a
// virtual table (SQLITE_DBCONFIG_DEFENSIVE, which a SQLite may have on from
// the start): a full-text table's settings and pages are then changed only
// through the table's own commands.
bool shadow_tables_read_only(Connection& conn);

// The merge setting ('automerge') of a full-text table with none stored.
inline constexpr std::int64_t kFtsDefaultAutomerge = 4;

class FtsMergingPaused {
  public:
    // The full-text tables whose merging may be paused.
    enum class Table { Notes, SideIndex };

    // Inside the caller's write transaction.
    static Result<FtsMergingPaused> begin(Connection& conn, Table table);

    // The settings as they were: stored values again, or none (the
    // defaults; where the shadow tables are read-only, the default values
    // stored, which the table reads the same). The entries held in memory
    // are written out first, as one segment with merging still off.
    Result<void> end();

  private:
    // What a table does with no setting stored.
    static constexpr std::int64_t kDefaultHashBytes = 1 << 20;
    static constexpr std::int64_t kBatchHashBytes = 32 << 20;
    FtsMergingPaused(Connection& conn, std::string_view name) : conn_(&conn), name_(name) {}
    Result<void> put_back(std::string_view key, std::optional<std::int64_t> stored,
                          std::int64_t fallback);
    Connection* conn_;
    std::string_view name_;
    std::optional<std::int64_t> automerge_, hashsize_;
    // Whether the table took the batch's hash size (one that does not know
    // the setting works as before, with nothing to put back).
    bool hashsize_changed_ = false;
};

}  // namespace velmora::database
