// The side index that lets both programs find a Chinese, Japanese or Korean
// word anywhere in a note. notes_fts keeps a run of Han characters as one
// token, so a word is found there only where a run starts with it. The side
// index holds, for every run of such characters, its overlapping character
// pairs and a one-character token for its last character: a word of two
// characters is one token, a longer one a phrase of pairs, and a single
// character a prefix term.
//
// The text of the side index is made by our code, not by a trigger, so that
// any program may keep writing notes with plain SQLite. Triggers of plain
// SQL write every change of a note to a log (with the note's old title and
// body from its first change since the log was last worked off, which are
// what the index holds for it), and our code works the log off. A search
// tests the notes still in the log, and those a new index has not reached
// yet, directly by substring, so that every answer is right at once, and it
// tests every note that way where the side objects are missing.
//
// The same pass keeps what the substring searches need to test only the
// notes that may hold a text instead of every note: the words of notes_fts
// that are not made of dense characters alone (a text of other letters is
// found in the notes holding a word that contains it), and the notes whose
// text is not valid UTF-8 (which no index can vouch for).
//
// Objects: the contentless FTS5 table notes_cjk (ascii tokenizer over the
// derived text), the log notes_cjk_log, the state row notes_cjk_state (the
// version of the derivation and how far a new index has been filled), the
// word list notes_cjk_terms, the damaged notes notes_cjk_odd, the index
// notes_cjk_own_text of the notes with a search text of their own
// (whiteboards), and the three log triggers notes_cjk_log_insert/_update/
// _delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vl_core/sqlite.h"

