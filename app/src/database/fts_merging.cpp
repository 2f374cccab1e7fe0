#include "database/fts_merging.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace velmora::database {

bool shadow_tables_read_only(Connection& conn) {
    int on = 0;
    return sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, -1, &on) == SQLITE_OK &&
           on != 0;
}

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
    // One that took it must be given its own back.
    paused.hashsize_changed_ =
        conn.execute(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('hashsize', ?1)", name),
                     kBatchHashBytes)
            .has_value();
    return paused;
}

Result<void> FtsMergingPaused::end() {
    TRY(put_back("automerge", automerge_, kFtsDefaultAutomerge));
    if (!hashsize_changed_) return {};
    return put_back("hashsize", hashsize_, kDefaultHashBytes);
}

Result<void> FtsMergingPaused::put_back(std::string_view key, std::optional<std::int64_t> stored,
                                        std::int64_t fallback) {
    // Through the table's command first, so that the table's own copy of the
    // setting is the one it goes back to; then the stored row goes where
    // none was stored, unless only the table's commands may change it.
    TRY(conn_->execute(fmt::format("INSERT INTO {0}({0}, rank) VALUES (?1, ?2)", name_),
                       std::string(key), stored.value_or(fallback)));
    if (stored || shadow_tables_read_only(*conn_)) return {};
    return conn_->exec_batch(fmt::format("DELETE FROM {}_config WHERE k = '{}'", name_, key));
}

}  // namespace velmora::database
