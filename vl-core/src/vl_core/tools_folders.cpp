// The folder tools: list_folders and list_notes_by_folder, create_folder,
// rename_folder, move_folder and reorder_folders.
#include <fmt/format.h>

#include <set>

#include "vl_core/text.h"
#include "vl_core/tool_args.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace vl_core::tools {

namespace {

// The descendant walk stops once it has gathered more folder ids than this.
constexpr std::size_t kMaxFolderIds = 10000;
// Bounds the ids one reorder call may name, not the siblings reorder_folders adds to them. The
// error text there spells out 500 as well, so the two change together.
constexpr std::size_t kMaxReorder = 500;
// A walk up the tree longer than this only happens on a loop of parent links.
constexpr int kMaxAncestorSteps = 100000;

// Finds the direct children of all the given folders in one query. Each parent needs one marker
// and one bind, so the two counts must agree; notes_in_folders calls this once per tree level,
// with a level that is not empty.
sql::Result<std::vector<std::int64_t>> children_of(sql::Connection& conn,
                                                   const std::vector<std::int64_t>& parents) {
    auto stmt = TRY(conn.prepare("SELECT id FROM folders WHERE parent_id IN (" +
                                 in_list_markers(parents.size()) + ")"));
    int index = 0;
    for (auto id : parents) TRY(stmt.bind(++index, id));
    std::vector<std::int64_t> ids;
    while (TRY(stmt.step())) ids.push_back(TRY(stmt.get<std::int64_t>(0)));
    return ids;
}

// Newest visible notes of one folder, or of its whole subtree gathered level by level. With folder
// 1 holding 2 and 3, and 2 holding 4, the levels run {1}, {2, 3}, {4} and then empty, so ids ends
// as {1, 2, 3, 4}.
sql::Result<std::vector<SearchHit>> notes_in_folders(sql::Connection& conn, std::int64_t folder_id,
                                                     bool descendants, std::int64_t limit) {
    std::vector<std::int64_t> ids{folder_id};
    if (descendants) {
        std::vector<std::int64_t> level{folder_id};
        while (!level.empty()) {
            auto next = TRY(children_of(conn, level));
            ids.insert(ids.end(), next.begin(), next.end());
            // Parent links that form a loop would feed the same ids in again and again, since
            // duplicates are not dropped; this cap then ends the walk. The level that crosses the
            // cap is already added, so ids may end up longer than the cap.
            if (ids.size() > kMaxFolderIds) break;
            level = std::move(next);
        }
    }
    auto stmt = TRY(conn.prepare(
        std::string(kHitSelect) + " WHERE n.folder_id IN (" + in_list_markers(ids.size()) +
        ") AND " + std::string(kVisibleNote) + " ORDER BY n.updated_at DESC LIMIT ?"));
    int index = 0;
    for (auto id : ids) TRY(stmt.bind(++index, id));
    TRY(stmt.bind(++index, limit));
    return read_hits(stmt, SnippetForm::Excerpt);
}

Error folder_missing(std::int64_t id) {
    return Error::invalid_params(fmt::format("文件夹 {} 不存在", id));
}

}  // namespace

// Answers a flat array; nesting has to be read from parent_id, which is null for a top-level
// folder. note_count covers the visible notes directly in the folder, not those in its subfolders.
ToolResult list_folders(const ToolContext& ctx, const nlohmann::json&) {
    auto guard = TRY(lock_tool_connection(ctx));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    auto read = guard->for_each_row(
        "SELECT f.id, f.name, f.parent_id, (SELECT count(*) FROM notes n WHERE n.folder_id = f.id "
        "AND " +
            std::string(kVisibleNote) +
            ") AS note_count "
            "FROM folders f ORDER BY f.sort_order ASC, f.name ASC",
        [&](sql::Statement& row) -> sql::Result<void> {
            nlohmann::ordered_json item;
            item["id"] = TRY(row.get<std::int64_t>(0));
            item["name"] = TRY(row.get<std::string>(1));
            item["parent_id"] = nullable(TRY(row.get<std::optional<std::int64_t>>(2)));
            item["note_count"] = TRY(row.get<std::int64_t>(3));
            list.push_back(std::move(item));
            return {};
        });
    if (!read) return std::unexpected(db_error("list_folders", read.error()));
    return to_answer(list);
}

