// Keyword retrieval of notes for the chat, without an embedding index: the
// question is cut into terms that serve Chinese and Latin text alike (CJK
// runs as overlapping character pairs, other runs as whole words), a
// weighted LIKE statement and, when a term is plain ASCII, a full-text
// statement rank the visible notes, and the two rankings are fused by
// reciprocal rank.
//
// A statement carries at most kMaxStatementTerms terms: a long message or
// an attached file gives thousands of pairs, and SQLite refuses to prepare
// a LIKE expression of about a thousand of them ("Expression tree is too
// large"), while each extra term also lengthens the scan that holds the
// connection lock. The excerpt selection (chat_context.h) keeps every term.
//
// The weighted LIKE statement tests every pattern twice per column (once to
// match, once to score), so a note is read up to four times per pattern.
// The search runs an equivalent single-pass form instead: one SQL function
// tests all patterns against a note once (database/search_match.h gives
// LIKE's own answers) and hands the score to the ORDER BY, under the same
// filters, scan and ordering, so the rows and their order are those of the
// LIKE statement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::services::ai {

inline constexpr std::size_t kMaxStatementTerms = 32;

// Words that never become a term, compared by exact equality.
extern const std::array<std::string_view, 77> STOP_WORDS;

struct SearchRow {
    std::int64_t id = 0;
    std::string title;
    std::string text;  // search_text when present, else content

    bool operator==(const SearchRow&) const = default;
};

// The terms of a query in the order they first occur, stop words and
// repeats dropped. Words keep their case and have no minimum length.
std::vector<std::string> extract_search_terms(std::string_view query);

// Adds the terms of a run of CJK characters (one character alone, else its
// overlapping pairs) and empties the run.
void push_cjk_run(std::u32string& run, std::vector<std::string>& terms);

// The LIKE patterns of a query without terms: "%piece%" for each piece
// between characters that are not alphanumeric, longer than one byte, in
// order and with repeats.
std::vector<std::string> like_patterns_from_words(std::string_view query);

// The statements one search runs, for the search itself and for tools that
// time the SQL on its own. Both are empty when their stage does not run.
struct RetrievalStatements {
    std::string like_sql;
    std::vector<std::string> like_patterns;  // ?1 .. ?n; the limit is ?(n+1)
    // The single-pass form of like_sql: ?1 the matcher, ?2 the limit.
    std::string like_single_pass_sql;
    std::string fts_sql;
    std::string fts_match;  // ?1; the limit is ?2
};
RetrievalStatements retrieval_statements(std::string_view query,
                                         const std::optional<std::vector<std::int64_t>>& folders);

// How the LIKE ranking is read: by the weighted LIKE statement itself, or
// by its single-pass form, which gives the same rows in the same order.
// The statement fails on a pattern longer than SQLite allows in a LIKE
// (a long unbroken word in an attached file); the single-pass form has no
// such bound and searches for it.
enum class LikeForm { Statement, SinglePass };

// The LIKE ranking of a search: at most `limit` rows, best first. Empty when
// the statements have no LIKE stage.
Result<std::vector<SearchRow>> like_ranking(database::Connection& conn,
                                            const RetrievalStatements& st, std::uint64_t limit,
                                            LikeForm form);

// At most `limit` visible notes (not deleted, hidden or scratch) that match
// the query, best first, optionally inside the given folders. Both
// statements run under one hold of the connection lock. A LIKE statement
// that cannot be prepared or bound fails the search; a failing full-text
// statement only leaves its ranking empty.
Result<std::vector<SearchRow>> keyword_search_notes(
    database::DbHandle& db, std::string_view query, std::uint64_t limit,
    const std::optional<std::vector<std::int64_t>>& folders);

// The same on a connection whose lock the caller holds.
Result<std::vector<SearchRow>> keyword_search_notes(
    database::Connection& conn, std::string_view query, std::uint64_t limit,
    const std::optional<std::vector<std::int64_t>>& folders);

}  // namespace velmora::services::ai
