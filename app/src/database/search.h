// Note search: the filters the UI may add to a search, the hit record, and
// the two stages that answer a query on the one locked connection. The
// full-text stage asks notes_fts (bm25 with the title weighted five times,
// a small penalty per day since the last update, excerpts cut by the index);
// whenever it fails or finds nothing, the fallback stage cuts the query into
// CJK and word segments and scans titles and bodies for them.
//
// Excerpts reach the UI as HTML: everything in them is escaped except the
// <mark></mark> pairs this module inserts around matched text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"
#include "vl_core/sqlite.h"

namespace velmora::database::search {

inline constexpr const char* kLogTarget = "velmora_lib::database::search";

inline constexpr std::int64_t kDefaultLimit = 50;
inline constexpr std::int64_t kMaxLimit = 200;

// ---- filters and hits ------------------------------------------------------

// Every field optional; unset fields add no condition. An empty list in
// folder_ids, tag_ids or note_types selects nothing at all.
struct SearchFilters {
    std::optional<std::vector<std::int64_t>> folder_ids;  // the folders themselves, not below
    std::optional<std::vector<std::int64_t>> tag_ids;     // the note carries all of them
    std::optional<std::string> updated_after;             // compared as text, inclusive
    std::optional<std::string> updated_before;
    std::optional<std::vector<std::string>> note_types;
    std::optional<std::string> created_after;
    std::optional<std::string> created_before;
    std::optional<bool> title_only;  // only true counts

    bool searches_title_only() const { return title_only.value_or(false); }
    // True when a list filter is present but empty: the search answers
    // nothing without touching the database.
    bool selects_nothing() const;
};

// Reads the filters from the UI's object (camelCase keys, null = unset,
// unknown keys ignored). The failure is the decoder's reason, which names
// "struct SearchFilters".
std::expected<SearchFilters, std::string> filters_from_json(const nlohmann::json& value);

struct SearchResult {
    std::int64_t id = 0;
    std::string title;    // as stored; plain text, not HTML
    std::string snippet;  // HTML: escaped text with <mark></mark> around matches
    std::string updated_at;
    std::optional<std::int64_t> folder_id;
    std::string note_type;

    bool operator==(const SearchResult&) const = default;
};

nlohmann::ordered_json to_json(const SearchResult& hit);

// The filters as SQL over the notes table under the alias `n`: a sequence of
// " AND ..." fragments (empty without filters) and the texts to bind, in
// order, as ?first_param, ?first_param + 1, ... Folder and tag ids are
// written into the text as integers; dates and note types are bound.
struct FilterClause {
    std::string sql;
    std::vector<std::string> values;
};
FilterClause filter_clause(const SearchFilters& filters, int first_param);

// ---- the engine ------------------------------------------------------------

// The whole search for a query already trimmed (and without NUL
// characters), with a limit of at most kMaxLimit: the empty-list rule, the
// bounds of vl_core::search_query (a Custom error above them), then under one
// hold of the connection lock the full-text stage, the side stage after its
// hits, and the fallback stage when both found nothing.
Result<std::vector<SearchResult>> search_notes(DbHandle& db, std::string_view query,
                                               std::int64_t limit, const SearchFilters& filters);

// The full-text match expression: the query's white-space separated words
// without the characters " ( ) * : ^ { }, each made a prefix term ("word*"),
// joined by spaces (all must occur). Empty when no word is left.
std::string fts_expression(std::string_view query);

// The full-text stage alone on a held connection; an error of any kind means
// the later stages must answer instead. It ranks from the covering index
// (vl_core::search_cover, with bm25's scores from vl_core::fts_rank) and
// reads the hits' rows afterwards; without that index it runs
// fts_search_plain.
vl_core::sql::Result<std::vector<SearchResult>> fts_search(Connection& conn, std::string_view query,
                                                           std::int64_t limit,
                                                           const SearchFilters& filters);

// The full-text stage as the single statement of fts_statement: the same
// rows in the same order, at the cost of reading every match's row.
vl_core::sql::Result<std::vector<SearchResult>> fts_search_plain(Connection& conn,
                                                                 std::string_view query,
                                                                 std::int64_t limit,
                                                                 const SearchFilters& filters);

// The side stage: notes whose title or body holds the query's words inside
// runs of Chinese, Japanese or Korean text (vl_core::cjk_index), after the
// hits already found and not among them, until `limit`; excerpts made like
// the fallback stage's, from the part of the body around the word. Nothing
// for a query without such characters.
vl_core::sql::Result<void> side_search(Connection& conn, std::string_view query, std::int64_t limit,
                                       const SearchFilters& filters,
                                       std::vector<SearchResult>& hits);

// One row of the full-text statement (id, title, snippet, updated_at,
// folder_id, note_type), its excerpt cleaned to plain text with its
// highlights kept (whiteboards: kept as indexed) and escaped as HTML.
vl_core::sql::Result<SearchResult> read_fts_row(const vl_core::sql::Statement& stmt);

// The full-text statement as the stage runs it, for tools that time the SQL
// on its own: ?1 the match expression, ?2 the limit, the filter values from ?3.
struct FtsStatement {
    std::string sql;
    std::string match;  // empty: the stage is skipped
    FilterClause filters;
};
FtsStatement fts_statement(std::string_view query, const SearchFilters& filters);

// ---- the fallback stage ----------------------------------------------------

// Kana, CJK Extension A, CJK Unified Ideographs, CJK Compatibility Ideographs.
bool is_cjk(char32_t c);

// The maximal runs of CJK characters and of word characters (other
// alphanumerics and "_") in order; everything else only separates them.
std::vector<std::string> segment_query(std::string_view query);

// The two-character words that never become n-gram items.
extern const std::array<std::string_view, 41> STOP_BIGRAMS;

struct MatchItem {
    std::string text;
    int weight = 0;