// Without folder_id this lists the notes that are in no folder, and include_descendants has no
// effect.
ToolResult list_notes_by_folder(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<ListNotesByFolderArgs>(arguments));
    const std::int64_t limit = effective_limit(args.limit, 50, 200);
    auto guard = TRY(lock_tool_connection(ctx));
    auto hits = [&]() -> sql::Result<std::vector<SearchHit>> {
        if (args.folder_id)
            return notes_in_folders(*guard, *args.folder_id,
                                    args.include_descendants.value_or(false), limit);
        auto stmt =
            TRY(guard->prepare(std::string(kHitSelect) + " WHERE n.folder_id IS NULL AND " +
                               std::string(kVisibleNote) + " ORDER BY n.updated_at DESC LIMIT ?1"));
        TRY(stmt.bind(1, limit));
        return read_hits(stmt, SnippetForm::Excerpt);
    }();
    if (!hits) return std::unexpected(db_error("list_notes_by_folder", hits.error()));
    return hits_answer(*hits);
}

// Arguments are decoded before the read-only check, so malformed ones are reported first even on a
// read-only server. The name is stored and answered trimmed, so a name of blanks counts as empty.
ToolResult create_folder(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<CreateFolderArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    const std::string name(trim_white_space(args.name));
    if (name.empty()) return std::unexpected(Error::invalid_params("name 不能为空"));
    auto guard = TRY(lock_tool_connection(ctx));
    auto inserted =
        guard->execute("INSERT INTO folders (name, parent_id, sort_order) VALUES (?1, ?2, 0)", name,
                       args.parent_id);
    if (!inserted) return std::unexpected(db_error("create_folder", inserted.error()));
    nlohmann::ordered_json j;
    // Read under the guard that covered the INSERT, so no other holder of this lock can insert a
    // row in between.
    j["id"] = guard->last_insert_rowid();
    j["name"] = name;
    j["parent_id"] = nullable(args.parent_id);
    return to_answer(j);
}

ToolResult rename_folder(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<RenameFolderArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    const std::string name(trim_white_space(args.name));
    if (name.empty()) return std::unexpected(Error::invalid_params("name 不能为空"));
    auto guard = TRY(lock_tool_connection(ctx));
    auto changed = guard->execute("UPDATE folders SET name = ?1 WHERE id = ?2", name, args.id);
    if (!changed) return std::unexpected(db_error("rename_folder", changed.error()));
    // SQLite counts the rows the WHERE matched, even where the name stays the same, so 0 means
    // that no folder has this id.
    if (*changed == 0) return std::unexpected(folder_missing(args.id));
    nlohmann::ordered_json j;
    j["id"] = args.id;
    j["name"] = name;
    return to_answer(j);
}

// Sets a new parent, or makes the folder top-level when parent_id is absent. The guard is held
// from the checks to the UPDATE, so no other holder of this lock can change the tree in between.
ToolResult move_folder(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<MoveFolderArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    auto guard = TRY(lock_tool_connection(ctx));
    sql::Connection& conn = *guard;
    auto failed = [](const sql::Error& e) { return std::unexpected(db_error("move_folder", e)); };

    if (args.parent_id) {
        const std::int64_t parent = *args.parent_id;
        if (parent == args.id)
            return std::unexpected(Error::invalid_params("不能把文件夹移到自身"));
        auto exists = conn.query_value<std::int64_t>(
            "SELECT EXISTS (SELECT 1 FROM folders WHERE id = ?1)", parent);
        if (!exists) return failed(exists.error());
        if (*exists == 0) {
            return std::unexpected(
                Error::invalid_params(fmt::format("目标父文件夹 {} 不存在", parent)));
        }
        // Walk up from the new parent; meeting the moved folder means a loop.
        // Damaged parent links that loop elsewhere end the walk at the first
        // folder seen twice: the moved folder is not among those ancestors.
        std::set<std::int64_t> seen;
        std::int64_t current = parent;
        // Moving 2 under 5, with 5 inside 3 and 3 inside 2, visits 5, 3, 2 and is refused at 2.
        // With 3 at the top level it visits 5 and 3, then ends.
        for (int step = 0; step < kMaxAncestorSteps; ++step) {
            if (current == args.id)
                return std::unexpected(Error::invalid_params("不能把文件夹移到自己的子孙中"));
            if (!seen.insert(current).second) break;
            auto up = conn.query_optional<std::optional<std::int64_t>>(
                "SELECT parent_id FROM folders WHERE id = ?1", current);
            if (!up) return failed(up.error());
            // The outer optional is empty when the folder row does not exist, the inner one when
            // its parent is NULL. Both end the climb without a loop, and only past this test is
            // the triple dereference valid.
            if (!*up || !**up) break;
            current = ***up;
        }
    }
    auto changed =
        conn.execute("UPDATE folders SET parent_id = ?1 WHERE id = ?2", args.parent_id, args.id);
    if (!changed) return failed(changed.error());
    if (*changed == 0) return std::unexpected(folder_missing(args.id));
    nlohmann::ordered_json j;
    j["id"] = args.id;
    j["parent_id"] = nullable(args.parent_id);
    return to_answer(j);
}

