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

// The rows of a few hits in a full-text table of their own (in the
// connection's temporary schema), with the columns and tokenizer of
// notes_fts: a match over it gives each row the phrases, hits and excerpt
// that the same match gives it in notes_fts, since an excerpt is made from
// the row's own text and hits alone, and one pass over a table of a few
// rows costs less than looking each row up in every segment of the whole
// index. The rows are put in a savepoint and taken out again by clear().
class HitRows {
  public:
    // None when notes_fts is not a table of the notes' text of a form this
    // knows (its text stored elsewhere, plain columns, known options).
    static sql::Result<std::optional<HitRows>> open(sql::Connection& conn);
    HitRows(HitRows&&) noexcept = default;
    ~HitRows();

    // `select` (a statement over notes_fts) over the table of the hits.
    static std::string over(const std::string& select);
    // Puts in the rows of `ids` from `from` on, until their text reaches
    // `budget` bytes (one row at least); the end of the rows put in. An id
    // without a row is passed over.
    sql::Result<std::size_t> fill(const std::vector<std::int64_t>& ids, std::size_t from,
                                  std::size_t budget);
    // Takes every row out again; statements over the table must be reset.
    void clear();

  private:
    HitRows(sql::Connection& conn, sql::Statement read, sql::Statement put, int columns)
        : conn_(&conn), read_(std::move(read)), put_(std::move(put)), columns_(columns) {}
    sql::Connection* conn_;
    sql::Statement read_;  // the text of one note
    sql::Statement put_;   // into the table of the hits
    int columns_;
    std::optional<sql::Savepoint> filled_;
};

// How much text the table of the hits holds at once.
inline constexpr std::size_t kHitRowBytes = 4U << 20;
// A row read from the index that takes longer than this on average leaves
// the rest to the table of the hits, whose cost per row (its text read and
// split into words once more) is about 0.2 ms for a note of a few pages.
inline constexpr std::chrono::microseconds kHitRowPace{500};

// Reads the rows of the ranked ids with `select`, a statement over notes_fts
// `fts` matching ?1 whose first column is the id, followed by " AND " and a
// condition on the row id this function adds; `read` makes one row. Rows
// come in the order of `ids`, and the select must name the full-text table
// notes_fts. Each row on its own costs one seek per match term in every
// segment of the index (read with its row_matches form), and a prefix term
// that stands for many words (a Chinese clause prefix, a word of four
// letters or more) is expanded again for every row. Once a row takes longer
// than kHitRowPace on average, the rest are read from HitRows where it can
// be opened; a row it does not give (an index that no longer fits the
// note's text) is read from notes_fts after all. Once the rows left would
// take longer one by one, at the pace of those read so far, than `pass`,
// what one pass over the whole match costs, the rest are read in one pass
// over the match instead. The ranking walked the same match: the time it
// took is a fair measure of a pass.
template <class Row, class Read>
sql::Result<std::vector<Row>> ranked_rows(sql::Connection& conn, const std::string& select,
                                          const std::string& match,
                                          const std::vector<std::int64_t>& ids, Read read,
                                          std::chrono::microseconds pass,
                                          std::chrono::microseconds hit_pace = kHitRowPace);

}  // namespace vl_core::search_cover

#include "vl_core/search_cover_rows.h"
