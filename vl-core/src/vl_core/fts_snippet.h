// vl_snippet: FTS5's snippet(), the same excerpt to the last byte, found in
// time that grows with the row's hits rather than with their square.
// snippet() scores a window at every hit of the row by walking all of the
// row's hits again, and looks up each hit's sentence from the first one, so
// a query of many frequent words (a word given twice gives its hits twice)
// spends milliseconds on each row. Here each window is scored by sliding
// over the hits in position order, with the same scores and the same ties.
//
// vl_snippet(table, column, open, close, ellipsis, tokens): the arguments
// of snippet().
#pragma once

#include <sqlite3.h>

#include <string_view>

namespace vl_core::fts_snippet {

inline constexpr std::string_view kFunction = "vl_snippet";

// Registers vl_snippet with an FTS5 (fts_rank::register_function does so
// along with vl_bm25); an SQLite result code.
int register_with(fts5_api* api);

}  // namespace vl_core::fts_snippet
