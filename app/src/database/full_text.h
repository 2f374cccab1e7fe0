// Upkeep of the full-text tables: notes_fts and the side index notes_cjk of
// Chinese, Japanese and Korean words. A note that is re-indexed or
// removed leaves its old entries, tokens and all, in the segment that held
// them: FTS5 only records the removal in a newer segment, and the two meet
// (and vanish) when a merge reaches the oldest level.
#pragma once

#include "database/mod.h"
#include "error.h"

namespace velmora::database::full_text {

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
