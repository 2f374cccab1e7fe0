/*
 * Keeps a tree of tags whose shape lies only in parent_id, and links tags to notes through
 * note_tags. A raw name is first trimmed by tag_name, then looked up among the existing tags, and
 * only then written; lookup and write share one hold of the connection lock, so no other holder
 * can take the name in between. New rows from create_tag and find_or_create_tag both go through
 * insert_tag, which picks their place among the siblings. The two queries with counts share
 * collect_tag_rows and must keep its column order. Adding or removing a link moves the note's
 * updated_at through touch_note, except when delete_tag drops the links.
 */
#include "database/tags.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "database/in_list.h"
#include "database/sort_order.h"
#include "util/json_null.h"
#include "vl_core/text.h"

namespace velmora::database::notes {

vl_core::sql::Result<void> touch_note(Connection& conn, std::int64_t note_id) {
    TRY(conn.execute("UPDATE notes SET updated_at = datetime('now', 'localtime') WHERE id = ?1",
                     note_id));
    return {};
}

}  // namespace velmora::database::notes

namespace velmora::database::tags {

// A new top-level or child tag at the end of its sibling group; the name is
// already checked.
static Result<Tag> insert_tag(Connection& conn, std::string_view name,
                              const std::optional<std::string>& color,
                              std::optional<std::int64_t> parent_id);

namespace {

// The visibility conditions stand in the ON clause, not in a WHERE, so a tag without visible notes
// keeps its row. COUNT(n.id) skips the NULLs that the join leaves: a tag on three notes, one of
// them trashed, counts 2, and a tag on trashed notes only is listed with 0. COALESCE(..., -1)
// sorts top-level tags ahead of positive parent ids.
constexpr const char* kListSql =
    "SELECT t.id, t.name, t.color, t.parent_id, COUNT(n.id) as note_count\n"
    "FROM tags t\n"
    "LEFT JOIN note_tags nt ON t.id = nt.tag_id\n"
    "LEFT JOIN notes n ON nt.note_id = n.id AND n.is_deleted = 0 AND n.is_hidden = 0 AND "
    "n.is_scratch = 0\n"
    "GROUP BY t.id\n"
    "ORDER BY COALESCE(t.parent_id, -1), t.sort_order, t.name COLLATE NOCASE";

// note_tags is joined twice: nt picks the tags of the given note, nt2 spreads each of them over
// all the notes that carry it. Counting through nt alone could never give more than 1.
constexpr const char* kNoteTagsSql =
    "SELECT t.id, t.name, t.color, t.parent_id, COUNT(n.id) as note_count\n"
    "FROM tags t\n"
    "INNER JOIN note_tags nt ON t.id = nt.tag_id AND nt.note_id = ?1\n"
    "LEFT JOIN note_tags nt2 ON t.id = nt2.tag_id\n"
    "LEFT JOIN notes n ON nt2.note_id = n.id AND n.is_deleted = 0 AND n.is_hidden = 0 AND "
    "n.is_scratch = 0\n"
    "GROUP BY t.id\n"
    "ORDER BY t.name";

// The name rule of create and rename: trimmed, not empty.
Result<std::string_view> tag_name(std::string_view raw) {
    // The result is a view into `raw`, so the caller's text must outlive it.
    auto name = vl_core::trim_white_space(raw);
    if (name.empty()) return fail(AppError::invalid_input("标签名称不能为空"));
    return name;
}

AppError tag_not_found(std::int64_t id) {
    return AppError::not_found(fmt::format("标签 {} 不存在", id));
}

}  // namespace

// The color and parent_id keys are written even when the tag has neither, so a reader finds the
// same five keys in each tag.
nlohmann::ordered_json to_json(const Tag& tag) {
    nlohmann::ordered_json j;
    j["id"] = tag.id;
    j["name"] = tag.name;
    j["color"] = util::or_null(tag.color);
    j["note_count"] = tag.note_count;
    j["parent_id"] = util::or_null(tag.parent_id);
    return j;
}

nlohmann::ordered_json to_json(const NoteTagBrief& tag) {
    nlohmann::ordered_json j;
    j["id"] = tag.id;
    j["name"] = tag.name;
    j["color"] = util::or_null(tag.color);
    return j;
}

// Reads the columns by position, 0 to 4, so a query passed here must select them in the order of
// kListSql.
vl_core::sql::Result<std::vector<Tag>> collect_tag_rows(vl_core::sql::Statement& stmt) {
    std::vector<Tag> tags;
    while (TRY(stmt.step())) {
        Tag t;
        t.id = TRY(stmt.get<std::int64_t>(0));
        t.name = TRY(stmt.get<std::string>(1));
        t.color = TRY(stmt.get<std::optional<std::string>>(2));
        t.parent_id = TRY(stmt.get<std::optional<std::int64_t>>(3));
        t.note_count = TRY(stmt.get<std::int64_t>(4));
        // COUNT cannot go below zero, so this check only matters for a query that fills column 4
        // in some other way.
        if (t.note_count < 0) {
            return std::unexpected(vl_core::sql::Error::conversion(
                fmt::format("integer {} out of range in column 4 (note_count)", t.note_count)));
        }
        tags.push_back(std::move(t));
    }
    return tags;
}

Result<std::vector<Tag>> list_tags_with_counts(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(kListSql));
    return TRY(collect_tag_rows(stmt));
}

