// Tags: named, optionally coloured labels that form a tree through a plain
// parent column and are attached to notes through note_tags. The reads the
// UI's tag panel and the note cards need, the link of one tag to one note
// (shared with the import), the database-wide unique-name rule, and the
// writes of the tag commands. Functions taking a DbHandle lock the connection
// themselves and must not be called while the caller holds it; functions
// taking a Connection& expect the caller's hold.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::tags {

// Sibling order steps: a new or re-parented tag goes 1000 after the last of
// its group, a reorder writes 0, 1000, 2000, ...
inline constexpr std::int64_t kSortOrderStep = 1000;

// get_tags_for_notes answers at most this many notes per call.
inline constexpr std::size_t kMaxNotesPerTagQuery = 1000;

// Ancestors shown in the path of a clashing name.
inline constexpr int kMaxTagPathDepth = 32;

struct Tag {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> color;
    std::int64_t note_count = 0;  // live, not hidden, not scratch notes carrying it
    std::optional<std::int64_t> parent_id;
};

// A tag on a note card: no count, no parent.
struct NoteTagBrief {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> color;
};

nlohmann::ordered_json to_json(const Tag& tag);
nlohmann::ordered_json to_json(const NoteTagBrief& tag);

// Maps the rows of a query with the columns id, name, color, parent_id,
// note_count to tags, stopping at the first row that does not read.
vl_core::sql::Result<std::vector<Tag>> collect_tag_rows(vl_core::sql::Statement& stmt);

// Every tag with its count of visible notes: top-level tags first, then the
// children grouped by parent id ascending; inside a group by sort_order,
// then by name ignoring ASCII case. The UI builds the tree from parent_id.
Result<std::vector<Tag>> list_tags_with_counts(DbHandle& db);

// The tags of one note (any note, trashed or hidden too) by name (binary),
// each with its count over all visible notes.
Result<std::vector<Tag>> note_tags(DbHandle& db, std::int64_t note_id);

// The tags of each of `note_ids` that has any, by name (binary); no
// visibility rule. Custom "一次最多查询 1000 条笔记的标签" above 1000 ids.
Result<std::map<std::int64_t, std::vector<NoteTagBrief>>> tags_for_notes(
    DbHandle& db, std::span<const std::int64_t> note_ids);

// Links the tag to the note and touches the note when the link is new; an
// existing link changes nothing. Missing notes or tags fail on the foreign key.
Result<void> add_tag_to_note(DbHandle& db, std::int64_t note_id, std::int64_t tag_id);
Result<void> add_tag_to_note_on_conn(Connection& conn, std::int64_t note_id, std::int64_t tag_id);

// The id of the tag named `name` (trimmed, as create_tag takes it), created
// at the end of the top level when there is none yet; for an importer that
// holds the lock.
Result<std::int64_t> find_or_create_tag(Connection& conn, std::string_view name);

// None when no tag but `except_id` is named exactly `name`; otherwise the
// clashing tag's path (names from the top down joined with "/", at most
// the 32 nearest levels).
Result<std::optional<std::string>> ensure_tag_name_free(Connection& conn, std::string_view name,
                                                        std::optional<std::int64_t> except_id);

// InvalidInput naming the refused name and where the existing tag sits.
AppError duplicate_tag_error(std::string_view name, std::string_view path);

// ---- the writes of the tag commands -----------------------------------------

// The name trimmed of Unicode white space (InvalidInput "标签名称不能为空"
// when nothing is left) and free in the whole database; the colour is kept
// as given. The tag goes to the end of its sibling group.
Result<Tag> create_tag(DbHandle& db, std::string_view name, const std::optional<std::string>& color,
                       std::optional<std::int64_t> parent_id);

Result<void> rename_tag(DbHandle& db, std::int64_t id, std::string_view name);

// None, or a text that is empty after trimming, clears the colour; any other
// text is stored trimmed, in whatever form.
Result<void> set_tag_color(DbHandle& db, std::int64_t id, const std::optional<std::string>& color);

// Moves the tag (with its subtree) under `parent_id` (none: top level), to
// the end of the new sibling group. Refuses the tag itself and its own
// descendants as parent; the descendant walk ends on a stored loop.
Result<void> set_tag_parent(DbHandle& db, std::int64_t id, std::optional<std::int64_t> parent_id);

// sort_order 0, 1000, 2000, ... in list order, in one transaction.
Result<void> reorder_tags(DbHandle& db, std::span<const std::int64_t> ordered_ids);

// Lifts the tag's children to the top level, takes it off every note
// (without touching them) and deletes it, in one transaction.
Result<void> delete_tag(DbHandle& db, std::int64_t id);

// Takes the tag off the note; touches the note only when a link went away.
Result<void> remove_tag_from_note(DbHandle& db, std::int64_t note_id, std::int64_t tag_id);

// Every pair of `note_ids` x `tag_ids`, in one transaction; each note that
// gained a tag is touched once. Answers the number of new links; any failure
// undoes the whole call.
Result<std::int64_t> add_tags_to_notes_batch(DbHandle& db, std::span<const std::int64_t> note_ids,
                                             std::span<const std::int64_t> tag_ids);

// Two indexes that let the tag counts skip the note rows, whose flags sit
// behind the note's text: the links by tag with their note, and the notes'
// visibility flags by id. Created by the schema runner (schema_indexes.h).
inline constexpr const char* kNoteTagsByTagIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_note_tags_tag_note ON note_tags(tag_id, note_id)";
inline constexpr const char* kNoteVisibilityIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_notes_visible_flags "
    "ON notes(id, is_deleted, is_hidden, is_scratch)";

}  // namespace velmora::database::tags

namespace velmora::database::notes {

// Sets updated_at to the local time; no condition on the note's flags, and
// no row is no error. For callers that hold the connection lock.
vl_core::sql::Result<void> touch_note(Connection& conn, std::int64_t note_id);

}  // namespace velmora::database::notes
