/*
 * Loads the folder rows with plain SQL and does the tree work in memory, through maps keyed by
 * folder or parent id. The tree listing turns rows into flat records and nests them once the lock
 * is released. The empty-folder listing keeps the lock for both its queries, then adds note counts
 * up from the deepest folders and spells out the path of each folder whose total is zero. A new
 * sibling order goes straight to the shared sort-order writer.
 */
#include "database/folder_queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "database/sort_order.h"
#include "vl_core/log.h"

namespace velmora::database::folders {

nlohmann::ordered_json to_json(const EmptyFolderInfo& info) {
    nlohmann::ordered_json j;
    j["id"] = info.id;
    j["path"] = info.path;
    return j;
}

// ---- the tree --------------------------------------------------------------

namespace {

// read_folder_row reads these columns by position, so the two change together. The four flag
// conditions have to match those of kVisibleNotesByFolderIndexSql: SQLite uses a partial index
// only when the query's conditions imply the index's own.
constexpr const char* kTreeSql =
    "SELECT f.id, f.name, f.parent_id, f.sort_order,\n"
    "(SELECT COUNT(*) FROM notes\n"
    "WHERE folder_id = f.id AND is_deleted = 0 AND is_daily = 0\n"
    "AND is_hidden = 0 AND is_scratch = 0) as note_count,\n"
    "f.color\n"
    "FROM folders f ORDER BY f.sort_order, f.name";

vl_core::sql::Result<FolderRow> read_folder_row(const vl_core::sql::Statement& row) {
    FolderRow f;
    f.id = TRY(row.get<std::int64_t>(0));
    f.name = TRY(row.get<std::string>(1));
    f.parent_id = TRY(row.get<std::optional<std::int64_t>>(2));
    f.sort_order = TRY(row.get<std::int32_t>(3));
    f.note_count = TRY(row.get<std::int64_t>(4));
    // A negative count becomes a conversion error naming the column, which fails the whole listing
    // instead of passing a bad number to the UI.
    if (f.note_count < 0) {
        return std::unexpected(vl_core::sql::Error::conversion(
            fmt::format("integer {} out of range in column 4 (note_count)", f.note_count)));
    }
    f.color = TRY(row.get<std::optional<std::string>>(5));
    return f;
}

// Children by parent id, each list in row order; built once so that the
// tree costs one pass over the rows instead of one per folder.
using ChildIndex = std::unordered_map<std::int64_t, std::vector<std::size_t>>;

// Copies the row at index `at` and recurses into its children, one call level per folder level.
// Each row has a single parent, so a walk that starts at a top-level folder cannot enter a cycle.
Folder make_node(std::span<const FolderRow> rows, const ChildIndex& children, std::size_t at) {
    const FolderRow& row = rows[at];
    Folder node;
    node.id = row.id;
    node.name = row.name;
    node.parent_id = row.parent_id;
    node.sort_order = row.sort_order;
    node.note_count = row.note_count;
    node.color = row.color;
    if (auto it = children.find(row.id); it != children.end()) {
        node.children.reserve(it->second.size());
        for (std::size_t child : it->second) node.children.push_back(make_node(rows, children, child));
    }
    return node;
}

}  // namespace

std::vector<Folder> build_folder_tree(std::span<const FolderRow> rows,
                                      std::optional<std::int64_t> parent) {
    ChildIndex children;
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A parent id that has no row still gets an entry, which is never looked up. With rows (id
        // 1, no parent), (2, under 1), (3, under 1) and (4, under 9), the index is 1: [1, 2] and
        // 9: [3]; the top level is row 0 alone, and folder 4 is not reached.
        if (rows[i].parent_id) children[*rows[i].parent_id].push_back(i);
        // Compares two optionals: none equals only none, so an absent `parent` picks exactly the
        // top-level rows.
        if (rows[i].parent_id == parent) wanted.push_back(i);
    }
    std::vector<Folder> out;
    out.reserve(wanted.size());
    for (std::size_t i : wanted) out.push_back(make_node(rows, children, i));
    return out;
}

Result<std::vector<Folder>> list_folders(DbHandle& db) {
    std::vector<FolderRow> rows;
    {
        // The inner block gives the lock back before the tree is built, since nesting the rows
        // needs no database.
        auto guard = TRY(lock_conn(db));
        TRY(guard->for_each_row(kTreeSql, [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
            rows.push_back(TRY(read_folder_row(row)));
            return {};
        }));
    }
    return build_folder_tree(rows, std::nullopt);
}

// ---- empty folders ---------------------------------------------------------

Result<std::vector<EmptyFolderInfo>> list_empty_folders(DbHandle& db) {
    auto guard = TRY(lock_conn(db));
    auto& conn = guard.conn();

    auto folders = TRY((conn.query_rows<std::int64_t, std::string, std::optional<std::int64_t>>(
        "SELECT id, name, parent_id FROM folders")));
    if (folders.empty()) return std::vector<EmptyFolderInfo>{};

    // Notes filed directly in each folder. Daily, hidden and scratch notes count here but not in
    // kTreeSql, so a folder shown with note_count 0 may still be missing from this list.
    std::unordered_map<std::int64_t, std::int64_t> direct;
    TRY(conn.for_each_row(
        "SELECT folder_id, COUNT(*) FROM notes\n"
        "WHERE is_deleted = 0 AND folder_id IS NOT NULL\n"
        "GROUP BY folder_id",
        [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
            direct[TRY(row.get<std::int64_t>(0))] = TRY(row.get<std::int64_t>(1));
            return {};
        }));

    std::unordered_map<std::int64_t, std::optional<std::int64_t>> parent_of;
    // Points at the strings inside `folders`, which must therefore stay unchanged until the paths
    // are built.
    std::unordered_map<std::int64_t, const std::string*> name_of;
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> children_of;
    for (const auto& [id, name, parent] : folders) {
        parent_of[id] = parent;
        name_of[id] = &name;
        if (parent) children_of[*parent].push_back(id);
    }
    const std::size_t count = folders.size();

    // Steps up the parent chain; a chain as long as the whole table can only
    // be a cycle, which gets a depth past every real one.
    std::unordered_map<std::int64_t, std::size_t> depth;
    for (const auto& [id, name, parent] : folders) {
        std::size_t steps = 0;
        std::optional<std::int64_t> current = parent;
        while (current) {
            // With folders 1 and 2 each the other's parent, count is 2: the walk from 1 takes two
            // steps, still stands on a folder and gives depth 3. A chain without a cycle reaches
            // at most 2 here, and that only when its topmost parent id has no row.
            if (steps == count) {
                vl_core::log::warn(kLogTarget, "[folders] 文件夹 {} 的父链疑似成环，深度计算截断",
                                   id);
                steps = count + 1;
                break;
            }
            ++steps;
            auto it = parent_of.find(*current);
            // A parent id without a row has counted as one step and ends the chain here.
            current = it == parent_of.end() ? std::nullopt : it->second;
        }
        depth[id] = steps;
    }

    std::vector<std::int64_t> deepest_first;
    deepest_first.reserve(count);
    for (const auto& row : folders) deepest_first.push_back(std::get<0>(row));
    // Children have to come before their parents, because the summing below adds a child's total
    // only if it is already there. Every id got a depth above, so the lookups in the comparison
    // insert nothing.
    std::stable_sort(deepest_first.begin(), deepest_first.end(),
                     [&](std::int64_t a, std::int64_t b) { return depth[a] > depth[b]; });

    std::unordered_map<std::int64_t, std::int64_t> total;
    for (std::int64_t id : deepest_first) {
        auto own = direct.find(id);
        // Own notes plus the finished totals of the direct children, which already include
        // everything below them. If folder 2 lies under 1 and holds three notes, 2 is summed first
        // with 3, and 1 then gets 0 + 3 and is not empty.
        std::int64_t sum = own == direct.end() ? 0 : own->second;
        if (auto kids = children_of.find(id); kids != children_of.end()) {
            for (std::int64_t child : kids->second) {
                auto t = total.find(child);
                if (t != total.end()) sum += t->second;
            }
        }
        total[id] = sum;
    }

    std::vector<EmptyFolderInfo> empties;
    for (const auto& [id, name, parent] : folders) {
        auto t = total.find(id);
        if (t != total.end() && t->second != 0) continue;
        std::vector<const std::string*> names;
        // Collects names from the folder upwards, stopping at the top level or at a parent id
        // without a row; the loop below joins them in reverse.
        std::optional<std::int64_t> current = id;
        while (current) {
            auto n = name_of.find(*current);
            if (n == name_of.end()) break;
            names.push_back(n->second);
            // On a cycle the walk would not end by itself. It stops at count + 2 names, so four
            // for a table of two folders.
            if (names.size() > count + 1) break;
            // The id was just found in name_of, which is filled from the same rows as parent_of,
            // so this lookup adds no entry.
            current = parent_of[*current];
        }
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (it != names.rbegin()) path += '/';
            path += **it;
        }
        empties.push_back({id, std::move(path)});
    }
    std::stable_sort(empties.begin(), empties.end(),
                     [](const EmptyFolderInfo& a, const EmptyFolderInfo& b) {
                         return a.path < b.path;
                     });
    return empties;
}

// ---- sibling order ---------------------------------------------------------

Result<void> reorder_folders(DbHandle& db, std::span<const std::int64_t> ordered_ids) {
    if (ordered_ids.empty()) return {};
    // Folders are numbered 0, 1, 2, ...
    return write_sort_order(db, "reorder_folders",
                            "UPDATE folders SET sort_order = ?1 WHERE id = ?2", ordered_ids, 1);
}

}  // namespace velmora::database::folders