Result<std::vector<Tag>> note_tags(DbHandle& db, std::int64_t note_id) {
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(kNoteTagsSql));
    TRY(stmt.bind(1, note_id));
    return TRY(collect_tag_rows(stmt));
}

Result<std::map<std::int64_t, std::vector<NoteTagBrief>>> tags_for_notes(
    DbHandle& db, std::span<const std::int64_t> note_ids) {
    // Checked before the lock is taken, and it bounds the number of markers in the IN list built
    // below.
    if (note_ids.size() > kMaxNotesPerTagQuery) {
        return fail(AppError::custom("一次最多查询 1000 条笔记的标签"));
    }
    std::map<std::int64_t, std::vector<NoteTagBrief>> out;
    if (note_ids.empty()) return out;
    const std::string sql = fmt::format(
        "SELECT nt.note_id, t.id, t.name, t.color\n"
        "FROM note_tags nt\n"
        "INNER JOIN tags t ON t.id = nt.tag_id\n"
        "WHERE nt.note_id IN ({})\n"
        "ORDER BY t.name",
        in_list_markers(note_ids.size()));
    auto guard = TRY(lock_conn(db));
    auto stmt = TRY(guard->prepare(sql));
    // SQLite numbers parameters from 1, so note_ids[0] binds to 1. An id given twice is bound
    // twice, but IN still matches each link row once.
    for (std::size_t i = 0; i < note_ids.size(); ++i) {
        TRY(stmt.bind(static_cast<int>(i) + 1, note_ids[i]));
    }
    while (TRY(stmt.step())) {
        auto note_id = TRY(stmt.get<std::int64_t>(0));
        NoteTagBrief brief;
        brief.id = TRY(stmt.get<std::int64_t>(1));
        brief.name = TRY(stmt.get<std::string>(2));
        brief.color = TRY(stmt.get<std::optional<std::string>>(3));
        // The subscript creates a note's entry at its first tag, so notes without tags have no key
        // in the map. The rows arrive in name order across all notes, which leaves each note's own
        // list in name order too.
        out[note_id].push_back(std::move(brief));
    }
    return out;
}

Result<void> add_tag_to_note(DbHandle& db, std::int64_t note_id, std::int64_t tag_id) {
    auto guard = TRY(lock_conn(db));
    return add_tag_to_note_on_conn(guard.conn(), note_id, tag_id);
}

Result<void> add_tag_to_note_on_conn(Connection& conn, std::int64_t note_id, std::int64_t tag_id) {
    auto inserted = TRY(conn.execute(
        "INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES (?1, ?2)", note_id, tag_id));
    // OR IGNORE reports 0 rows for a link that already exists, and the note's updated_at then
    // stays as it was.
    if (inserted > 0) TRY(notes::touch_note(conn, note_id));
    return {};
}

Result<std::optional<std::string>> ensure_tag_name_free(Connection& conn, std::string_view name,
                                                        std::optional<std::int64_t> except_id) {
    // IS NOT also works with NULL: without an except_id the condition becomes `id IS NOT NULL` and
    // holds for each tag, whereas `!=` would give NULL and find no clash at all. With rename_tag's
    // own id, keeping the same name is no clash.
    auto clash = TRY(conn.query_optional<std::int64_t>(
        "SELECT id FROM tags WHERE name = ?1 AND id IS NOT ?2", name, except_id));
    if (!clash) return std::optional<std::string>{};

    std::vector<std::string> names;
    std::optional<std::int64_t> current = *clash;
    auto stmt = TRY(conn.prepare("SELECT name, parent_id FROM tags WHERE id = ?1"));
    // Climbs from the clashing tag towards its top. The step limit also ends the climb when the
    // stored parents form a loop.
    for (int step = 0; step < kMaxTagPathDepth && current; ++step) {
        TRY(stmt.reset());
        TRY(stmt.bind(1, *current));
        // A parent_id that points to no tag ends in a no-rows error here, not in a shortened path.
        if (!TRY(stmt.step())) return fail(AppError(vl_core::sql::Error::no_rows()));
        names.push_back(TRY(stmt.get<std::string>(0)));
        current = TRY(stmt.get<std::optional<std::int64_t>>(1));
    }
    std::string path;
    // The names were gathered from the bottom up, so they are joined in reverse: "c", "b", "a"
    // become "a/b/c".
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) path += '/';
        path += *it;
    }
    return std::optional<std::string>{std::move(path)};
}

