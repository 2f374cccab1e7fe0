// search_notes: ranked full-text search, the side index for words inside
// runs of Chinese, Japanese and Korean text, and a substring fallback.
#include <fmt/format.h>

#include "vl_core/cjk_index.h"
#include "vl_core/fts_snippet.h"
#include "vl_core/search_cover.h"
#include "vl_core/search_query.h"
#include "vl_core/text.h"
#include "vl_core/tool_args.h"
#include "vl_core/tool_connection.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace vl_core::tools {

namespace {

// Log entries a search works off before it answers; more wait for the next
// search (until then they are tested directly).
constexpr std::int64_t kChangesPerSearch = 100;

// The columns of the hits, their excerpt made by `excerpt`: FTS5's snippet
// for the single statement, fts_snippet's vl_snippet for the ranked hits.
std::string hit_columns(std::string_view excerpt) {
    return fmt::format(
        "SELECT n.id, n.title, {}(notes_fts, 1, '', '', '...', 32) AS snippet, "
        "n.updated_at, n.folder_id, n.stable_uuid "
        "FROM notes_fts fts JOIN notes n ON fts.rowid = n.id WHERE notes_fts MATCH ?1",
        excerpt);
}

// The ranked query as one statement: every match's row is read to test it.
sql::Result<std::vector<SearchHit>> ranked_search_plain(sql::Connection& conn,
                                                        const std::string& expression,
                                                        std::int64_t limit) {
    auto stmt = TRY(conn.prepare(fmt::format("{} AND {} ORDER BY bm25(notes_fts, 5.0, 1.0) LIMIT ?2",
                                             hit_columns("snippet"), kVisibleNote)));
    TRY(stmt.bind_all(expression, limit));
    return read_hits(stmt, SnippetForm::Ranked);
}

// The same rows in the same order: ranked from the covering index, then the
// columns of the hits alone.
sql::Result<std::vector<SearchHit>> ranked_search(sql::Connection& conn,
                                                  const std::string& expression,
                                                  std::int64_t limit) {
    search_cover::Ranking ranking;
    ranking.match = expression;
    ranking.condition = std::string(kVisibleNote);
    ranking.order = std::string(search_cover::kRank);
    ranking.limit = limit;
    auto ranked = TRY(search_cover::ranked_ids(conn, ranking));
    if (!ranked) return ranked_search_plain(conn, expression, limit);
    return search_cover::ranked_rows<SearchHit>(
        conn, hit_columns(fts_snippet::kFunction), ranked->match, ranked->ids,
        [](const sql::Statement& row) { return read_hit(row, SnippetForm::Ranked); }, ranked->took);
}

// Side-index hits in the excerpt form, after the ranked ones.
sql::Result<void> add_side_hits(sql::Connection& conn, const cjk_index::Query& query,
                                std::int64_t limit, std::vector<SearchHit>& hits) {
    cjk_index::Search search;
    search.condition = std::string(kVisibleNote);
    for (const auto& hit : hits) search.exclude.push_back(hit.id);
    search.wanted = limit - static_cast<std::int64_t>(hits.size());
    auto ids = TRY(cjk_index::find_notes(conn, query, search));
    if (ids.empty()) return {};
    auto stmt = TRY(conn.prepare(fmt::format("{} WHERE n.id = ?1", kHitSelect)));
    for (std::int64_t id : ids) {
        TRY(stmt.reset());
        TRY(stmt.bind_all(id));
        auto row = TRY(read_hits(stmt, SnippetForm::Excerpt));
        hits.insert(hits.end(), row.begin(), row.end());
    }
    return {};
}

// Keeps the side index current where this server may write. It never waits
// for another writer: what it leaves in the log is tested directly.
void apply_index_changes(sql::Connection& conn) {
    if (!cjk_index::has_changes(conn)) return;
    (void)conn.set_busy_timeout(0);
    (void)cjk_index::apply_changes(conn, kChangesPerSearch);
    (void)conn.set_busy_timeout(kBusyTimeoutMs);
}

}  // namespace

ToolResult search_notes(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<SearchNotesArgs>(arguments));
    const std::int64_t limit = effective_limit(args.limit, 20, 100);
    const std::string cleaned = search_query::drop_nul(args.query);
    const std::string_view query = trim_white_space(cleaned);
    if (query.empty()) return "[]";
    if (auto refusal = search_query::too_large(query)) {
        return std::unexpected(Error::invalid_params(*refusal));
    }

    auto guard = TRY(lock_tool_connection(ctx));
    sql::Connection& conn = *guard;
    if (ctx.writable) apply_index_changes(conn);
    // One read transaction: the stages see the same notes even while
    // another program writes.
    auto snapshot = sql::Savepoint::begin(conn, "vl_search");
    if (!snapshot) return std::unexpected(db_error("fts", snapshot.error()));

    const std::string expression = fts_match_expression(query);
    std::vector<SearchHit> hits;
    if (!expression.empty()) {
        auto ranked = ranked_search(conn, expression, limit);
        if (!ranked) return std::unexpected(db_error("fts", ranked.error()));
        hits = std::move(*ranked);
    }
    if (static_cast<std::int64_t>(hits.size()) < limit) {
        if (auto side = cjk_index::plan_query(query)) {
            if (auto added = add_side_hits(conn, *side, limit, hits); !added) {
                return std::unexpected(db_error("fts", added.error()));
            }
        }
    }
    if (hits.empty()) {
        auto found = like_search(conn, query, limit);
        if (!found) return std::unexpected(db_error("like", found.error()));
        hits = std::move(*found);
    }
    (void)snapshot->commit();
    return hits_answer(hits);
}

}  // namespace vl_core::tools