namespace vl_core::cjk_index {

// Raised whenever index_text or what the index keeps beside it changes: a
// file indexed by another derivation is rebuilt.
inline constexpr std::int64_t kVersion = 2;

// Han (with its extensions and compatibility forms), kana and Hangul, and
// Bopomofo: the scripts written without spaces between words. Only letters
// and digits among them count; their punctuation separates words.
bool is_dense(char32_t c);

// The derived text of a title or body: for every run of letters and digits
// that holds a dense character, the pairs of each dense stretch and its last
// character, and the other letters of the run as they are, separated by
// spaces. Empty when the text has no dense character.
std::string index_text(std::string_view text);

// What the side stage searches for. Each run of letters and digits of the
// query is a segment; every segment must occur in the title or the body.
struct Query {
    // The match expression over notes_cjk (all columns).
    std::string match;
    // LIKE patterns ("%segment%") of the segments the index cannot decide
    // alone (those with other letters); the others the index answers exactly.
    std::vector<std::string> checks;
    // LIKE patterns of every segment, for the notes tested directly.
    std::vector<std::string> segments;
};

// None when the query holds no dense character: then the side stage has
// nothing to add to the full-text stage.
std::optional<Query> plan_query(std::string_view query);

// ---- the objects -----------------------------------------------------------

// How far the side index can be trusted on this connection's file.
struct State {
    bool present = false;  // all objects there, at kVersion
    // Notes with a higher id have not been indexed yet (INT64_MAX: all).
    std::int64_t filled_upto = 0;
};

// Never fails: anything missing, unreadable or of another version reads as
// not present.
State read_state(sql::Connection& conn);

// Creates the objects where they are missing, and throws away and starts
// again an index of another version or one whose objects are incomplete.
// True when the index still has notes to fill.
sql::Result<bool> ensure_objects(sql::Connection& conn);

// True for the name of a table or trigger of the side index (the FTS5
// table's shadow tables included).
bool is_side_object(std::string_view name);

struct FillProgress {
    std::int64_t indexed = 0;  // notes indexed by this step
    bool finished = false;     // every note is covered now
};

// Indexes the next `batch` notes in id order, in one write transaction.
sql::Result<FillProgress> fill_step(sql::Connection& conn, std::int64_t batch);

// Works off up to `max_rows` entries of the log in one write transaction
// (nested in the caller's transaction when one is open): the old tokens of
// each logged note leave the index, its current ones come in. Afterwards no
// full-text table holds tokens of the old text of those notes, except in
// the pages SQLite keeps until it merges them. Nothing to do (0) where the
// side objects are missing. Returns the number of entries worked off.
sql::Result<std::int64_t> apply_changes(sql::Connection& conn, std::int64_t max_rows = INT64_MAX);

// Merges every segment of notes_cjk into one, which drops the tokens of
// every entry removed before, as a merge of notes_fts does for that table,
// and makes the word list again from the notes as they are now, so that it
// holds no word of a text that is gone. The work grows with the whole side
// index and every note's text. Nothing to do where the side
// objects are missing; runs inside the caller's transaction when one is open.
sql::Result<void> merge_segments(sql::Connection& conn);

// True when the log holds entries; false also when the objects are missing.
bool has_changes(sql::Connection& conn);

// ---- the side stage ----------------------------------------------------------

struct Search {
    // The notes that may be found and the caller's filters, over the notes
    // table under the alias `n`; its parameters are ?1, ?2, ...
    std::string condition;
    std::vector<std::string> values;
    bool title_only = false;
    // The notes the caller has already found, and how many more it wants.
    std::vector<std::int64_t> exclude;
    std::int64_t wanted = 0;
};

// The ids of the notes whose title or body holds every segment, not among
// `exclude`, at most `wanted`: notes whose title holds the query first, then
// the others, each newest note (highest id) first. All in one read
// transaction so that the index, the log and the notes agree.
sql::Result<std::vector<std::int64_t>> find_notes(sql::Connection& conn, const Query& query,
                                                  const Search& search);

// ---- exact words of a full-text match -----------------------------------------

// The match expression (fts_match_expression's form, also inside
// "title : (...)") with each prefix word that the word list shows to stand
// for one word of notes_fts alone written as that word, quoted ("note*" as
// "\"note\""): the same rows, hits and positions, so the same scores and
// excerpts, but FTS5 reads the word's entries where it needs them instead of
// gathering every word of the prefix first, as it does for a prefix longer
// than those of its prefix indexes. The expression as it is where the list
// cannot vouch for every word of notes_fts (side objects missing, notes not
// indexed yet or changed since) or for words of dense characters alone. In
// the caller's read transaction.
std::string exact_words(sql::Connection& conn, std::string_view expression);

// The words of a match expression of exact_words' form (separated by single
// spaces, also inside "title : (...)") and the text around them.
struct MatchWords {
    std::string_view head, tail;
    std::vector<std::string_view> words;
};
MatchWords match_words(std::string_view expression);

// For each word of the match expression (exact_words' form), in order, the
// words of notes_fts it stands for as the word list shows them, in the
// list's order, when it is a prefix word that stands for `most` words or
// fewer; none for any other word and wherever exact_words keeps the
// expression as it is. exact_words is its form for one word.
std::vector<std::vector<std::string>> prefix_words(sql::Connection& conn,
                                                   std::string_view expression, std::size_t most);

// ---- candidates of the substring searches ------------------------------------

// A text a substring search looks for in a note's title and body, as LIKE
// '%text%' finds it (ASCII letters without case, every other character
// exactly, "_" and "%" as LIKE reads them), and the weight it adds.
struct Substring {
    std::string text;
    int weight = 1;
};

// Satisfied by a note whose title or body holds texts whose weights add up
// to the threshold.
struct SubstringGroup {
    std::vector<Substring> items;
    int threshold = 1;
};

// Which text of a note the search tests beside its title.
enum class Body {
    Searchable,  // COALESCE(search_text, content), as the index holds it
    Content,     // content: a note with a search text of its own is tested as it is
};

// The notes that may satisfy every group, in id order: those the indexes say
// do, for the groups they decide (texts of dense characters through the side
// index, others through the words of notes_fts), and every note they cannot
// vouch for (changed since the side index saw it, not indexed yet, damaged,
// or with a body the index does not hold). None when the indexes cannot
// narrow the search (missing objects, no group they decide) or more than
// `max_notes` notes are left: then every note has to be tested. In the
// caller's read transaction when one is open.
sql::Result<std::optional<std::vector<std::int64_t>>> candidates(
    sql::Connection& conn, const std::vector<SubstringGroup>& groups, Body body,
    std::size_t max_notes);

}  // namespace vl_core::cjk_index
