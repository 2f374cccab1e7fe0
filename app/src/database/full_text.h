// Upkeep of the full-text tables: notes_fts and the side index notes_cjk of
// Chinese, Japanese and Korean words. A note that is re-indexed or
// removed leaves its old entries, tokens and all, in the segment that held
// them: FTS5 only records the removal in a newer segment, and the two meet
// (and vanish) when a merge reaches the oldest level.
#pragma once

#include <string_view>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::full_text {

// notes_fts as the program keeps it: the numbered schema steps' table with
// prefix indexes of two and three characters. A search word is a prefix term
// ("word*"), and a Chinese word of two or three characters starts hundreds
// of thousands of the index's words (unicode61 keeps a run of Han
// characters, a whole clause, as one word), which a search would otherwise
// gather one by one. The prefix indexes hold the same entries as those
// words, so every answer, ranking and excerpt stays the same.
inline constexpr std::string_view kCreateSql =
    "CREATE VIRTUAL TABLE notes_fts USING fts5(title, fts_body, content='notes', "
    "content_rowid='id', tokenize='unicode61', prefix='2 3')";

// Rebuilds notes_fts in kCreateSql's form where the file has it in the form
// of the schema steps (once per file; the work grows with the notes, about
// a third of a second per thousand), in one write transaction. Returns
// whether it rebuilt. A table of any other form is left as it is.
Result<bool> ensure_prefix_indexes(Connection& conn);

// Merges every segment of notes_fts into one, which drops every removed
// entry and every token that no indexed row still has. The work grows with
// the whole index, not with one note; it runs inside the caller's
// transaction when there is one.
Result<void> merge_all_segments(Connection& conn);

// Brings the side index up to date with the notes' current text: its change
// log worked off, which also empties the log of the old texts it kept.
// Inside the caller's transaction when there is one.
Result<void> work_off_side_log(Connection& conn);

// Merges every segment of the side index into one, so that it holds no
// token of an entry removed before (a log worked off by work_off_side_log
// removes a changed note's old entry). Inside the caller's transaction when
// there is one.
Result<void> merge_side_index(Connection& conn);

}  // namespace velmora::database::full_text
