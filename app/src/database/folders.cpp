/*
 * Finds, creates and collects folder rows. The functions taking a Connection do the work for
 * callers that already hold it; those taking a DbHandle lock first and pass the connection on. A
 * path is resolved level by level, each level looked up under the one before and inserted when
 * missing. Subtrees are collected in two ways: with one query per level up to a limit, or by
 * reading all parent links once and walking them in memory without one.
 */
#include "database/folders.h"

#include <unordered_map>
#include <unordered_set>

#include "database/in_list.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::database::folders {

nlohmann::ordered_json to_json(const Folder& f) {
    nlohmann::ordered_json j;
    j["id"] = f.id;
    j["name"] = f.name;
    // Both arms are wrapped as JSON because an integer and nullptr have no common type for the
    // conditional.
    j["parent_id"] =
        f.parent_id ? nlohmann::ordered_json(*f.parent_id) : nlohmann::ordered_json(nullptr);
    j["sort_order"] = f.sort_order;
    auto children = nlohmann::ordered_json::array();
    for (const auto& child : f.children) children.push_back(to_json(child));
    j["children"] = std::move(children);
    j["note_count"] = f.note_count;
    j["color"] = f.color ? nlohmann::ordered_json(*f.color) : nlohmann::ordered_json(nullptr);
    return j;
}

Result<std::optional<std::int64_t>> find_child_folder(Connection& conn,
                                                      std::optional<std::int64_t> parent_id,
                                                      std::string_view name) {
    // The top level needs its own statement: in SQL `parent_id = NULL` is never true, so binding a
    // null parent would match nothing.
    if (!parent_id) {
        return TRY(conn.query_optional<std::int64_t>(
            "SELECT id FROM folders WHERE parent_id IS NULL AND name = ?1 LIMIT 1", name));
    }
    return TRY(conn.query_optional<std::int64_t>(
        "SELECT id FROM folders WHERE parent_id = ?1 AND name = ?2 LIMIT 1", *parent_id, name));
}

Result<std::optional<std::int64_t>> find_child_folder(DbHandle& db,
                                                      std::optional<std::int64_t> parent_id,
                                                      std::string_view name) {
    auto guard = TRY(lock_conn(db));
    return find_child_folder(guard.conn(), parent_id, name);
}

Result<std::optional<std::int64_t>> find_folder_id_by_uuid(Connection& conn,
                                                           std::string_view uuid) {
    return TRY(
        conn.query_optional<std::int64_t>("SELECT id FROM folders WHERE stable_uuid = ?1", uuid));
}

Result<std::optional<std::int64_t>> find_folder_id_by_uuid(DbHandle& db, std::string_view uuid) {
    auto guard = TRY(lock_conn(db));
    return find_folder_id_by_uuid(guard.conn(), uuid);
}

Result<Folder> insert_folder(Connection& conn, std::string_view name,
                             std::optional<std::int64_t> parent_id) {
    TRY(conn.execute("INSERT INTO folders (name, parent_id) VALUES (?1, ?2)", name, parent_id));
    // Only id, name and parent are filled in; the other fields keep their defaults and are not
    // read back from the row. The id must be taken before another insert on this connection.
    // SQLite restores the last rowid when a trigger ends, so inserts made by triggers do not
    // disturb it.
    Folder f;
    f.id = conn.last_insert_rowid();
    f.name = std::string(name);
    f.parent_id = parent_id;
    return f;
}

Result<Folder> insert_folder(DbHandle& db, std::string_view name,
                             std::optional<std::int64_t> parent_id) {
    auto guard = TRY(lock_conn(db));
    return insert_folder(guard.conn(), name, parent_id);
}

namespace {

// The levels are views into `path` and are valid only as long as its characters are. " x / /y"
// gives "x" and "y": the blank middle part trims to nothing and is dropped.
std::vector<std::string_view> path_levels(std::string_view path) {
    std::vector<std::string_view> levels;
    std::size_t pos = 0;
    // Position path.size() is still allowed: it occurs for an empty path or after a trailing slash
    // and yields an empty level, which is skipped. The next position is past the end and stops the
    // loop.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view level = vl_core::trim_white_space(path.substr(pos, slash - pos));
        if (!level.empty()) levels.push_back(level);
        pos = slash + 1;
    }
    return levels;
}

}  // namespace

