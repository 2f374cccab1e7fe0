// The search engine and its full-text stage.
#include "database/search.h"

#include <fmt/format.h>

#include "database/search_internal.h"
#include "vl_core/text.h"

namespace velmora::database::search {

using vl_core::sql::Statement;

std::string fts_expression(std::string_view query) {
    return vl_core::fts_match_expression(query);
}

FtsStatement fts_statement(std::string_view query, const SearchFilters& filters) {
    FtsStatement st;
    std::string expression = fts_expression(query);
    if (!expression.empty()) {
        st.match = filters.searches_title_only() ? "title : (" + expression + ")" : expression;
    }
    st.filters = filter_clause(filters, 3);
    st.sql = fmt::format(
        "SELECT n.id, n.title, snippet(notes_fts, 1, '<mark>', '</mark>', '...', 32), "
        "n.updated_at, n.folder_id, n.note_type "
        "FROM notes_fts fts JOIN notes n ON fts.rowid = n.id "
        "WHERE notes_fts MATCH ?1 AND n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0{} "
        "ORDER BY bm25(notes_fts, 5.0, 1.0) + (julianday('now') - julianday(n.updated_at)) * 0.005 "
        "LIMIT ?2",
        st.filters.sql);
    return st;
}

vl_core::sql::Result<SearchResult> read_fts_row(const Statement& stmt) {
    SearchResult hit;
    hit.id = TRY(stmt.get<std::int64_t>(0));
    hit.title = TRY(stmt.get<std::string>(1));
    std::string snippet = TRY(stmt.get<std::string>(2));
    hit.updated_at = TRY(stmt.get<std::string>(3));
    hit.folder_id = TRY(stmt.get<std::optional<std::int64_t>>(4));
    hit.note_type = TRY(stmt.get<std::string>(5));
    hit.snippet = clean_fts_excerpt(snippet, hit.note_type == "whiteboard");
    return hit;
}

vl_core::sql::Result<std::vector<SearchResult>> fts_search(Connection& conn, std::string_view query,
                                                           std::int64_t limit,
                                                           const SearchFilters& filters) {
    FtsStatement st = fts_statement(query, filters);
    std::vector<SearchResult> hits;
    if (st.match.empty()) return hits;
    Statement stmt = TRY(conn.prepare(st.sql));
    TRY(stmt.bind(1, st.match));
    TRY(stmt.bind(2, limit));
    for (std::size_t i = 0; i < st.filters.values.size(); ++i) {
        TRY(stmt.bind(static_cast<int>(3 + i), st.filters.values[i]));
    }
    while (TRY(stmt.step())) hits.push_back(TRY(read_fts_row(stmt)));
    return hits;
}

Result<std::vector<SearchResult>> search_notes(DbHandle& db, std::string_view query,
                                               std::int64_t limit, const SearchFilters& filters) {
    if (filters.selects_nothing()) return std::vector<SearchResult>{};
    // One hold of the lock and one read transaction for both stages, so that
    // every statement of both sees the same notes, even while another
    // process writes to the file.
    auto conn = TRY(lock_conn(db));
    auto snapshot = TRY(vl_core::sql::Savepoint::begin(*conn, "vl_search"));
    auto fts = fts_search(*conn, query, limit, filters);
    // A refused expression or any other failure of the full-text stage only
    // means that the fallback stage answers.
    if (fts && !fts->empty()) {
        TRY(snapshot.commit());
        return std::move(*fts);
    }
    auto hits = TRY(fallback_search(*conn, query, limit, filters));
    TRY(snapshot.commit());
    return hits;
}

}  // namespace velmora::database::search