AppError duplicate_tag_error(std::string_view name, std::string_view path) {
    return AppError::invalid_input(fmt::format(
        "标签「{}」已存在（位于「{}」）。标签名在整个Velmora内不能重复 —— 跨设备同步按名字识别标签",
        name, path));
}

// ---- writes ----------------------------------------------------------------

Result<Tag> create_tag(DbHandle& db, std::string_view raw_name,
                       const std::optional<std::string>& color,
                       std::optional<std::int64_t> parent_id) {
    auto name = TRY(tag_name(raw_name));
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    // Tested under the same guard as the insert below; releasing the lock in between would let
    // another caller take the name.
    if (auto path = TRY(ensure_tag_name_free(conn, name, std::nullopt))) {
        return fail(duplicate_tag_error(name, *path));
    }
    return insert_tag(conn, name, color, parent_id);
}

Result<std::int64_t> find_or_create_tag(Connection& conn, std::string_view raw_name) {
    auto name = TRY(tag_name(raw_name));
    // Matches a tag at any level of the tree, because names are unique across the whole database;
    // only a new tag is placed at the top level. The trimmed name is the form create_tag stores,
    // so " work " finds "work".
    auto existing =
        TRY(conn.query_optional<std::int64_t>("SELECT id FROM tags WHERE name = ?1", name));
    if (existing) return *existing;
    auto tag = TRY(insert_tag(conn, name, std::nullopt, std::nullopt));
    return tag.id;
}

static Result<Tag> insert_tag(Connection& conn, std::string_view name,
                              const std::optional<std::string>& color,
                              std::optional<std::int64_t> parent_id) {
    // The new sort_order is the largest of the sibling group plus 1000: after 0 and 1000 comes
    // 2000. In an empty group MAX is NULL, so -1000 + 1000 gives 0. COALESCE(parent_id, -1) makes
    // top-level tags one group, since NULL = NULL is not true in SQL.
    TRY(
        conn.execute("INSERT INTO tags (name, color, parent_id, sort_order)\n"
                     "VALUES (?1, ?2, ?3,\n"
                     "COALESCE(\n"
                     "(SELECT MAX(sort_order) FROM tags\n"
                     "WHERE COALESCE(parent_id, -1) = COALESCE(?3, -1)),\n"
                     "-1000\n"
                     ") + 1000)",
                     name, color, parent_id));
    // Built from the arguments without reading the row back; note_count keeps its default 0, which
    // is right for a tag that has no links yet. The rowid must be read before anything else
    // inserts on this connection.
    Tag tag;
    tag.id = conn.last_insert_rowid();
    tag.name = std::string(name);
    tag.color = color;
    tag.parent_id = parent_id;
    return tag;
}

Result<void> rename_tag(DbHandle& db, std::int64_t id, std::string_view raw_name) {
    auto name = TRY(tag_name(raw_name));
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    if (auto path = TRY(ensure_tag_name_free(conn, name, id))) {
        return fail(duplicate_tag_error(name, *path));
    }
    // SQLite counts matched rows even when the value stays the same, so 0 means that the id does
    // not exist, not that the name was unchanged.
    if (TRY(conn.execute("UPDATE tags SET name = ?1 WHERE id = ?2", name, id)) == 0) {
        return fail(tag_not_found(id));
    }
    return {};
}

Result<void> set_tag_color(DbHandle& db, std::int64_t id, const std::optional<std::string>& color) {
    // Stays empty for no colour or a blank one, which stores NULL. Otherwise it is a view into the
    // caller's `color`, which outlives the statement.
    std::optional<std::string_view> stored;
    if (color) {
        auto trimmed = vl_core::trim_white_space(*color);
        if (!trimmed.empty()) stored = trimmed;
    }
    auto guard = TRY(lock_conn(db));
    if (TRY(guard->execute("UPDATE tags SET color = ?1 WHERE id = ?2", stored, id)) == 0) {
        return fail(tag_not_found(id));
    }
    return {};
}

