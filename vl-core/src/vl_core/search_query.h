// The bounds of a search query, shared by both programs so that a query is
// refused the same way by the app's search and by vl-mcp's search_notes: a
// query is outside input, and the substring stages cost time in proportion
// to its length and its number of terms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vl_core::search_query {

// Far above what anyone types into a search box (about 340 Chinese
// characters, or a pasted English sentence of 32 words). At these bounds a
// query that no note answers, which the substring stage tests against every
// note, costs about five times what a single word costs: seconds at 100,000
// notes, never minutes.
inline constexpr std::size_t kMaxBytes = 1024;
inline constexpr std::size_t kMaxTerms = 32;

// The query without its NUL characters: SQLite would end the text there and
// search for the part before it only.
std::string drop_nul(std::string_view query);

// The terms of a query as the searches count them: maximal runs of letters
// and digits, where a run of Han, kana or Hangul and a run of other letters
// next to it count as two.
std::size_t term_count(std::string_view query);

// The refusal of a query over either bound (bytes counted after dropping NUL
// characters), or nothing when it is within both.
std::optional<std::string> too_large(std::string_view query);

}  // namespace vl_core::search_query
