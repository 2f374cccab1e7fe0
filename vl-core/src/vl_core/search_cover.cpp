#include "vl_core/search_cover.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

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

namespace {

// A prefix word stands for at most this many words to be written per row;
// each but one costs a read of its entries.
constexpr std::size_t kMostRowWords = 4;

}  // namespace

sql::Result<std::vector<std::string>> row_matches(sql::Connection& conn, const std::string& match,
                                                  const std::vector<std::int64_t>& ids) {
    std::vector<std::string> out(ids.size(), match);
    if (ids.empty()) return out;
    const auto [head, tail, words] = cjk_index::match_words(match);
    // Only a match of words alone: every row holds some word of every one.
    if (fts_rank::without_repeats(match).phrases.empty()) return out;
    const auto lists = cjk_index::prefix_words(conn, match, kMostRowWords);
    const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
    auto holders = TRY(conn.prepare(
        "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3"));
    // For each row, each word of the match as it is written for that row.
    std::vector<std::vector<std::string>> written(ids.size());
    for (auto& row : written) row.assign(words.begin(), words.end());
    // Per prefix word, the rows that hold another of its words than the
    // first: those keep the prefix. Every row holds one of the words at
    // least, so a row that holds none of the others holds the first, whose
    // entries need not be read.
    std::unordered_map<std::string_view, std::vector<bool>> keeps;
    bool changed = false;
    for (std::size_t w = 0; w < words.size(); ++w) {
        const auto& list = lists[w];
        if (list.empty()) continue;
        auto [at, fresh] = keeps.try_emplace(words[w], ids.size(), false);
        std::vector<bool>& keep = at->second;
        for (std::size_t k = 1; fresh && k < list.size(); ++k) {
            TRY(holders.reset());
            TRY(holders.bind_all(std::string(head) + "\"" + list[k] + "\"" + std::string(tail),
                                 *low, *high));
            std::unordered_set<std::int64_t> held;
            while (TRY(holders.step())) held.insert(holders.column_int64(0));
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (held.count(ids[i])) keep[i] = true;
            }
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (keep[i]) continue;
            written[i][w] = "\"" + list.front() + "\"";
            changed = true;
        }
    }
    if (!changed) return out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::string m(head);
        for (std::size_t w = 0; w < words.size(); ++w) {
            if (w > 0) m += ' ';
            m += written[i][w];
        }
        m += tail;
        out[i] = std::move(m);
    }
    return out;
}

}  // namespace vl_core::search_cover
