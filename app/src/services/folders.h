// What the folder commands do to the folder tree: create, rename, colour,
// move (never into the folder's own subtree), sort the children of one
// parent, report and delete a subtree, and clear out empty folders. Each
// function takes the connection lock itself; none may be called while the
// caller holds it. Deleting a folder never deletes notes: its notes lose
// their folder through the foreign key, and only the cascade trashes them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/folders.h"
#include "database/mod.h"
#include "error.h"

namespace velmora::services::folders {

inline constexpr const char* kLogTarget = "velmora_lib::services::folders";

// Descendant folders (the folder itself not counted), and the live ordinary
// and live daily notes in the folder and all its descendants.
struct FolderSubtreeStats {
    std::int64_t folders = 0;
    std::int64_t notes = 0;
    std::int64_t dailies = 0;
};

struct FolderCascadeResult {
    std::int64_t notes_trashed = 0;
    std::int64_t folders_deleted = 0;
    std::int64_t dailies_detached = 0;  // live daily notes that lost their folder
};

struct EmptyFolderCleanupResult {
    std::int64_t deleted = 0;
};

nlohmann::ordered_json to_json(const FolderSubtreeStats& stats);
nlohmann::ordered_json to_json(const FolderCascadeResult& result);
nlohmann::ordered_json to_json(const EmptyFolderCleanupResult& result);

// The name trimmed of Unicode white space; InvalidInput "文件夹名称不能为空"
// when nothing is left. Names need not be unique, not even among siblings.
Result<database::folders::Folder> create_folder(database::DbHandle& db, std::string_view name,
                                                std::optional<std::int64_t> parent_id);
Result<void> rename_folder(database::DbHandle& db, std::int64_t id, std::string_view name);

// None, or a text that is empty after trimming, clears the colour; anything
// else must be "#" with 3 or 6 hex digits and is stored trimmed, case kept.
Result<void> set_folder_color(database::DbHandle& db, std::int64_t id,
                              const std::optional<std::string>& color);

// Re-parents a folder (none: top level), keeping its sort_order. Refuses the
// folder itself and any folder of its subtree as the new parent; the check
// walks up from the new parent to the top, visiting each folder once, so a
// stored parent chain that loops ends the walk (logged) instead of hanging.
Result<void> move_folder(database::DbHandle& db, std::int64_t id,
                         std::optional<std::int64_t> new_parent_id);

// Stores a new order of the direct children of `parent_id` (none: the top
// level) and answers their ids in it. "updated": the child whose subtree
// holds the most recently updated live note first, children without one
// last, ties by name; "created": newest folder first, ties by the higher id.
Result<std::vector<std::int64_t>> sort_child_folders(database::DbHandle& db,
                                                     std::optional<std::int64_t> parent_id,
                                                     std::string_view mode);

// Counts over the whole subtree, however large, so that they describe
// exactly what delete_folder_cascade would touch. An id that names no folder
// answers the notes filed under that id (normally none).
Result<FolderSubtreeStats> folder_subtree_stats(database::DbHandle& db, std::int64_t id);

// Deletes one folder only when it has no child folder and no live ordinary
// note; its daily and trashed notes become uncategorised.
Result<void> delete_folder(database::DbHandle& db, std::int64_t id);

// In one transaction: trashes the live ordinary notes of the folder and its
// whole subtree (daily notes stay live and lose their folder) and deletes
// every folder of the subtree. An id that names no folder answers zeros.
Result<FolderCascadeResult> delete_folder_cascade(database::DbHandle& db, std::int64_t id);

// Deletes those of `ids` that are empty now (their subtree holds no live
// note), in one transaction; other ids are skipped without a word.
Result<EmptyFolderCleanupResult> cleanup_empty_folders(database::DbHandle& db,
                                                       std::span<const std::int64_t> ids);

}  // namespace velmora::services::folders
