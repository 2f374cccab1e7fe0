// Reads over the stored wiki links (note_links): the backlinks of a note,
// backlink counts for many notes, a note's outgoing, incoming and broken
// links, link-target suggestions while the user types. Rows stay in place
// when either end is trashed, hidden or made a scratch note; every query here
// keeps to visible notes at the other end instead.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::links {

// Backlink counts look at no more than this many notes per call.
inline constexpr std::size_t kBacklinkCountLimit = 500;
// Suggestions when the caller gives no limit.
inline constexpr std::int64_t kDefaultSuggestLimit = 10;

// One note that links to the note asked about.
struct NoteLink {
    std::int64_t source_id = 0;
    std::string source_title;
    std::optional<std::string> context;
    std::string updated_at;  // of the linking note
};

struct LinkedNote {
    std::int64_t id = 0;
    std::string title;
    std::string updated_at;
};

struct NoteLinkSummary {
    std::vector<LinkedNote> outgoing;
    std::vector<LinkedNote> incoming;
    std::vector<std::string> broken;  // target texts that name no note
};

struct WikiLinkSuggestItem {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> folder_name;
};

nlohmann::ordered_json to_json(const NoteLink& link);
nlohmann::ordered_json to_json(const LinkedNote& note);
nlohmann::ordered_json to_json(const NoteLinkSummary& summary);
nlohmann::ordered_json to_json(const WikiLinkSuggestItem& item);

// The visible notes linking to `note_id`, newest linking note first.
Result<std::vector<NoteLink>> get_backlinks(DbHandle& db, std::int64_t note_id);

// (note id, number of visible notes linking to it) for the first
// kBacklinkCountLimit ids, from one statement; notes without backlinks give
// no pair. An empty list answers without touching the database.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> get_backlink_counts(
    DbHandle& db, std::span<const std::int64_t> note_ids);

// Outgoing and incoming links from the stored rows; broken links from the
// stored text of the note (none for a trashed note).
Result<NoteLinkSummary> get_note_link_summary(DbHandle& db, std::int64_t note_id);

// Visible notes whose title is LIKE %keyword% (the keyword as given, its %
// and _ acting as wildcards), newest first; a negative limit sets none.
Result<std::vector<WikiLinkSuggestItem>> search_link_targets(DbHandle& db, std::string_view keyword,
                                                             std::int64_t limit);

}  // namespace velmora::database::links