// Puts the given folders first among their siblings, in the given order, and renumbers the whole
// sibling group from 0. All ids are checked before the first write, so a refused call leaves the
// order as it was.
ToolResult reorder_folders(const ToolContext& ctx, const nlohmann::json& arguments) {
    auto args = TRY(decode_args<ReorderFoldersArgs>(arguments));
    TRY(read_only_error(ctx.writable));
    if (args.ordered_ids.empty())
        return std::unexpected(Error::invalid_params("ordered_ids 不能为空"));
    if (args.ordered_ids.size() > kMaxReorder)
        return std::unexpected(Error::invalid_params("单次最多排序 500 个文件夹"));

    auto guard = TRY(lock_tool_connection(ctx));
    sql::Connection& conn = *guard;
    auto failed = [](const sql::Error& e) {
        return std::unexpected(db_error("reorder_folders", e));
    };

    std::set<std::int64_t> seen;
    // Empty stands for the top level, so top-level folders compare equal to one another below.
    std::optional<std::int64_t> common_parent;
    for (std::size_t i = 0; i < args.ordered_ids.size(); ++i) {
        const std::int64_t id = args.ordered_ids[i];
        if (!seen.insert(id).second) {
            return std::unexpected(
                Error::invalid_params(fmt::format("ordered_ids 里 {} 重复出现", id)));
        }
        auto parent = conn.query_optional<std::optional<std::int64_t>>(
            "SELECT parent_id FROM folders WHERE id = ?1", id);
        if (!parent) return failed(parent.error());
        if (!*parent) return std::unexpected(folder_missing(id));
        if (i == 0) {
            common_parent = **parent;
        } else if (**parent != common_parent) {
            return std::unexpected(Error::invalid_params(
                "ordered_ids 必须全部属于同一个父文件夹（先用 list_folders 看 parent_id）"));
        }
    }

    // Siblings the caller left out follow in their present order. With siblings 1, 2, 3, 4 and
    // ordered_ids [3, 1], order becomes 3, 1, 2, 4 and these get sort_order 0 to 3.
    std::vector<std::int64_t> order = args.ordered_ids;
    // IS matches a NULL parent as well, where = would find no top-level folder.
    auto siblings = conn.query_rows<std::int64_t>(
        "SELECT id FROM folders WHERE parent_id IS ?1 ORDER BY sort_order ASC, name ASC",
        common_parent);
    if (!siblings) return failed(siblings.error());
    for (const auto& [id] : *siblings)
        if (!seen.contains(id)) order.push_back(id);

    // One transaction covers all the updates, so a failure midway does not leave the group half
    // renumbered. A failed BEGIN returns at once, before the rollback, as there is nothing to
    // undo.
    auto renumber = [&]() -> sql::Result<void> {
        TRY(conn.exec_batch("BEGIN DEFERRED"));
        auto run = [&]() -> sql::Result<void> {
            auto stmt = TRY(conn.prepare("UPDATE folders SET sort_order = ?1 WHERE id = ?2"));
            for (std::size_t i = 0; i < order.size(); ++i) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                TRY(stmt.reset());
                TRY(stmt.bind_all(static_cast<std::int64_t>(i), order[i]));
                TRY(stmt.execute());
            }
            return {};
        }();
        if (run) run = conn.exec_batch("COMMIT");
        // Reached after a failed update or a failed COMMIT; the rollback's own result is dropped
        // so that run keeps the first error.
        if (!run) (void)conn.exec_batch("ROLLBACK");
        return run;
    }();
    if (!renumber) return failed(renumber.error());
    nlohmann::ordered_json j;
    j["count"] = args.ordered_ids.size();
    return to_answer(j);
}

}  // namespace vl_core::tools
