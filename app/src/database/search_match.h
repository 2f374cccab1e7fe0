// Substring tests that answer exactly what SQLite's built-in LIKE answers for
// `text LIKE '%' || item || '%'`, where the item holds no "%": ASCII letters
// compare without case, every other character exactly, "_" matches any one
// character, and the text ends at its first NUL. Characters are counted the
// way SQLite reads UTF-8, so even damaged text gives LIKE's answer.
//
// The fallback search uses them to test all match items of a note in one
// pass over its text instead of one LIKE scan per item.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::database::search {

class LikeNeedle {
  public:
    explicit LikeNeedle(std::string_view item);

    std::string_view folded() const { return folded_; }

  private:
    friend class LikeHaystack;
    std::string folded_;  // ASCII letters lower-cased
    std::vector<std::uint32_t> chars_;
    std::vector<bool> any_;  // "_" positions
    bool wildcard_ = false;
    bool ascii_ = true;
    bool ends_multibyte_ = false;
    bool has_letter_ = false;  // an ASCII letter, which the text must be folded for
};

class LikeHaystack {
  public:
    // Keeps a view of `text`, which must outlive the haystack.
    explicit LikeHaystack(std::string_view text);

    bool contains(const LikeNeedle& needle) const;

  private:
    bool contains_decoded(const LikeNeedle& needle) const;

    std::string_view raw_;
    mutable std::optional<bool> valid_;
    mutable std::optional<std::vector<std::uint32_t>> decoded_;
};

// An operand of LIKE as SQLite reads it (its text form); none where LIKE
// cannot match at all: NULL, or a blob on a build whose LIKE never matches
// blobs. Wrap it in a LikeHaystack.
std::optional<std::string_view> like_operand(sqlite3_value* v);

// One-off form of the test above.
bool like_contains(std::string_view text, std::string_view item);

struct SearchFilters;
struct MatchGroup;
struct FallbackMatcher;

// How a fallback statement reads the notes: in update order through an
// index, stopping at its LIMIT (a walk); title hits only, looked up by the
// ids the title index gives; in storage order; or only those the search
// indexes leave (vl_core::cjk_index::candidates), in storage order as the
// scan reads them. The last three sort.
enum class FallbackOrder { Walk, Lookup, Scan, Candidates };

// At most this many notes are read through the indexes' candidates; with
// more the scan is as quick.
inline constexpr std::size_t kMaxFallbackCandidates = 20000;

// Notes a walk may visit per row it has to find before a sorting form takes
// over: for title hits, and for the other notes.
inline constexpr std::int64_t kTitleWalkVisitsPerRow = 20;
inline constexpr std::int64_t kWalkVisitsPerRow = 100;

// The statements of the single-pass fallback stage for one query: the notes
// whose title holds a whole segment, then the others, each newest first
// with its own LIMIT. They call vl_fallback_match(title, body, ?1), which
// tests every match group against the note in one pass; a walk also calls
// vl_fallback_visit(?1), which ends it once its budget of notes is spent.
class FallbackPlan {
  public:
    // None when the query has no segment.
    static std::optional<FallbackPlan> make(std::string_view query, const SearchFilters& filters);

    const std::vector<MatchGroup>& groups() const;
    // Lookup serves title hits only; for the other notes it means Scan.
    const std::string& sql(bool title_hits, FallbackOrder order) const;
    // Before each walk: the number of notes it may visit (0: none).
    void start_walk(std::int64_t budget) const;
    // True when the last walk stopped because its budget was spent.
    bool walk_spent() const;
    // False when a match item makes a LIKE pattern longer than the
    // connection allows; the LIKE scan then has to run to fail the same way.
    bool patterns_fit(sqlite3* db) const;
    // Binds ?1 (the matcher, which lives as long as the plan), ?2 (the number
    // of rows) and the rest; an SQLite result code. The candidates' statement
    // also takes `candidates`, a JSON array of note ids that must outlive the
    // statement's execution.
    int bind(sqlite3_stmt* stmt, std::int64_t rows, std::string_view candidates = {}) const;

  private:
    std::shared_ptr<const FallbackMatcher> matcher_;
    // Title hits: walk, lookup, scan; the others: walk, scan, candidates;
    // title hits: candidates.
    std::string sql_[7];
    std::vector<std::string> values_;  // ?3 onwards
};

// Registers vl_fallback_match on a connection; fallback_search does it on
// first use.
int register_fallback_match(sqlite3* db);

}  // namespace velmora::database::search
