// vl_bm25: FTS5's bm25 ranking, computed the same way to the last bit, but
// counting each phrase's hits in a row by walking that phrase's own
// positions. FTS5's bm25 asks for the row's hits of all phrases in position
// order, which it builds per row by merging every phrase's positions, so a
// query of many words found in most notes spends seconds there; and a word
// given twice is counted once here and added as often as it was given.
//
// vl_bm25(table, weight of column 0, weight of column 1, ..., phrases):
// the weights as bm25 takes them (a column without one weighs 1.0), then,
// optionally, the phrases of the query as the score adds them up: for each
// phrase of the query whose bm25 is wanted, the number of the phrase of the
// match (a match without repeats: see without_repeats) that counts its
// hits. Without it every phrase of the match counts once, as in bm25.
#pragma once

#include <string>
#include <string_view>

#include "vl_core/sqlite.h"

namespace vl_core::fts_rank {

inline constexpr std::string_view kFunction = "vl_bm25";

// Registers vl_bm25 and fts_snippet's vl_snippet with the connection's FTS5.
sql::Result<void> register_function(sql::Connection& conn);

// Prepares `sql` (which calls vl_bm25 or vl_snippet), registering the
// functions first when the connection does not have them yet.
sql::Result<sql::Statement> prepare(sql::Connection& conn, const std::string& sql);

// A match expression of words separated by single spaces
// (fts_match_expression's form, also inside "title : (...)", with words
// cjk_index::exact_words quoted) with every
// word given before left out, which matches the same notes; and the phrases
// argument that gives the original expression's scores over it. An
// expression of another form comes back as it is, with no phrases
// argument (NULL: each phrase counted once).
struct Deduplicated {
    std::string match;
    std::string phrases;
};
Deduplicated without_repeats(std::string_view expression);

// The error text of vl_bm25 when the phrases argument does not fit the
// match (a word that is no phrase of its own): the caller ranks with the
// original expression instead.
inline constexpr std::string_view kMismatch = "vl_bm25: the phrases do not fit the match";

}  // namespace vl_core::fts_rank