Result<std::optional<std::int64_t>> ensure_folder_path(Connection& conn, std::string_view path) {
    std::optional<std::int64_t> parent;
    // For "a/b" where a exists as folder 5, the first round finds 5, the second finds no b under
    // 5, inserts it there, and the new id is the result.
    for (std::string_view level : path_levels(path)) {
        auto found = TRY(find_child_folder(conn, parent, level));
        if (found) {
            parent = *found;
        } else {
            parent = TRY(insert_folder(conn, level, parent)).id;
        }
    }
    return parent;
}

Result<std::optional<std::int64_t>> ensure_folder_path(DbHandle& db, std::string_view path) {
    // One lock covers all levels, so no other user of the handle can create a level between its
    // lookup and its insert.
    auto guard = TRY(lock_conn(db));
    return ensure_folder_path(guard.conn(), path);
}

vl_core::sql::Result<std::vector<std::int64_t>> subtree_ids(Connection& conn,
                                                            std::int64_t root_id) {
    std::vector<std::int64_t> result{root_id};
    // The ids whose children are asked for next. It is never empty in the loop, which returns as
    // soon as a round finds no children.
    std::vector<std::int64_t> level{root_id};
    while (true) {
        // One placeholder per id; the ids themselves are bound.
        std::string sql =
            "SELECT id FROM folders WHERE parent_id IN (" + in_list_markers(level.size()) + ")";
        // Prepared anew each round, as the number of markers follows the size of the level.
        auto stmt = TRY(conn.prepare(sql));
        for (std::size_t i = 0; i < level.size(); ++i) {
            TRY(stmt.bind(static_cast<int>(i + 1), level[i]));
        }
        std::vector<std::int64_t> next;
        while (TRY(stmt.step())) next.push_back(TRY(stmt.get<std::int64_t>(0)));
        if (next.empty()) return result;

        result.insert(result.end(), next.begin(), next.end());
        // Checked after the whole level is added, so the result can exceed the limit; a level that
        // is queried has at most 4999 ids, the root taking one place. No seen ids are kept: with
        // folders 1 and 2 each the other's parent, the result repeats 1, 2, 1, 2 until it holds
        // 5001 entries.
        if (result.size() > kSubtreeLimit) {
            vl_core::log::warn(kLogTarget, "[folders] 子树 ID 超过 5000，root={}，截断防止失控",
                               root_id);
            return result;
        }
        level = std::move(next);
    }
}

Result<std::vector<std::int64_t>> subtree_ids_locked(DbHandle& db, std::int64_t root_id) {
    auto guard = TRY(lock_conn(db));
    // Unwrapped and returned again because the inner call has the SQL layer's result type, not
    // this function's.
    return TRY(subtree_ids(guard.conn(), root_id));
}

vl_core::sql::Result<std::vector<std::int64_t>> complete_subtree_ids(Connection& conn,
                                                                     std::int64_t root_id) {
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
    TRY(conn.for_each_row("SELECT id, parent_id FROM folders WHERE parent_id IS NOT NULL",
                          [&](vl_core::sql::Statement& row) -> vl_core::sql::Result<void> {
                              auto id = TRY(row.get<std::int64_t>(0));
                              auto parent = TRY(row.get<std::int64_t>(1));
                              children[parent].push_back(id);
                              return {};
                          }));
    std::vector<std::int64_t> result{root_id};
    std::unordered_set<std::int64_t> seen{root_id};
    // `result` is both the output and the queue. It is walked by index because push_back may move
    // its storage, which would invalidate iterators.
    for (std::size_t next = 0; next < result.size(); ++next) {
        auto it = children.find(result[next]);
        if (it == children.end()) continue;
        for (std::int64_t child : it->second) {
            // Refuses an id already collected, the root included, which is what ends a cycle: with
            // 1 and 2 each the other's parent, root 1 gives 1, 2 and nothing more.
            if (seen.insert(child).second) result.push_back(child);
        }
    }
    return result;
}

}  // namespace velmora::database::folders
