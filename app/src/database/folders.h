// Folder rows: turning a slash-separated folder path into a folder id
// (creating the missing levels) and collecting all folders below a folder.
// The folder tree for the UI and the empty-folder list are in
// folder_queries.h; moves, renames and deletes in services/folders.h.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/mod.h"
#include "error.h"

namespace velmora::database::folders {

inline constexpr const char* kLogTarget = "velmora_lib::database::folders";

// Beyond this many ids a subtree walk stops; it also bounds the number of
// parameters of one level's statement and ends walks caught in a parent cycle.
inline constexpr std::size_t kSubtreeLimit = 5000;

// A node of the folder tree.
struct Folder {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent_id;  // none = top level
    std::int64_t sort_order = 0;
    std::vector<Folder> children;
    std::int64_t note_count = 0;
    std::optional<std::string> color;
};

// Fields in the UI's order, children nested; null for absent optionals.
nlohmann::ordered_json to_json(const Folder& folder);

// The first folder named exactly `name` (byte for byte) under `parent_id`,
// or at the top level when there is no parent.
Result<std::optional<std::int64_t>> find_child_folder(DbHandle& db,
                                                      std::optional<std::int64_t> parent_id,
                                                      std::string_view name);
Result<std::optional<std::int64_t>> find_child_folder(Connection& conn,
                                                      std::optional<std::int64_t> parent_id,
                                                      std::string_view name);

// The id of the folder whose stable_uuid is `uuid`; none when no folder
// carries it.
Result<std::optional<std::int64_t>> find_folder_id_by_uuid(DbHandle& db, std::string_view uuid);
Result<std::optional<std::int64_t>> find_folder_id_by_uuid(Connection& conn, std::string_view uuid);

// Inserts a folder without checking for a sibling of the same name; the
// table's triggers give it a stable id and an update time.
Result<Folder> insert_folder(DbHandle& db, std::string_view name,
                             std::optional<std::int64_t> parent_id);
Result<Folder> insert_folder(Connection& conn, std::string_view name,
                             std::optional<std::int64_t> parent_id);

// The id of the deepest level of `path` ("a / b//c/" has the levels a, b
// and c), creating each missing level under the one before; none for a path
// without levels. Not one transaction: levels created before a failure stay
// and are reused by the next call (on a held connection, unless the caller's
// transaction rolls them back).
Result<std::optional<std::int64_t>> ensure_folder_path(DbHandle& db, std::string_view path);
Result<std::optional<std::int64_t>> ensure_folder_path(Connection& conn, std::string_view path);

// `root_id` followed by every folder below it, level by level, cut off after
// the level at which the count first exceeds kSubtreeLimit. For callers that
// hold the connection lock.
vl_core::sql::Result<std::vector<std::int64_t>> subtree_ids(Connection& conn, std::int64_t root_id);

// subtree_ids under a lock of its own, for callers that do not hold it.
Result<std::vector<std::int64_t>> subtree_ids_locked(DbHandle& db, std::int64_t root_id);

// `root_id` (not looked up) followed by every folder below it, breadth first,
// each id once and without a cap: for work that must reach the whole subtree
// (deleting it, or counting what deleting it would touch). A parent cycle
// inside the subtree ends at the ids already seen. Reads the folder table
// once; for callers that hold the connection lock.
vl_core::sql::Result<std::vector<std::int64_t>> complete_subtree_ids(Connection& conn,
                                                                     std::int64_t root_id);

}  // namespace velmora::database::folders
