/*
 * Checks and carries out changes to the folder tree with SQL on the folders and notes tables.
 * Names, colours and the sort mode are checked before the connection lock is taken; an UPDATE or
 * DELETE of one folder that touches no row is answered as not found. Work on a whole subtree first
 * fetches its ids and hands them to over_chunks, which runs the same statement for each group of
 * ids and adds up the numbers. Deletions of several folders run inside a savepoint whose commit is
 * the last step.
 */
#include "services/folders.h"

#include <fmt/format.h>

#include <unordered_set>

#include "database/folder_queries.h"
#include "database/in_list.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::folders {

namespace {

using database::Connection;
namespace db_folders = database::folders;

// Statements over a list of ids bind at most this many at a time, far below
// SQLite's parameter limit, so that a subtree of any size can be handled.
constexpr std::size_t kIdChunk = 500;

// The answer is a view into `raw`, not a copy, so it may be used only while the caller's text is
// alive. Both create and rename go through here, which keeps their rule for names the same.
Result<std::string_view> folder_name(std::string_view raw) {
    auto name = vl_core::trim_white_space(raw);
    if (name.empty()) return fail(AppError::invalid_input("文件夹名称不能为空"));
    return name;
}

AppError folder_not_found(std::int64_t id) {
    return AppError::not_found(fmt::format("文件夹 {} 不存在", id));
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length test comes first, so reading text[0] is valid even for empty input. "#1aF" and
// "#1a2B3c" pass, "#12345" fails by its length.
bool is_hex_colour(std::string_view text) {
    if (text.size() != 4 && text.size() != 7) return false;
    if (text[0] != '#') return false;
    for (char c : text.substr(1)) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

// Runs `sql_template` (one "{}" for the placeholder list) over `ids` in
// chunks and adds up what `run` answers for each chunk.
template <class Run>
vl_core::sql::Result<std::int64_t> over_chunks(Connection& conn, std::string_view sql_template,
                                               std::span<const std::int64_t> ids, Run run) {
    // With no ids the loop does not run and the answer is 0, so no statement with an empty list is
    // ever prepared. 1200 ids make three statements, of 500, 500 and 200 ids. An error in a later
    // chunk leaves the effect of earlier ones in place, so callers that write hold a savepoint
    // around this.
    std::int64_t total = 0;
    for (std::size_t start = 0; start < ids.size(); start += kIdChunk) {
        auto chunk = ids.subspan(start, std::min(kIdChunk, ids.size() - start));
        // The marker list is built for the size of this chunk, as the last one is usually shorter.
        // Since the template goes through fmt, it may contain no braces besides the one pair.
        auto stmt = TRY(conn.prepare(
            fmt::format(fmt::runtime(sql_template), database::in_list_markers(chunk.size()))));
        // SQLite numbers its parameters from 1, the chunk from 0.
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            TRY(stmt.bind(static_cast<int>(i + 1), chunk[i]));
        }
        total += TRY(run(stmt));
    }
    return total;
}

// COUNT(*) without GROUP BY yields one row even when nothing matches, so a missing row is an error
// here and not a zero.
vl_core::sql::Result<std::int64_t> count_rows(vl_core::sql::Statement& stmt) {
    if (!TRY(stmt.step())) return std::unexpected(vl_core::sql::Error::no_rows());
    return stmt.get<std::int64_t>(0);
}

// For UPDATE and DELETE, where the number wanted is that of the rows changed and there is no
// result row to read.
vl_core::sql::Result<std::int64_t> changed_rows(vl_core::sql::Statement& stmt) {
    return stmt.execute();
}

// The same conditions stand in the UPDATE of delete_folder_cascade and in the check of
// delete_folder. They must change together, or the numbers shown beforehand no longer match what a
// deletion touches.
constexpr const char* kCountOrdinarySql =
    "SELECT COUNT(*) FROM notes\n"
    "WHERE folder_id IN ({}) AND is_deleted = 0 AND is_daily = 0";
// Used for the statistics and for dailies_detached, so both mean the same set of notes.
constexpr const char* kCountDailySql =
    "SELECT COUNT(*) FROM notes\n"
    "WHERE folder_id IN ({}) AND is_deleted = 0 AND is_daily = 1";

}  // namespace

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys in the output. The same goes for the two functions below.
nlohmann::ordered_json to_json(const FolderSubtreeStats& stats) {
    nlohmann::ordered_json j;
    j["folders"] = stats.folders;
    j["notes"] = stats.notes;
    j["dailies"] = stats.dailies;
    return j;
}

nlohmann::ordered_json to_json(const FolderCascadeResult& result) {
    nlohmann::ordered_json j;
    j["notes_trashed"] = result.notes_trashed;
    j["folders_deleted"] = result.folders_deleted;
    j["dailies_detached"] = result.dailies_detached;
    return j;
}

nlohmann::ordered_json to_json(const EmptyFolderCleanupResult& result) {
    nlohmann::ordered_json j;
    j["deleted"] = result.deleted;
    return j;
}

Result<db_folders::Folder> create_folder(database::DbHandle& db, std::string_view raw_name,
                                         std::optional<std::int64_t> parent_id) {
    auto name = TRY(folder_name(raw_name));
    return db_folders::insert_folder(db, name, parent_id);
}

Result<void> rename_folder(database::DbHandle& db, std::int64_t id, std::string_view raw_name) {
    auto name = TRY(folder_name(raw_name));
    auto guard = TRY(database::lock_conn(db));
    // SQLite counts a matched row as changed even when the new value equals the old one, so 0
    // means that the id does not exist and not that the name was the same.
    if (TRY(guard->execute("UPDATE folders SET name = ?1 WHERE id = ?2", name, id)) == 0) {
        return fail(folder_not_found(id));
    }
    return {};
}

Result<void> set_folder_color(database::DbHandle& db, std::int64_t id,
                              const std::optional<std::string>& color) {
    // Stays empty for no colour and for blank text, which clears the column. Otherwise it is a
    // view into `color`, which outlives the statement: " #ABC " is stored as "#ABC".
    std::optional<std::string_view> stored;
    if (color) {
        auto trimmed = vl_core::trim_white_space(*color);
        if (!trimmed.empty()) {
            if (!is_hex_colour(trimmed)) {
                return fail(AppError::invalid_input(
                    fmt::format("无效的颜色值: {} (期望 #RGB 或 #RRGGBB)", trimmed)));
            }
            stored = trimmed;
        }
    }
    auto guard = TRY(database::lock_conn(db));
    if (TRY(guard->execute("UPDATE folders SET color = ?1 WHERE id = ?2", stored, id)) == 0) {
        return fail(folder_not_found(id));
    }
    return {};
}

Result<void> move_folder(database::DbHandle& db, std::int64_t id,
                         std::optional<std::int64_t> new_parent_id) {
    // One lock spans the walk and the UPDATE, so no other user of the connection can change the
    // parent chain between the check and the move.
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    if (new_parent_id) {
        // The walk below would refuse this case too, but with the text meant for descendants.
        if (*new_parent_id == id) return fail(AppError::invalid_input("不能把文件夹移到自身"));
        // Walk up from the new parent. Every folder is visited once: a
        // chain that loops without passing the moved folder (damaged or
        // foreign data) ends where it comes round again.
        std::unordered_set<std::int64_t> seen;
        std::optional<std::int64_t> current = new_parent_id;
        while (current) {
            // With 1 above 2 above 3, moving 1 under 3 visits 3, 2 and then 1, and is refused.
            // Moving 3 under 1 visits only 1 and goes ahead.
            if (*current == id) {
                return fail(AppError::invalid_input("不能把文件夹移到自己的子孙中"));
            }
            // insert answers false for an id already visited. For a stored loop 5, 6, 5 the walk
            // stops at the second 5, and the move itself still goes ahead.
            if (!seen.insert(*current).second) {
                vl_core::log::warn(kLogTarget, "[folders] 文件夹 {} 的父链成环，停止向上检查",
                                   *new_parent_id);
                break;
            }
            // A failed read, a missing row and a top-level folder all end it.
            auto parent = conn.query_optional<std::optional<std::int64_t>>(
                "SELECT parent_id FROM folders WHERE id = ?1", *current);
            if (!parent || !*parent) break;
            current = **parent;
        }
    }
    auto changed =
        TRY(conn.execute("UPDATE folders SET parent_id = ?1 WHERE id = ?2", new_parent_id, id));
    if (changed == 0) return fail(folder_not_found(id));
    return {};
}

Result<std::vector<std::int64_t>> sort_child_folders(database::DbHandle& db,
                                                     std::optional<std::int64_t> parent_id,
                                                     std::string_view mode) {
    // Filled from fixed texts only; `mode` selects one and never becomes part of the SQL.
    std::string_view order;
    if (mode == "updated") {
        // "IS NULL" is 0 for children with a live note and 1 for those without, so the latter sort
        // last. The date is the newest in the whole subtree and daily notes count: a child with an
        // old note of its own but a fresh one two levels down goes first.
        order = "t.last_updated IS NULL, t.last_updated DESC, f.name";
    } else if (mode == "created") {
        order = "f.created_at DESC, f.id DESC";
    } else {
        return fail(AppError::invalid_input(fmt::format("未知的排序方式: {}", mode)));
    }
    // UNION keeps each (root, folder) pair once, so a parent loop below the
    // children ends the walk instead of running it forever under the lock.
    const std::string sql = fmt::format(
        "WITH RECURSIVE sub(root, id) AS (\n"
        "SELECT id, id FROM folders WHERE parent_id IS ?1\n"
        "UNION\n"
        "SELECT sub.root, f.id FROM folders f JOIN sub ON f.parent_id = sub.id\n"
        ")\n"
        "SELECT f.id FROM folders f\n"
        "LEFT JOIN (\n"
        "SELECT sub.root AS root, MAX(n.updated_at) AS last_updated\n"
        "FROM sub JOIN notes n ON n.folder_id = sub.id AND n.is_deleted = 0\n"
        "GROUP BY sub.root\n"
        ") t ON t.root = f.id\n"
        "WHERE f.parent_id IS ?1\n"
        "ORDER BY {}",
        order);
    std::vector<std::int64_t> ids;
    {
        auto guard = TRY(database::lock_conn(db));
        auto stmt = TRY(guard->prepare(sql));
        // The one parameter serves both the start of the recursion and the outer WHERE. The SQL
        // compares with IS because "= NULL" matches nothing, and the top level is stored as NULL.
        TRY(stmt.bind(1, parent_id));
        while (TRY(stmt.step())) ids.push_back(TRY(stmt.get<std::int64_t>(0)));
    }
    // Guard and statement ended with the block above, so the lock is free again when
    // reorder_folders gets the handle.
    TRY(db_folders::reorder_folders(db, ids));
    return ids;
}

Result<FolderSubtreeStats> folder_subtree_stats(database::DbHandle& db, std::int64_t id) {
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    auto ids = TRY(db_folders::complete_subtree_ids(conn, id));
    FolderSubtreeStats stats;
    // Both counts and the id list are read under one lock, so they describe the same state of the
    // tree.
    stats.notes = TRY(over_chunks(conn, kCountOrdinarySql, ids, count_rows));
    stats.dailies = TRY(over_chunks(conn, kCountDailySql, ids, count_rows));
    // The list includes the folder itself: 4 ids mean 3 descendants. The test for an empty list
    // keeps the answer from becoming -1.
    stats.folders = ids.empty() ? 0 : static_cast<std::int64_t>(ids.size()) - 1;
    return stats;
}

Result<void> delete_folder(database::DbHandle& db, std::int64_t id) {
    std::int64_t children = 0;
    std::int64_t notes = 0;
    {
        auto guard = TRY(database::lock_conn(db));
        children = TRY(guard->query_value<std::int64_t>(
            "SELECT COUNT(*) FROM folders WHERE parent_id = ?1", id));
        // Only trashed and daily notes are left out, so notes that the list does not show still
        // block the deletion; the message names them for that reason.
        notes = TRY(guard->query_value<std::int64_t>(
            "SELECT COUNT(*) FROM notes WHERE folder_id = ?1 AND is_deleted = 0 AND is_daily = 0",
            id));
    }
    if (children > 0 || notes > 0) {
        // Names only what is really there: child folders, notes, or both joined by the word for
        // "and".
        std::string what;
        if (children > 0) what = fmt::format("{} 个子文件夹", children);
        if (notes > 0) {
            if (!what.empty()) what += " 和 ";
            what += fmt::format("{} 篇笔记（含隐藏 / 加密 / 已打开但未保存的）", notes);
        }
        return fail(
            AppError::invalid_input(fmt::format("该文件夹下还有 {}，请先清空后再删除", what)));
    }
    auto guard = TRY(database::lock_conn(db));
    if (TRY(guard->execute("DELETE FROM folders WHERE id = ?1", id)) == 0) {
        return fail(folder_not_found(id));
    }
    return {};
}

Result<FolderCascadeResult> delete_folder_cascade(database::DbHandle& db, std::int64_t id) {
    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    // Declared after the guard and therefore destroyed before it, so the savepoint ends while the
    // lock is still held.
    auto transaction = TRY(vl_core::sql::Savepoint::begin(conn, "delete_folder_cascade"));
    // The whole subtree, however large: a cut-off list would delete part of
    // it, lift the rest to the top level and still answer success.
    auto ids = TRY(db_folders::complete_subtree_ids(conn, id));
    FolderCascadeResult result;
    // Counting and trashing must come before the DELETE. Once the folders are gone the foreign key
    // has cleared folder_id, and neither statement would find its notes any more. Notes already in
    // the trash are not matched by the UPDATE and keep their deleted_at.
    result.dailies_detached = TRY(over_chunks(conn, kCountDailySql, ids, count_rows));
    result.notes_trashed = TRY(
        over_chunks(conn,
                    "UPDATE notes SET is_deleted = 1, deleted_at = datetime('now', 'localtime') "
                    "WHERE folder_id IN ({}) AND is_deleted = 0 AND is_daily = 0",
                    ids, changed_rows));
    result.folders_deleted =
        TRY(over_chunks(conn, "DELETE FROM folders WHERE id IN ({})", ids, changed_rows));
    TRY(transaction.commit());
    return result;
}

Result<EmptyFolderCleanupResult> cleanup_empty_folders(database::DbHandle& db,
                                                       std::span<const std::int64_t> ids) {
    auto empties = TRY(db_folders::list_empty_folders(db));
    std::unordered_set<std::int64_t> empty_ids;
    for (const auto& info : empties) empty_ids.insert(info.id);
    std::vector<std::int64_t> doomed;
    // Keeps the requested ids that are in the list of empty folders. An id given twice stays
    // twice, which does no harm, as its row can be deleted and counted only once.
    for (std::int64_t id : ids) {
        if (empty_ids.contains(id)) doomed.push_back(id);
    }
    EmptyFolderCleanupResult result;
    // Nothing to delete answers 0 without opening a savepoint.
    if (doomed.empty()) return result;

    auto guard = TRY(database::lock_conn(db));
    auto& conn = guard.conn();
    auto transaction = TRY(vl_core::sql::Savepoint::begin(conn, "cleanup_empty_folders"));
    result.deleted =
        TRY(over_chunks(conn, "DELETE FROM folders WHERE id IN ({})", doomed, changed_rows));
    TRY(transaction.commit());
    return result;
}

}  // namespace velmora::services::folders
