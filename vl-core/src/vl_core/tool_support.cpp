/*
 * Shared steps of the tool bodies: taking the connection lock, running a substring search over
 * notes, inserting a note, and shaping rows, objects and errors into answers. A search first asks
 * the search indexes for candidate ids and falls back to the plain statement when they give none
 * to work with; both ways read their rows through the same functions. The SQL helpers take a bare
 * connection and do no locking themselves, so a shared connection has to be locked before they are
 * called.
 */
#include "vl_core/tool_support.h"

#include <algorithm>

#include "vl_core/cjk_index.h"
#include "vl_core/hash.h"
#include "vl_core/shared_connection.h"
#include "vl_core/text.h"
#include "vl_core/tool_args.h"
#include "vl_core/utf8.h"

namespace vl_core {

// Keys keep the order in which they are assigned here. folder_id is written for every hit, whereas
// stable_id is left out when the hit has none.
nlohmann::ordered_json to_json(const SearchHit& hit) {
    nlohmann::ordered_json j;
    j["id"] = hit.id;
    j["title"] = hit.title;
    j["snippet"] = hit.snippet;
    j["updated_at"] = hit.updated_at;
    j["folder_id"] = nullable(hit.folder_id);
    if (hit.stable_id) j["stable_id"] = *hit.stable_id;
    return j;
}

ToolResult hits_answer(const std::vector<SearchHit>& hits) {
    // Starting from an explicit array makes an empty result serialize as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& hit : hits) list.push_back(to_json(hit));
    return to_answer(list);
}

// Reads columns by position, so the select list must keep the order id, title, snippet,
// updated_at, folder_id, stable_id. The statement must already stand on a row. Only the Excerpt
// form has tags stripped from its snippet.
sql::Result<SearchHit> read_hit(const sql::Statement& stmt, SnippetForm form) {
    SearchHit hit;
    hit.id = TRY(stmt.get<std::int64_t>(0));
    hit.title = TRY(stmt.get<std::string>(1));
    hit.snippet = TRY(stmt.get<std::string>(2));
    if (form == SnippetForm::Excerpt) hit.snippet = strip_tags(hit.snippet);
    hit.updated_at = TRY(stmt.get<std::string>(3));
    hit.folder_id = TRY(stmt.get<std::optional<std::int64_t>>(4));
    hit.stable_id = TRY(stmt.get<std::optional<std::string>>(5));
    return hit;
}

// Expects a statement with its parameters bound. An error in any step or column returns at once
// and discards the hits read so far.
sql::Result<std::vector<SearchHit>> read_hits(sql::Statement& stmt, SnippetForm form) {
    std::vector<SearchHit> hits;
    while (TRY(stmt.step())) hits.push_back(TRY(read_hit(stmt, form)));
    return hits;
}

namespace {

// Notes read through the search indexes' candidates at most; with more the
// plain statement is as quick.
constexpr std::size_t kMaxLikeCandidates = 20000;

// The notes that may hold the query, as a JSON array of ids, or none when
// the search indexes cannot narrow the statement. Every run of letters and
// digits of the query has to occur where the query does.
std::optional<std::string> like_candidates(sql::Connection& conn, std::string_view query) {
    std::vector<cjk_index::SubstringGroup> groups;
    std::string run;
    auto flush = [&] {
        if (!run.empty()) groups.push_back({{{run, 1}}, 1});
        run.clear();
    };
    for (char32_t c : utf8::decode(query)) {
        if (is_alphanumeric(c)) {
            utf8::append(run, c);
        } else {
            flush();
        }
    }
    // The last run has no separator after it: for "ab-12" the hyphen pushes "ab", and "12" is
    // pushed only here.
    flush();
    auto ids = cjk_index::candidates(conn, groups, cjk_index::Body::Content, kMaxLikeCandidates);
    // A failed index lookup is treated like one that cannot narrow, so it does not fail the
    // search. An empty id list is different: it becomes "[]" and the statement then finds no
    // notes.
    if (!ids || !*ids) return std::nullopt;
    std::string json = "[";
    for (std::int64_t id : **ids) {
        // A size above 1 means an id already follows the bracket, so ids 3 and 17 give "[3,17]".
        if (json.size() > 1) json += ',';
        json += std::to_string(id);
    }
    json += ']';
    return json;
}

}  // namespace

sql::Result<std::vector<SearchHit>> like_search(sql::Connection& conn,
                                                std::string_view trimmed_query,
                                                std::int64_t limit) {
    const std::string pattern = "%" + std::string(trimmed_query) + "%";
    const std::string condition = std::string(kHitSelect) + " WHERE " + std::string(kVisibleNote) +
                                  " AND (n.title LIKE ?1 OR n.content LIKE ?1)";
    // Only the notes the search indexes leave, in the order the statement
    // below walks its update-time index: newest first, equal times in id
    // order.
    if (auto ids = like_candidates(conn, trimmed_query)) {
        // The LIKE condition still decides, so the candidates may include notes that do not match,
        // but must not miss one that does. Passing the ids as one JSON text needs a single
        // parameter however many there are.
        auto stmt = TRY(conn.prepare(condition + " AND n.id IN (SELECT value FROM json_each(?3)) "
                                                 "ORDER BY n.updated_at DESC, n.id LIMIT ?2"));
        TRY(stmt.bind_all(pattern, limit, *ids));
        return read_hits(stmt, SnippetForm::Excerpt);
    }
    auto stmt = TRY(conn.prepare(condition + " ORDER BY n.updated_at DESC LIMIT ?2"));
    TRY(stmt.bind_all(pattern, limit));
    return read_hits(stmt, SnippetForm::Excerpt);
}

// Fills the normalized title, content hash and a new UUID along with the given values, so callers
// need not supply them. The row id is read only after a successful insert, and before anything
// else can insert on this connection while the caller holds its lock.
sql::Result<std::int64_t> insert_note(sql::Connection& conn, std::string_view title,
                                      std::string_view content,
                                      std::optional<std::int64_t> folder_id) {
    const std::string normalized = normalize_title(title);
    const std::string hash = content_hash(content);
    const std::string uuid = new_uuid_v4();
    TRY(conn.execute(
        "INSERT INTO notes (title, content, folder_id, title_normalized, content_hash, "
        "stable_uuid) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        title, content, folder_id, normalized, hash, uuid));
    return conn.last_insert_rowid();
}

// The returned guard carries the lock, so the caller must keep it alive for as long as it uses the
// connection.
Result<Locked<sql::Connection>::Guard> lock_tool_connection(const ToolContext& ctx) {
    if (!ctx.connection) return std::unexpected(Error::internal("db lock: no connection"));
    auto guard = ctx.connection->lock();
    if (!guard) return std::unexpected(db_lock_error(guard.error()));
    // SQLite reports a null or empty name when the main database has no file behind it, as with an
    // in-memory one; such a connection is refused even though the lock was obtained.
    const char* file = sqlite3_db_filename((**guard).raw(), "main");
    if (file == nullptr || *file == '\0')
        return std::unexpected(Error::internal(std::string(kReleasedConnectionText)));
    return std::move(*guard);
}

Error db_error(std::string_view prefix, const sql::Error& error) {
    return Error::internal(std::string(prefix) + ": " + error.message);
}

ToolResult built_object_answer(
    const std::vector<std::pair<std::string, nlohmann::ordered_json>>& members) {
    // Sorting works on a copy because the members are const. By name, title then id comes out as
    // id then title; the comparison is bytewise, so upper-case ASCII letters precede lower-case
    // ones.
    auto ordered = members;
    if (built_object_order() == BuiltObjectOrder::ByName) {
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // A repeated key keeps its first position but takes the last value; the stable sort preserves
    // which one is last.
    for (auto& [key, value] : ordered) j[key] = value;
    return to_answer(j);
}

}  // namespace vl_core
