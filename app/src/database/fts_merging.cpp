#include "database/fts_merging.h"

#include <fmt/format.h>

namespace velmora::database {

Result<FtsMergingPaused> FtsMergingPaused::begin(Connection& conn, Table table) {
    // Names of our own tables only: no identifier comes from outside.
    FtsMergingPaused paused(conn, table == Table::Notes ? "notes_fts" : "notes_cjk");
    const std::string_view name = paused.name_;
    paused.automerge_ = TRY(conn.query_optional<std::int64_t>(
        fmt::format("SELECT v FROM {}_config WHERE k = 'automerge'", name)));
    paused.hashsize_ = TRY(conn.query_optional<std::int64_t>(
        fmt::format("SELECT v FROM {}_config WHERE k = 'hashsize'", name)));
    TRY(conn.exec_batch(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('automerge', 0)", name)));
    // Only a help: a table that does not know the setting works as before.
    (void)conn.execute(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('hashsize', ?1)", name),
                       kBatchHashBytes);
    return paused;
}

Result<void> FtsMergingPaused::end() {
    TRY(conn_->execute(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('automerge', ?1)", name_),
                       automerge_.value_or(kDefaultAutomerge)));
    if (!automerge_)
        TRY(conn_->exec_batch(fmt::format("DELETE FROM {}_config WHERE k = 'automerge'", name_)));
    if (hashsize_) {
        TRY(conn_->execute(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('hashsize', ?1)", name_),
                           *hashsize_));
    } else {
        TRY(conn_->exec_batch(fmt::format("DELETE FROM {}_config WHERE k = 'hashsize'", name_)));
    }
    return {};
}

}  // namespace velmora::database