Result<void> set_tag_parent(DbHandle& db, std::int64_t id, std::optional<std::int64_t> parent_id) {
    // An empty parent_id never equals an id, so a move to the top level passes this test.
    if (parent_id == id) return fail(AppError::invalid_input("不能把标签设为它自己的父级"));
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    if (parent_id) {
        // UNION keeps each id once, so a loop already stored in the parent
        // column (the column has no foreign key) ends the walk instead of
        // running it forever under the lock.
        auto below = TRY(conn.query_value<bool>(
            "WITH RECURSIVE descendants(id) AS (\n"
            "SELECT id FROM tags WHERE parent_id = ?1\n"
            "UNION\n"
            "SELECT t.id FROM tags t JOIN descendants d ON t.parent_id = d.id\n"
            ")\n"
            "SELECT EXISTS(SELECT 1 FROM descendants WHERE id = ?2)",
            id, *parent_id));
        if (below) {
            return fail(AppError::invalid_input("目标父标签是当前标签的子孙，会形成循环依赖"));
        }
        // With no foreign key on the parent column, this check is what stops a tag from being
        // moved under a missing parent.
        auto exists = TRY(
            conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM tags WHERE id = ?1)", *parent_id));
        if (!exists) return fail(AppError::not_found(fmt::format("父标签 {} 不存在", *parent_id)));
    }
    // The tag itself is left out of MAX, so a move within its own group does not count its old
    // place: with orders 0, 1000 and 2000, moving the last one again gives 1000 + 1000 and it
    // stays at 2000.
    auto changed =
        TRY(conn.execute("UPDATE tags\n"
                         "SET parent_id = ?1,\n"
                         "sort_order = COALESCE(\n"
                         "(SELECT MAX(sort_order) FROM tags t2\n"
                         "WHERE COALESCE(t2.parent_id, -1) = COALESCE(?1, -1)\n"
                         "AND t2.id != ?2),\n"
                         "-1000\n"
                         ") + 1000\n"
                         "WHERE id = ?2",
                         parent_id, id));
    if (changed == 0) return fail(tag_not_found(id));
    return {};
}

Result<void> reorder_tags(DbHandle& db, std::span<const std::int64_t> ordered_ids) {
    return write_sort_order(db, "reorder_tags", "UPDATE tags SET sort_order = ?1 WHERE id = ?2",
                            ordered_ids, kSortOrderStep);
}

Result<void> delete_tag(DbHandle& db, std::int64_t id) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    auto transaction = TRY(vl_core::sql::Savepoint::begin(conn, "delete_tag"));
    // The children are lifted first, because no foreign key would clear their parent_id and they
    // would be left pointing at a deleted tag.
    TRY(conn.execute("UPDATE tags SET parent_id = NULL WHERE parent_id = ?1", id));
    TRY(conn.execute("DELETE FROM note_tags WHERE tag_id = ?1", id));
    auto deleted = TRY(conn.execute("DELETE FROM tags WHERE id = ?1", id));
    TRY(transaction.commit());
    // Tested only after the commit: for an unknown id, any children or links that still named it
    // are cleared for good before the error is returned.
    if (deleted == 0) return fail(tag_not_found(id));
    return {};
}

Result<void> remove_tag_from_note(DbHandle& db, std::int64_t note_id, std::int64_t tag_id) {
    auto guard = TRY(lock_conn(db));
    auto removed = TRY(guard->execute("DELETE FROM note_tags WHERE note_id = ?1 AND tag_id = ?2",
                                      note_id, tag_id));
    if (removed > 0) TRY(notes::touch_note(guard.conn(), note_id));
    return {};
}

Result<std::int64_t> add_tags_to_notes_batch(DbHandle& db, std::span<const std::int64_t> note_ids,
                                             std::span<const std::int64_t> tag_ids) {
    // With either list empty there are no pairs, so the call returns without taking the lock.
    if (note_ids.empty() || tag_ids.empty()) return 0;
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();
    auto transaction = TRY(vl_core::sql::Savepoint::begin(conn, "add_tags_to_notes_batch"));
    auto stmt =
        TRY(conn.prepare("INSERT OR IGNORE INTO note_tags (note_id, tag_id) VALUES (?1, ?2)"));
    std::int64_t total = 0;
    // A set, so a note that gains several tags, or is listed twice, is touched once. Notes {7, 7}
    // with new tags {1, 2} give a total of 2 and one touch.
    std::set<std::int64_t> changed;
    for (std::int64_t note_id : note_ids) {
        for (std::int64_t tag_id : tag_ids) {
            TRY(stmt.reset());
            TRY(stmt.bind_all(note_id, tag_id));
            auto inserted = TRY(stmt.execute());
            total += inserted;
            if (inserted > 0) changed.insert(note_id);
        }
    }
    for (std::int64_t note_id : changed) TRY(notes::touch_note(conn, note_id));
    TRY(transaction.commit());
    return total;
}

}  // namespace velmora::database::tags
