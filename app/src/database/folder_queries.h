// Reads of the folder tree shared by the folder commands and the AI note
// draft: the tree as the UI shows it, the folders whose whole subtree holds no
// live note (with their slash paths), and the write of a new sibling order.
// Each function takes the connection lock itself for its whole run.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "database/folders.h"
#include "database/mod.h"
#include "error.h"

namespace velmora::database::folders {

// One folder as the tree query reads it, before the children are attached.
struct FolderRow {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent_id;
    std::int32_t sort_order = 0;
    std::int64_t note_count = 0;
    std::optional<std::string> color;
};

// A folder whose subtree holds no live note, with the names from the top of
// its ancestor chain down to it joined by "/".
struct EmptyFolderInfo {
    std::int64_t id = 0;
    std::string path;
};

nlohmann::ordered_json to_json(const EmptyFolderInfo& info);

// The top-level folders, each with its subtree; siblings by sort_order, then
// name (binary). note_count counts the visible ordinary notes filed directly
// in a folder. Folders whose parent row is gone, and folders on a parent
// cycle, are reached from no top-level folder and so are left out.
Result<std::vector<Folder>> list_folders(DbHandle& db);

// The nodes of `rows` whose parent is `parent` (none: the top level), in row
// order, each with its children built the same way. Rows never reached from
// `parent` do not appear, which is what ends the recursion on a cycle.
std::vector<Folder> build_folder_tree(std::span<const FolderRow> rows,
                                      std::optional<std::int64_t> parent);

// Every folder whose subtree holds no live note (any kind of note counts),
// ordered by path (bytes, stable). A parent cycle is logged and cut: its
// folders get a depth past every real one and a path of bounded length.
Result<std::vector<EmptyFolderInfo>> list_empty_folders(DbHandle& db);

// Writes sort_order 0, 1, 2, ... in list order in one transaction; ids are not
// looked up. An empty list does not even lock.
Result<void> reorder_folders(DbHandle& db, std::span<const std::int64_t> ordered_ids);

// An index that answers the tree's per-folder note count from the index
// alone. Without it every count reads each note's flags, which sit behind
// the note's text in the row, so the tree of a library with a hundred
// thousand notes takes a third of a second. Created by the schema runner
// (schema_indexes.h).
inline constexpr const char* kVisibleNotesByFolderIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_notes_folder_visible ON notes(folder_id) "
    "WHERE is_deleted = 0 AND is_daily = 0 AND is_hidden = 0 AND is_scratch = 0";

}  // namespace velmora::database::folders
