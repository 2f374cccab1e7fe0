// Wiki links between notes: the normal form of titles that links are matched
// against, the parser that finds [[Title]] and [[Title|id]] in a note's text,
// and the rebuild of a note's rows in note_links. Every writer of a note keeps
// notes.title_normalized in step with normalize_title() of its title. The
// lookups and writes that take a Connection run on a connection the caller
// holds (inside its transaction); the others lock it themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::links {

// One link found in a note: the target as written (trimmed, escapes removed
// once) and the note id given after a bar, when there is a valid one.
struct LinkRef {
    std::string target;
    std::optional<std::int64_t> id;

    bool operator==(const LinkRef&) const = default;
};

// Markdown escapes removed, runs of white space collapsed to one space and
// trimmed, full Unicode lower-casing. The same function serves vl-mcp, so
// both programs store and look up identical forms.
std::string normalize_title(std::string_view title);

// The links of a note's text in order of first appearance, without
// duplicates (same normalised target and same id). HTML tags are dropped
// first, so a link wrapped in markup still counts.
std::vector<LinkRef> parse_wiki_links(std::string_view content);

// The most recently updated note that is not deleted whose normalised title
// equals the normalised `title`; hidden and scratch notes are found too.
Result<std::optional<std::int64_t>> find_note_id_by_title(DbHandle& db, std::string_view title);
Result<std::optional<std::int64_t>> find_note_id_by_title(Connection& conn, std::string_view title);

// Replaces every outgoing link of `source_id` with links to `target_ids`
// (links to the note itself are skipped, pairs that exist are ignored).
Result<void> replace_note_links(DbHandle& db, std::int64_t source_id,
                                std::span<const std::int64_t> target_ids);
Result<void> replace_note_links(Connection& conn, std::int64_t source_id,
                                std::span<const std::int64_t> target_ids);

// The note with this id when it is visible (neither deleted, hidden nor
// scratch); a failing query counts as no note.
std::optional<std::int64_t> find_visible_note_id(Connection& conn, std::int64_t id);

// Finds the note that a link without an id names, from the normal form of
// its target (never empty): the note, or none.
using TitleLookup =
    std::function<Result<std::optional<std::int64_t>>(const std::string& normalized)>;

// Parses `content`, resolves each link to a note and replaces the links of
// `source_id`. A link with an id resolves only to that note, and only while
// it is neither deleted, hidden nor scratch; a link without one resolves by
// title (find_note_id_by_title, or the caller's `by_title`).
Result<void> update_links_from_content(DbHandle& db, std::int64_t source_id,
                                       std::string_view content);
Result<void> update_links_from_content(Connection& conn, std::int64_t source_id,
                                       std::string_view content);
Result<void> update_links_from_content(Connection& conn, std::int64_t source_id,
                                       std::string_view content, const TitleLookup& by_title);

// The lookup by title of find_note_id_by_title held in memory, for a writer
// that resolves the links of many notes while it writes them (a pull): each
// title looked up, in its normal form, with the note a lookup of it finds
// (the most recently updated one that is not deleted), or none. A title is
// asked of the table the first time it is looked up, so the cost follows
// the lookups, not the library. The writer tells it of every note it
// writes; a write by anyone else on the connection, or by another
// connection, is noticed at the next check() and the titles are asked
// again.
//
// It also remembers the notes that the writer's own notes made stop being
// found by a title a lookup led to them by (a note of the writer's took the
// title over, or the writer renamed the note), also across such
// forgetting: a link resolved to one of them before may resolve elsewhere
// now. What others write meanwhile displaces nothing.
class TitleIndex {
  public:
    // The note a lookup of `normalized` finds.
    Result<std::optional<std::int64_t>> find(Connection& conn, const std::string& normalized);

    // A note the writer inserted, live, with this title and update time.
    Result<void> note_inserted(Connection& conn, std::int64_t id, const std::string& normalized,
                               std::string_view updated_at);
    // A note the writer rewrote in place (title, time or trash state may have
    // changed): its old and new titles are looked up in the table again.
    Result<void> note_rewritten(Connection& conn, std::int64_t id, const std::string& normalized);

    // Forgets the titles (a write of the writer's was undone): they are
    // asked again at their next lookup.
    void invalidate() { current_ = false; }
    // Marks the titles as current with what the connection has written so
    // far; check() tells writes made after this from the writer's own.
    void mark(Connection& conn);
    // Whether anyone wrote since mark() (never before the first mark); the
    // titles are then forgotten.
    bool check(Connection& conn);

    // The notes that stopped being found by some title.
    const std::unordered_set<std::int64_t>& displaced() const { return displaced_; }

  private:
    struct Holder {
        std::int64_t id = 0;  // 0: no note holds the title
        std::string updated_at;
    };
    // Forgets what is no longer current.
    void refresh();
    // What a lookup of `normalized` finds now, as the table says.
    Result<void> reread(Connection& conn, const std::string& normalized);
    void bind(const std::string& normalized, const Holder& holder);
    // A lookup of `normalized` finds `id` now (0: none): a note an earlier
    // lookup found by it is displaced when it is another.
    void leads_to(const std::string& normalized, std::int64_t id);

    bool current_ = false;
    std::unordered_map<std::string, Holder> holders_;
    // The title each holder is found by.
    std::unordered_map<std::int64_t, std::string> title_of_;
    // What lookups found, kept when the titles are forgotten: a title and
    // the note it led to, and that note's title.
    std::unordered_map<std::string, std::int64_t> found_;
    std::unordered_map<std::int64_t, std::string> found_title_of_;
    std::unordered_set<std::int64_t> displaced_;
    std::int64_t marked_changes_ = -1;
    std::int64_t marked_version_ = -1;
};

}  // namespace velmora::database::links
