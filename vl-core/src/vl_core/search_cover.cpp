#include "vl_core/search_cover.h"

#include <fmt/format.h>

#include "vl_core/cjk_index.h"
#include "vl_core/fts_rank.h"

namespace vl_core::search_cover {

sql::Result<std::optional<Ranked>> ranked_ids(sql::Connection& conn, const Ranking& ranking) {
    const auto t0 = std::chrono::steady_clock::now();
    // The rank's phrases are bound after the caller's values (a named
    // parameter would take the number of the next one SQLite meets, which
    // may be the limit's).
    const int phrases = static_cast<int>(3 + ranking.values.size());
    std::string order = ranking.order;
    const bool ranked = order.find(":phrases") != std::string::npos;
    if (ranked) order.replace(order.find(":phrases"), 8, fmt::format("?{}", phrases));
    auto stmt = fts_rank::prepare(
        conn, fmt::format("SELECT fts.rowid FROM notes_fts fts JOIN notes n INDEXED BY {} ON "
                          "n.id = fts.rowid WHERE notes_fts MATCH ?1 AND {} ORDER BY {} LIMIT ?2",
                          kIndexName, ranking.condition, order));
    if (!stmt) return std::nullopt;
    // A word given twice is matched once and counted twice; should the
    // match not have a phrase per word, the rank refuses and the original
    // match ranks itself.
    std::string match = cjk_index::exact_words(conn, ranking.match);
    const fts_rank::Deduplicated once = fts_rank::without_repeats(match);
    auto run = [&](bool deduplicated) -> sql::Result<std::vector<std::int64_t>> {
        TRY(stmt->reset());
        TRY(stmt->bind(1, deduplicated ? once.match : match));
        TRY(stmt->bind(2, ranking.limit));
        for (std::size_t i = 0; i < ranking.values.size(); ++i) {
            TRY(stmt->bind(static_cast<int>(3 + i), ranking.values[i]));
        }
        if (ranked) {
            if (deduplicated && !once.phrases.empty()) {
                TRY(stmt->bind(phrases, once.phrases));
            } else {
                TRY(stmt->bind(phrases, sql::null));
            }
        }
        std::vector<std::int64_t> ids;
        while (TRY(stmt->step())) ids.push_back(stmt->column_int64(0));
        return ids;
    };
    auto ids = run(ranked);
    if (ranked && !ids && ids.error().message.find(fts_rank::kMismatch) != std::string::npos) {
        ids = run(false);
    }
    if (!ids) return std::unexpected(ids.error());
    return Ranked{std::move(*ids),
                  std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - t0),
                  std::move(match)};
}

}  // namespace vl_core::search_cover
