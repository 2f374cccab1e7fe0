#include "vl_core/search_cover.h"

#include <fmt/format.h>

namespace vl_core::search_cover {

sql::Result<std::optional<std::vector<std::int64_t>>> ranked_ids(sql::Connection& conn,
                                                                 const Ranking& ranking) {
    auto stmt = conn.prepare(fmt::format(
        "SELECT fts.rowid FROM notes_fts fts JOIN notes n INDEXED BY {} ON n.id = fts.rowid "
        "WHERE notes_fts MATCH ?1 AND {} ORDER BY {} LIMIT ?2",
        kIndexName, ranking.condition, ranking.order));
    if (!stmt) return std::nullopt;
    TRY(stmt->bind(1, ranking.match));
    TRY(stmt->bind(2, ranking.limit));
    for (std::size_t i = 0; i < ranking.values.size(); ++i) {
        TRY(stmt->bind(static_cast<int>(3 + i), ranking.values[i]));
    }
    std::vector<std::int64_t> ids;
    while (TRY(stmt->step())) ids.push_back(stmt->column_int64(0));
    return ids;
}

}  // namespace vl_core::search_cover
