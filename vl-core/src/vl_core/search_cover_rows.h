// The template part of search_cover.h.
#pragma once

#include <chrono>
#include <unordered_map>

#include "vl_core/in_list.h"

namespace vl_core::search_cover {

template <class Row, class Read>
sql::Result<std::vector<Row>> ranked_rows(sql::Connection& conn, const std::string& select,
                                          const std::string& match,
                                          const std::vector<std::int64_t>& ids, Read read,
                                          std::chrono::microseconds pass) {
    std::vector<Row> rows;
    if (ids.empty()) return rows;
    auto one = TRY(conn.prepare(select + " AND fts.rowid = ?2"));
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::string> matches = TRY(row_matches(conn, match, ids));
    std::size_t i = 0;
    while (i < ids.size()) {
        TRY(one.reset());
        TRY(one.bind(1, matches[i]));
        TRY(one.bind(2, ids[i]));
        while (TRY(one.step())) rows.push_back(TRY(read(one)));
        ++i;
        const auto done = static_cast<std::int64_t>(i);
        const auto left = static_cast<std::int64_t>(ids.size() - i);
        if (left > 0 && (std::chrono::steady_clock::now() - t0) / done * left > pass) break;
    }
    if (i >= ids.size()) return rows;
    // The unary plus keeps the ids from driving the match row by row.
    auto rest =
        TRY(conn.prepare(select + " AND +fts.rowid IN (" + in_list_markers(ids.size() - i) + ")"));
    TRY(rest.bind(1, match));
    for (std::size_t k = i; k < ids.size(); ++k)
        TRY(rest.bind(static_cast<int>(2 + k - i), ids[k]));
    std::unordered_map<std::int64_t, Row> by_id;
    while (TRY(rest.step())) {
        const std::int64_t id = rest.column_int64(0);
        by_id.emplace(id, TRY(read(rest)));
    }
    for (; i < ids.size(); ++i) {
        if (auto it = by_id.find(ids[i]); it != by_id.end()) rows.push_back(std::move(it->second));
    }
    return rows;
}

}  // namespace vl_core::search_cover
