// The search engine and its full-text stage.
#include "database/search.h"

#include <fmt/format.h>

#include <algorithm>

#include "database/search_internal.h"
#include "vl_core/cjk_index.h"
#include "vl_core/fts_snippet.h"
#include "vl_core/log.h"
#include "vl_core/plain_text.h"
#include "vl_core/search_cover.h"
#include "vl_core/search_query.h"
#include "vl_core/text.h"

namespace velmora::database::search {

using vl_core::sql::Statement;

namespace {

constexpr std::string_view kVisible = "n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0";
constexpr std::string_view kRanking =
    "bm25(notes_fts, 5.0, 1.0) + (julianday('now') - julianday(n.updated_at)) * 0.005";

// The columns of the hits, their excerpt made by `excerpt`: FTS5's snippet
// for the single statement, vl_snippet for the ranked hits.
std::string hit_columns(std::string_view excerpt) {
    return fmt::format(
        "SELECT n.id, n.title, {}(notes_fts, 1, '<mark>', '</mark>', '...', 32), "
        "n.updated_at, n.folder_id, n.note_type "
        "FROM notes_fts fts JOIN notes n ON fts.rowid = n.id WHERE notes_fts MATCH ?1",
        excerpt);
}

}  // namespace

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
    st.sql = fmt::format("{} AND {}{} ORDER BY {} LIMIT ?2", hit_columns("snippet"), kVisible,
                         st.filters.sql, kRanking);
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

vl_core::sql::Result<std::vector<SearchResult>> fts_search_plain(Connection& conn,
                                                                 std::string_view query,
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

vl_core::sql::Result<std::vector<SearchResult>> fts_search(Connection& conn, std::string_view query,
                                                           std::int64_t limit,
                                                           const SearchFilters& filters) {
    FtsStatement st = fts_statement(query, filters);
    std::vector<SearchResult> hits;
    if (st.match.empty()) return hits;
    // Every filter reads columns of the covering index (or note_tags), so
    // the ranking never reads a note's row.
    vl_core::search_cover::Ranking ranking;
    ranking.match = st.match;
    ranking.condition = std::string(kVisible) + st.filters.sql;
    ranking.values = st.filters.values;
    ranking.order = fmt::format("{} + (julianday('now') - julianday(n.updated_at)) * 0.005",
                                vl_core::search_cover::kRank);
    ranking.limit = limit;
    auto ranked = TRY(vl_core::search_cover::ranked_ids(conn, ranking));
    if (!ranked) return fts_search_plain(conn, query, limit, filters);
    return vl_core::search_cover::ranked_rows<SearchResult>(
        conn, hit_columns(vl_core::fts_snippet::kFunction), ranked->match, ranked->ids, [](const Statement& row) { return read_fts_row(row); },
        ranked->took);
}

namespace {

// The part of a long body around the first place where one of the terms
// occurs (ASCII letters compared without case): the excerpt is cut from
// there, and only that part is turned into plain text. Lines are kept whole
// where they are short.
std::string_view around_first_term(std::string_view body, const std::vector<std::string>& terms) {
    constexpr std::size_t kBefore = 300, kAfter = 1200, kLineReach = 200;
    if (body.size() <= kBefore + kAfter) return body;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    std::size_t first = body.size();
    for (const auto& term : terms) {
        if (term.empty()) continue;
        auto it = std::search(body.begin(), body.end(), term.begin(), term.end(),
                              [&](char a, char b) { return fold(a) == fold(b); });
        first = std::min(first, static_cast<std::size_t>(it - body.begin()));
    }
    if (first == body.size()) first = 0;
    std::size_t start = first > kBefore ? first - kBefore : 0;
    std::size_t end = std::min(body.size(), first + kAfter);
    if (auto nl = body.rfind('\n', start);
        nl != std::string_view::npos && start - nl <= kLineReach) {
        start = nl + 1;
    }
    if (auto nl = body.find('\n', end); nl != std::string_view::npos && nl - end <= kLineReach) {
        end = nl;
    }
    auto continuation = [&](std::size_t i) {
        return i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80;
    };
    while (continuation(start)) ++start;
    while (continuation(end)) ++end;
    return body.substr(start, end - start);
}

// The highlight terms of a side hit: the query's words, then its segments.
std::vector<std::string> side_terms(std::string_view query) {
    std::vector<std::string> terms = highlight_terms(query, {});
    for (auto& segment : segment_query(query)) {
        if (std::find(terms.begin(), terms.end(), segment) == terms.end()) {
            terms.push_back(std::move(segment));
        }
    }
    return terms;
}

}  // namespace

vl_core::sql::Result<void> side_search(Connection& conn, std::string_view query, std::int64_t limit,
                                       const SearchFilters& filters,
                                       std::vector<SearchResult>& hits) {
    auto plan = vl_core::cjk_index::plan_query(query);
    if (!plan || static_cast<std::int64_t>(hits.size()) >= limit) return {};
    FilterClause clause = filter_clause(filters, 1);
    vl_core::cjk_index::Search search;
    search.condition = std::string(kVisible) + clause.sql;
    search.values = std::move(clause.values);
    search.title_only = filters.searches_title_only();
    for (const auto& hit : hits) search.exclude.push_back(hit.id);
    search.wanted = limit - static_cast<std::int64_t>(hits.size());
    auto ids = TRY(vl_core::cjk_index::find_notes(conn, *plan, search));
    if (ids.empty()) return {};
    Statement stmt = TRY(conn.prepare(
        "SELECT n.id, n.title, COALESCE(n.search_text, n.content), n.updated_at, n.folder_id, "
        "n.note_type FROM notes n WHERE n.id = ?1"));
    std::vector<SearchResult> found;
    for (std::int64_t id : ids) {
        TRY(stmt.reset());
        TRY(stmt.bind(1, id));
        TRY(read_like_rows(stmt, found));
    }
    const std::vector<std::string> terms = side_terms(query);
    for (auto& hit : found) {
        const std::string body = std::move(hit.snippet);
        const std::string_view part = around_first_term(body, terms);
        // A whiteboard's body is its scene's search text, already plain.
        hit.snippet = hit.note_type == "whiteboard"
                          ? make_snippet(part, terms)
                          : make_snippet(vl_core::plain_text::to_plain_text(part, false), terms);
    }
    hits.insert(hits.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
    return {};
}

Result<std::vector<SearchResult>> search_notes(DbHandle& db, std::string_view query,
                                               std::int64_t limit, const SearchFilters& filters) {
    if (filters.selects_nothing()) return std::vector<SearchResult>{};
    if (auto refusal = vl_core::search_query::too_large(query)) {
        return fail(AppError::custom(*refusal));
    }
    // One hold of the lock and one read transaction for both stages, so that
    // every statement of both sees the same notes, even while another
    // process writes to the file.
    auto conn = TRY(lock_conn(db));
    auto snapshot = TRY(vl_core::sql::Savepoint::begin(*conn, "vl_search"));
    // A refused expression or any other failure of the full-text stage only
    // means that the later stages answer.
    auto fts = fts_search(*conn, query, limit, filters);
    std::vector<SearchResult> hits;
    if (fts) hits = std::move(*fts);
    // Words inside runs of Chinese, Japanese or Korean text, which the
    // full-text index cannot see, after its own hits.
    if (auto side = side_search(*conn, query, limit, filters, hits); !side) {
        vl_core::log::warn(kLogTarget, "[db] 中文搜索索引查询失败: {}", side.error().message);
    }
    if (!hits.empty()) {
        TRY(snapshot.commit());
        return hits;
    }
    hits = TRY(fallback_search(*conn, query, limit, filters));
    TRY(snapshot.commit());
    return hits;
}

}  // namespace velmora::database::search
