// search_notes: ranked full-text search with a substring fallback.
#include "vl_core/text.h"
#include "vl_core/tool_args.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace vl_core::tools {

namespace {

sql::Result<std::vector<SearchHit>> ranked_search(sql::Connection& conn,
                                                  const std::string& expression,
                                                  std::int64_t limit) {
    auto stmt = TRY(
        conn.prepare("SELECT n.id, n.title, snippet(notes_fts, 1, '', '', '...', 32) AS snippet, "
                     "n.updated_at, n.folder_id, n.stable_uuid "
                     "FROM notes_fts fts JOIN notes n ON fts.rowid = n.id "
                     "WHERE notes_fts MATCH ?1 AND " +
                     std::string(kVisibleNote) + " ORDER BY bm25(notes_fts, 5.0, 1.0) LIMIT ?2"));
    TRY(stmt.bind_all(expression, limit));
    return read_hits(stmt, SnippetForm::Ranked);
}

}  // namespace

ToolResult search_notes(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<SearchNotesArgs>(arguments));
    const std::int64_t limit = effective_limit(args.limit, 20, 100);
    const std::string_view query = trim_white_space(args.query);
    if (query.empty()) return "[]";

    auto guard = TRY(lock_tool_connection(ctx));
    sql::Connection& conn = *guard;
    const std::string expression = fts_match_expression(query);
    std::vector<SearchHit> hits;
    if (!expression.empty()) {
        auto ranked = ranked_search(conn, expression, limit);
        if (!ranked) return std::unexpected(db_error("fts", ranked.error()));
        hits = std::move(*ranked);
    }
    if (hits.empty()) {
        auto found = like_search(conn, query, limit);
        if (!found) return std::unexpected(db_error("like", found.error()));
        hits = std::move(*found);
    }
    return hits_answer(hits);
}

}  // namespace vl_core::tools
