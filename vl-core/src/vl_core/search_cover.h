// The ranking stage of a full-text search answered without reading the
// notes' rows. A full-text match only knows row ids; to test a note's flags
// and read its update time, SQLite reads the note's row, whose flags lie
// past its multi-kilobyte content in overflow pages. An index holding the id
// with those columns (and the filter columns of the app's search) answers
// the same test from a few index pages, so a word found in nearly every
// note ranks in a fraction of the time. The rows of the final hits, their
// titles and excerpts, are read afterwards for those hits alone.
//
// The app creates the index on open, like its other query indexes; a file
// without it is searched with the plain statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_core/sqlite.h"

namespace vl_core::search_cover {

inline constexpr std::string_view kIndexName = "idx_notes_search_cover";
inline constexpr const char* kCreateSql =
    "CREATE INDEX IF NOT EXISTS idx_notes_search_cover ON notes(id, is_deleted, is_hidden, "
    "is_scratch, is_encrypted, updated_at, folder_id, note_type, created_at)";

struct Ranking {
    std::string match;                // bound as ?1
    std::string condition;            // over notes `n` (covered columns and note_tags only)
    std::vector<std::string> values;  // bound from ?3 on
    // Over the rank of the match and covered columns; the rank is written
    // kRank, which stands for bm25 with the weights 5 and 1 (its ":phrases"
    // is bound after the values).
    std::string order;
    std::int64_t limit = 0;  // bound as ?2
};

// bm25(notes_fts, 5.0, 1.0) as the ranking computes it: vl_core::fts_rank's
// vl_bm25, the same scores in less time, told which words of the match
// repeat.
inline constexpr std::string_view kRank = "vl_bm25(notes_fts, 5.0, 1.0, :phrases)";

// The ids of the best `limit` matches in ranking order, and how long the
// ranking took; none when the statement cannot be prepared this way (no
// covering index): the caller then runs its plain statement, which reports
// any other problem itself.
// The match it ranked is the caller's with the exact words of
// cjk_index::exact_words: the same rows, which ranked_rows reads with it.
struct Ranked {
    std::vector<std::int64_t> ids;
    std::chrono::microseconds took{0};
    std::string match;
};
sql::Result<std::optional<Ranked>> ranked_ids(sql::Connection& conn, const Ranking& ranking);

// The match to read each of the ranked ids' rows with by itself (those
// rows all match `match`, exact_words' form): `match` with each prefix word
// that the word list shows to stand for a few words written, for a row that
// holds the first of them alone (in the columns the match searches), as
// that word: the same phrases with the same hits in that row, so the same
// excerpt, without gathering every word of the prefix for each row. The
// rows that hold the other words are read from those words' own entries
// (every row holds one of the words, so a row without the others holds the
// first). `match` for every row where that cannot be done.
sql::Result<std::vector<std::string>> row_matches(sql::Connection& conn, const std::string& match,
                                                  const std::vector<std::int64_t>& ids);

// Reads the rows of the ranked ids with `select`, a statement over notes_fts
// `fts` matching ?1 whose first column is the id, followed by " AND " and a
// condition on the row id this function adds; `read` makes one row. Rows
// come in the order of `ids`. Each row on its own costs one seek per match
// term (read with its row_matches form), but a prefix term that stands for
// many words (a Chinese clause prefix, a word of four letters or more) is
// expanded again for every row: once the rows left would take longer one by one, at the pace of those
// read so far, than `pass`, what one pass over the whole match costs, the
// rest are read in one pass over the match instead. The ranking walked the
// same match: the time it took is a fair measure of a pass.
template <class Row, class Read>
sql::Result<std::vector<Row>> ranked_rows(sql::Connection& conn, const std::string& select,
                                          const std::string& match,
                                          const std::vector<std::int64_t>& ids, Read read,
                                          std::chrono::microseconds pass);

}  // namespace vl_core::search_cover

#include "vl_core/search_cover_rows.h"