    bool operator==(const MatchItem&) const = default;
};

// Satisfied by a note when the weights of the items it contains (title or
// body) add up to at least the threshold.
struct MatchGroup {
    std::vector<MatchItem> items;
    int threshold = 0;

    bool operator==(const MatchGroup&) const = default;
};

inline constexpr std::size_t kMaxGroupItems = 16;

// One group per segment: the segment alone (weight 5, threshold 5), or for a
// CJK segment of three or more characters the segment, its trigrams (2) and
// its bigrams (1) without stop words and repeats, at most kMaxGroupItems
// items, threshold 2.
std::vector<MatchGroup> match_groups(const std::vector<std::string>& segments);

// The distinct windows of n consecutive characters in order of first
// position; none when the text is shorter than n.
std::vector<std::string> char_ngrams(std::u32string_view chars, std::size_t n);

// The excerpt of a body for the fallback stage: tags dropped, a window of
// 140 characters starting 10 before the first term found, "..." where text
// was cut, every occurrence of every term marked once. HTML, escaped.
std::string make_snippet(std::string_view body, const std::vector<std::string>& terms);

// One row of a fallback statement (id, title, body, updated_at, folder_id,
// note_type); the snippet field holds the body until the excerpt is made.
vl_core::sql::Result<SearchResult> read_like_row(const vl_core::sql::Statement& stmt);

// The fallback stage on a held connection, for a trimmed query and a limit
// of at most kMaxLimit. It gives the rows of the LIKE scan below, found by a
// single-pass matcher over the notes the search indexes leave
// (vl_core::cjk_index::candidates) where they narrow the search, else by an
// index walk in update order that stops once the limit is reached.
vl_core::sql::Result<std::vector<SearchResult>> fallback_search(Connection& conn,
                                                                std::string_view query,
                                                                std::int64_t limit,
                                                                const SearchFilters& filters);

// The same stage as one statement with a LIKE test per match item, scanning
// and sorting every visible note. fallback_search answers the same rows
// (notes updated in the same second may come in another order); it also
// falls back to this form when a pattern is too long for LIKE, so that the
// error is the same.
vl_core::sql::Result<std::vector<SearchResult>> fallback_search_like_scan(
    Connection& conn, std::string_view query, std::int64_t limit, const SearchFilters& filters);

// The LIKE-scan statement with its values in binding order (patterns, the
// limit, the filter values); empty sql when the query has no segment.
struct LikeScanStatement {
    std::string sql;
    std::vector<std::string> patterns;
    FilterClause filters;
};
LikeScanStatement like_scan_statement(std::string_view query, const SearchFilters& filters);

// The highlight terms of a query: its white-space separated words, then
// every match item not already among them.
std::vector<std::string> highlight_terms(std::string_view query,
                                         const std::vector<MatchGroup>& groups);

}  // namespace velmora::database::search
