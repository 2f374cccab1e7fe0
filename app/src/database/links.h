// Wiki links between notes: the normal form of titles that links are matched
// against, the parser that finds [[Title]] and [[Title|id]] in a note's text,
// and the rebuild of a note's rows in note_links. Every writer of a note keeps
// notes.title_normalized in step with normalize_title() of its title. The
// lookups and writes that take a Connection run on a connection the caller
// holds (inside its transaction); the others lock it themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Parses `content`, resolves each link to a note and replaces the links of
// `source_id`. A link with an id resolves only to that note, and only while
// it is neither deleted, hidden nor scratch; a link without one resolves by
// title.
Result<void> update_links_from_content(DbHandle& db, std::int64_t source_id,
                                       std::string_view content);
Result<void> update_links_from_content(Connection& conn, std::int64_t source_id,
                                       std::string_view content);

}  // namespace velmora::database::links
