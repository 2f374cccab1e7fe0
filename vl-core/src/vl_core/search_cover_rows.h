// The template part of search_cover.h.
#pragma once

#include <chrono>
#include <unordered_map>

#include "vl_core/fts_rank.h"
#include "vl_core/in_list.h"

namespace vl_core::search_cover {

namespace detail {

// The rows of `ids` read from the table of the hits, by id, a few
// megabytes of text at a time.
template <class Row, class Read>
sql::Result<void> rows_from_hits(sql::Connection& conn, const std::string& select,
                                 const std::string& match, const std::vector<std::int64_t>& ids,
                                 Read& read, std::unordered_map<std::int64_t, Row>& found) {
    auto table = TRY(HitRows::open(conn));
    if (!table) return {};
    auto stmt = TRY(fts_rank::prepare(conn, HitRows::over(select)));
    for (std::size_t at = 0; at < ids.size();) {
        const std::size_t end = TRY(table->fill(ids, at, kHitRowBytes));
        auto pass = [&]() -> sql::Result<void> {
            TRY(stmt.reset());
            TRY(stmt.bind(1, match));
            while (TRY(stmt.step())) {
                const std::int64_t id = stmt.column_int64(0);
                found.try_emplace(id, TRY(read(stmt)));
            }
            return {};
        }();
        (void)stmt.reset();
        table->clear();
        TRY(pass);
        at = end;
    }
    return {};
}

// The rows of `ids` read from notes_fts, by id, one by one while that is
// quick; the end of those read. Once a row takes longer than `hit_pace` on
// average, the rest are left to the caller; once the rows left would take
// longer one by one than `pass`, they are read in one pass over the match.
template <class Row, class Read>
sql::Result<std::size_t> rows_from_index(sql::Connection& conn, const std::string& select,
                                         const std::string& match,
                                         const std::vector<std::int64_t>& ids, Read& read,
                                         std::chrono::microseconds pass,
                                         std::chrono::microseconds hit_pace,
                                         std::unordered_map<std::int64_t, Row>& found) {
    auto one = TRY(fts_rank::prepare(conn, select + " AND fts.rowid = ?2"));
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::string> matches = TRY(row_matches(conn, match, ids));
    const auto t1 = std::chrono::steady_clock::now();
    std::size_t i = 0;
    while (i < ids.size()) {
        TRY(one.reset());
        TRY(one.bind(1, matches[i]));
        TRY(one.bind(2, ids[i]));
        while (TRY(one.step())) found.try_emplace(one.column_int64(0), TRY(read(one)));
        ++i;
        const auto done = static_cast<std::int64_t>(i);
        const auto left = static_cast<std::int64_t>(ids.size() - i);
        if (left == 0) break;
        const auto now = std::chrono::steady_clock::now();
        if ((now - t1) / done > hit_pace) return i;
        if ((now - t0) / done * left > pass) break;
    }
    if (i >= ids.size()) return i;
    // The unary plus keeps the ids from driving the match row by row.
    auto rest = TRY(fts_rank::prepare(
        conn, select + " AND +fts.rowid IN (" + in_list_markers(ids.size() - i) + ")"));
    TRY(rest.bind(1, match));
    for (std::size_t k = i; k < ids.size(); ++k)
        TRY(rest.bind(static_cast<int>(2 + k - i), ids[k]));
    while (TRY(rest.step())) found.try_emplace(rest.column_int64(0), TRY(read(rest)));
    return ids.size();
}

}  // namespace detail

template <class Row, class Read>
sql::Result<std::vector<Row>> ranked_rows(sql::Connection& conn, const std::string& select,
                                          const std::string& match,
                                          const std::vector<std::int64_t>& ids, Read read,
                                          std::chrono::microseconds pass,
                                          std::chrono::microseconds hit_pace) {
    std::vector<Row> rows;
    if (ids.empty()) return rows;
    std::unordered_map<std::int64_t, Row> found;
    const std::size_t quick =
        TRY(detail::rows_from_index(conn, select, match, ids, read, pass, hit_pace, found));
    if (quick < ids.size()) {
        const std::vector<std::int64_t> rest(ids.begin() + static_cast<std::ptrdiff_t>(quick),
                                             ids.end());
        std::unordered_map<std::int64_t, Row> hits;
        // Where the table of the hits fails, the index answers every row.
        if (!detail::rows_from_hits(conn, select, match, rest, read, hits)) hits.clear();
        std::vector<std::int64_t> left;
        for (std::int64_t id : rest) {
            if (auto it = hits.find(id); it != hits.end())
                found.try_emplace(id, std::move(it->second));
            else
                left.push_back(id);
        }
        if (!left.empty())
            TRY(detail::rows_from_index(conn, select, match, left, read, pass,
                                        std::chrono::hours(24), found));
    }
    rows.reserve(ids.size());
    for (std::int64_t id : ids) {
        if (auto it = found.find(id); it != found.end()) rows.push_back(std::move(it->second));
    }
    return rows;
}

}  // namespace vl_core::search_cover
