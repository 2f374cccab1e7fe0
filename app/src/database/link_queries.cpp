#include "database/link_queries.h"

#include <fmt/format.h>

#include <unordered_set>

#include "database/in_list.h"
#include "database/links.h"
#include "util/json_null.h"

namespace velmora::database::links {

namespace {

// The link queries name note_links first with CROSS JOIN, which makes SQLite
// start from the few rows of the note's links (through the indexes on
// target_id and source_id) and fetch each note by id. Left to itself, and
// without statistics, the planner walks every visible note in update order
// through idx_notes_scratch to spare the final sort: hundreds of
// milliseconds at 100,000 notes instead of well under one. The rows and
// their order are the same.

// Outgoing or incoming neighbours: `join_column` names the end of the row
// that is the neighbour, `match_column` the end that is the note.
Result<std::vector<LinkedNote>> linked_notes(DbHandle& db, std::int64_t note_id,
                                             std::string_view join_column,
                                             std::string_view match_column) {
    auto guard = TRY(lock_conn(db));
    auto rows = TRY(guard->query_rows<std::int64_t, std::string, std::string>(
        fmt::format("SELECT n.id, n.title, n.updated_at FROM note_links nl "
                    "CROSS JOIN notes n ON n.id = nl.{} "
                    "WHERE nl.{} = ?1 AND n.is_deleted = 0 AND n.is_hidden = 0 "
                    "AND n.is_scratch = 0 ORDER BY n.updated_at DESC",
                    join_column, match_column),
        note_id));
    std::vector<LinkedNote> out;
    out.reserve(rows.size());
    for (auto& [id, title, updated] : rows)
        out.push_back({id, std::move(title), std::move(updated)});
    return out;
}

// The stored text of a live note; none when there is no such note or the
// read fails.
Result<std::optional<std::string>> live_content(DbHandle& db, std::int64_t note_id) {
    auto guard = TRY(lock_conn(db));
    auto content = guard->query_optional<std::string>(
        "SELECT content FROM notes WHERE id = ?1 AND is_deleted = 0", note_id);
    if (!content) return std::optional<std::string>{};
    return *content;
}

// Whether a visible note has this id; a failing query counts as no note.
Result<bool> visible_note_exists(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto found = guard->query_optional<std::int64_t>(
        "SELECT id FROM notes WHERE id = ?1 AND is_deleted = 0 AND is_hidden = 0 "
        "AND is_scratch = 0",
        id);
    return found && found->has_value();
}

}  // namespace

nlohmann::ordered_json to_json(const NoteLink& link) {
    // Backlink lists run to thousands of items: room for the four fields
    // up front spares each object its growth.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j.get_ref<nlohmann::ordered_json::object_t&>().reserve(4);
    j["source_id"] = link.source_id;
    j["source_title"] = link.source_title;
    j["context"] = util::or_null(link.context);
    j["updated_at"] = link.updated_at;
    return j;
}

nlohmann::ordered_json to_json(const LinkedNote& note) {
    nlohmann::ordered_json j;
    j["id"] = note.id;
    j["title"] = note.title;
    j["updatedAt"] = note.updated_at;
    return j;
}

nlohmann::ordered_json to_json(const NoteLinkSummary& summary) {
    nlohmann::ordered_json j;
    j["outgoing"] = nlohmann::ordered_json::array();
    for (const auto& n : summary.outgoing) j["outgoing"].push_back(to_json(n));
    j["incoming"] = nlohmann::ordered_json::array();
    for (const auto& n : summary.incoming) j["incoming"].push_back(to_json(n));
    j["broken"] = summary.broken;
    return j;
}

nlohmann::ordered_json to_json(const WikiLinkSuggestItem& item) {
    nlohmann::ordered_json j;
    j["id"] = item.id;
    j["title"] = item.title;
    j["folderName"] = util::or_null(item.folder_name);
    return j;
}

Result<std::vector<NoteLink>> get_backlinks(DbHandle& db, std::int64_t note_id) {
    auto guard = TRY(lock_conn(db));
    auto rows =
        TRY(guard->query_rows<std::int64_t, std::string, std::optional<std::string>, std::string>(
            "SELECT nl.source_id, n.title, nl.context, n.updated_at FROM note_links nl "
            "CROSS JOIN notes n ON n.id = nl.source_id "
            "WHERE nl.target_id = ?1 AND n.is_deleted = 0 AND n.is_hidden = 0 "
            "AND n.is_scratch = 0 ORDER BY n.updated_at DESC",
            note_id));
    std::vector<NoteLink> out;
    out.reserve(rows.size());
    for (auto& [id, title, context, updated] : rows)
        out.push_back({id, std::move(title), std::move(context), std::move(updated)});
    return out;
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> get_backlink_counts(
    DbHandle& db, std::span<const std::int64_t> note_ids) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    const std::size_t n = std::min(note_ids.size(), kBacklinkCountLimit);
    if (n == 0) return out;
    const std::string marks = in_list_markers(n);
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(
        fmt::format("SELECT nl.target_id, COUNT(*) FROM note_links nl CROSS JOIN notes n ON n.id = "
                    "nl.source_id "
                    "WHERE nl.target_id IN ({}) AND n.is_deleted = 0 AND n.is_hidden = 0 "
                    "AND n.is_scratch = 0 GROUP BY nl.target_id",
                    marks)));
    for (std::size_t i = 0; i < n; ++i) TRY(stmt.bind(static_cast<int>(i + 1), note_ids[i]));
    while (TRY(stmt.step()))
        out.emplace_back(TRY(stmt.get<std::int64_t>(0)), TRY(stmt.get<std::int64_t>(1)));
    return out;
}

Result<NoteLinkSummary> get_note_link_summary(DbHandle& db, std::int64_t note_id) {
    NoteLinkSummary summary;
    summary.outgoing = TRY(linked_notes(db, note_id, "target_id", "source_id"));
    summary.incoming = TRY(linked_notes(db, note_id, "source_id", "target_id"));

    auto content = TRY(live_content(db, note_id));
    if (!content) return summary;
    std::unordered_set<std::string> reported;
    for (const LinkRef& ref : parse_wiki_links(*content)) {
        bool broken = ref.id ? !TRY(visible_note_exists(db, *ref.id))
                             : !TRY(find_note_id_by_title(db, ref.target)).has_value();
        if (broken && reported.insert(normalize_title(ref.target)).second)
            summary.broken.push_back(ref.target);
    }
    return summary;
}

Result<std::vector<WikiLinkSuggestItem>> search_link_targets(DbHandle& db, std::string_view keyword,
                                                             std::int64_t limit) {
    const std::string pattern = fmt::format("%{}%", keyword);
    auto guard = TRY(lock_conn(db));
    auto rows = TRY(guard->query_rows<std::int64_t, std::string, std::optional<std::string>>(
        "SELECT n.id, n.title, f.name FROM notes n LEFT JOIN folders f ON f.id = n.folder_id "
        "WHERE n.title LIKE ?1 AND n.is_deleted = 0 AND n.is_hidden = 0 AND n.is_scratch = 0 "
        "ORDER BY n.updated_at DESC LIMIT ?2",
        pattern, limit));
    std::vector<WikiLinkSuggestItem> out;
    out.reserve(rows.size());
    for (auto& [id, title, folder] : rows) out.push_back({id, std::move(title), std::move(folder)});
    return out;
}

}  // namespace velmora::database::links
