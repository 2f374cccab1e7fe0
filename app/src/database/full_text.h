// Upkeep of the full-text tables: notes_fts and the side index notes_cjk of
// Chinese, Japanese and Korean words. A note that is re-indexed or
// removed leaves its old entries, tokens and all, in the segment that held
// them: FTS5 only records the removal in a newer segment, and the two meet
// (and vanish) when a merge reaches the oldest level.
#pragma once

#include <cstdint>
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

// A file with at most this many notes whose notes_fts is still the schema
// steps' table gets kCreateSql's table on open, in one write transaction
// (about a third of a second per thousand notes). A larger one keeps its
// table until the new one, built beside it by prefix_build_step, is whole.
inline constexpr std::int64_t kRebuildOnOpenMost = 500;

// On open: rebuilds notes_fts in kCreateSql's form where the file has it in
// the form of the schema steps and holds no more than kRebuildOnOpenMost
// notes, in one write transaction. Returns whether it rebuilt. A larger file
// is left to prefix_build_step; a table of any other form is left as it is.
Result<bool> ensure_prefix_indexes(Connection& conn);

// ---- the new table of a large file, built beside the one in use ------------
//
// notes_fts_next, in kCreateSql's form, is filled in id order a slice of
// notes at a time while notes_fts answers every search as before. Triggers
// of its own keep the notes it holds already in step with every write,
// whichever program makes it; a note past the filled part waits for its
// slice. The state row notes_fts_next_state says how far it is filled, so a
// kill between two slices loses nothing and the next start goes on from
// there. Once it holds every note, it takes notes_fts's place in one
// transaction of ordinary statements and leaves the definition, the shadow
// tables and the triggers as a new file has them, but for the quoting of
// the names that the renames write into the tables' statements and the
// merge setting stored at its default value (which the table reads as if
// none were stored); the old table is cleared afterwards in slices.

// Where the build stands on this connection's file.
struct PrefixBuild {
    bool needed = false;      // notes_fts is still the steps' table
    bool leftovers = false;   // it is not, yet a build left objects behind
    bool retiring = false;    // the table a swap put aside is not cleared yet
    bool started = false;     // a build was under way before
    std::int64_t notes = 0;   // notes in the file (when needed)
    std::int64_t filled = 0;  // of them in the new table
    bool due() const { return needed || leftovers || retiring; }
};

Result<PrefixBuild> prefix_build_state(Connection& conn);

// What one step of the build did.
enum class PrefixStepKind {
    Fill,   // notes added to the new table (or its objects made again)
    Merge,  // one short merge of the new table's segments
    Swap,   // the new table put in notes_fts's place
    Clear,  // a slice of the old table cleared, or the rest of it dropped
    Done,   // nothing left to do (a build's leftovers removed)
};

struct PrefixBuildStep {
    PrefixStepKind kind = PrefixStepKind::Fill;
    std::int64_t indexed = 0;  // notes added to the new table by this step
    // The build starts again from the first note: a build before left
    // incomplete objects, or its table missed notes when it was whole.
    bool restarted = false;
    bool swapped = false;   // the new table took notes_fts's place in this step
    bool finished = false;  // nothing is left to do
};

// One write transaction: the new table's objects made where they are
// missing (or made again where they are incomplete), then the next `batch`
// notes after the filled part added; when none is left, one short merge of
// its segments as long as FTS5 finds one to do, and then the new table
// takes notes_fts's place; the old one, put aside, is cleared a slice of
// its pages per step after that, and dropped once empty (dropped at once
// where the connection refuses ordinary writes to the shadow tables). Where notes_fts
// already has another form than the steps' table, a build's leftovers are
// removed and the step is finished.
Result<PrefixBuildStep> prefix_build_step(Connection& conn, std::int64_t batch);

// True for the name of a table or trigger of the build (the new table's
// and the old table's shadow tables included).
bool is_prefix_build_object(std::string_view name);

// ---- merges ----------------------------------------------------------------

// Merges every segment of notes_fts into one, which drops every removed
// entry and every token that no indexed row still has, and does the same
// for the new table of a build under way, which holds the same notes; the
// old table a swap put aside is dropped at once. The work grows with the
// whole index, not with one note; it runs inside the caller's transaction
// when there is one.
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
