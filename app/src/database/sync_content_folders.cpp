// The folder writes of database/sync_content_folders.h.
#include "database/sync_content_folders.h"

#include <algorithm>

#include "database/folders.h"
#include "vl_core/log.h"

namespace velmora::database::sync_content {

using services::sync_v1::manifest::FolderManifestEntry;

namespace {

// The part of a local folder row that the writes below need: the key to address it and the time to
// compare with the entry.
struct LocalFolder {
    std::int64_t id = 0;
    std::string updated_at;
};

// A NULL updated_at is read as empty text, which sorts before any other text, so such a folder
// never counts as newer than the entry.
vl_core::sql::Result<std::optional<LocalFolder>> find_folder(Connection& conn,
                                                             std::string_view stable_id) {
    auto rows = TRY(conn.query_rows<std::int64_t, std::optional<std::string>>(
        "SELECT id, updated_at FROM folders WHERE stable_uuid = ?1", stable_id));
    if (rows.empty()) return std::optional<LocalFolder>{};
    return LocalFolder{std::get<0>(rows[0]), std::get<1>(rows[0]).value_or("")};
}

}  // namespace

Result<FolderWrite> upsert_folder(DbHandle& db, const FolderManifestEntry& entry,
                                  std::optional<std::int64_t> parent) {
    auto guard = TRY(lock_conn(db));
    Connection& conn = guard.conn();
    auto tx = TRY(vl_core::sql::Savepoint::begin(conn, "upsert_folder"));
    auto local = TRY(find_folder(conn, entry.stable_id));
    if (!local) {
        // The parent needs no cycle check here: a folder that did not exist has no subtree the
        // parent could lie in.
        TRY(conn.execute(
            "INSERT INTO folders (stable_uuid, name, parent_id, sort_order, color, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            entry.stable_id, entry.name, parent, entry.sort_order, entry.color, entry.updated_at));
    } else {
        // Times are compared as text, which is right only while both sides use the same layout. On
        // equal times the remote entry wins. Nothing has been written yet, so leaving without a
        // commit loses nothing.
        if (local->updated_at > entry.updated_at) return FolderWrite::KeptNewerLocal;
        if (parent) {
            // If A holds B and B holds C, an entry that puts A under C finds C in A's subtree; the
            // parent is dropped and A is written with a NULL parent_id.
            const auto subtree = TRY(folders::subtree_ids(conn, local->id));
            if (std::find(subtree.begin(), subtree.end(), *parent) != subtree.end()) {
                vl_core::log::warn(
                    kLogTarget, "[sync_v1] 文件夹「{}」的新父级在它自己的子树里，改放根层以免成环",
                    entry.name);
                parent.reset();
            }
        }
        TRY(conn.execute(
            "UPDATE folders SET name = ?1, parent_id = ?2, sort_order = ?3, color = ?4, "
            "updated_at = ?5 WHERE id = ?6",
            entry.name, parent, entry.sort_order, entry.color, entry.updated_at, local->id));
    }
    // Runs after both the insert and the update, in the same savepoint; a tombstone left behind
    // would list a living folder as deleted.
    TRY(conn.execute("DELETE FROM sync_tombstones WHERE kind = ?1 AND stable_uuid = ?2", "folder",
                     entry.stable_id));
    TRY(tx.commit());
    return FolderWrite::Applied;
}

Result<FolderWrite> apply_folder_tombstone(DbHandle& db, const FolderManifestEntry& entry) {
    auto guard = TRY(lock_conn(db));
    Connection& conn = guard.conn();
    auto tx = TRY(vl_core::sql::Savepoint::begin(conn, "folder_tombstone"));
    auto local = TRY(find_folder(conn, entry.stable_id));
    if (local) {
        if (local->updated_at > entry.updated_at) return FolderWrite::KeptNewerLocal;
        // Notes and direct subfolders are detached first, so none points at the row when it is
        // deleted. Deeper folders keep their parents: a subfolder reaches the top level with its
        // own tree intact.
        TRY(conn.execute("UPDATE notes SET folder_id = NULL WHERE folder_id = ?1", local->id));
        TRY(conn.execute("UPDATE folders SET parent_id = NULL WHERE parent_id = ?1", local->id));
        TRY(conn.execute("DELETE FROM folders WHERE id = ?1", local->id));
    }
    TRY(
        conn.execute("INSERT OR REPLACE INTO sync_tombstones (kind, stable_uuid, deleted_at) "
                     "VALUES (?1, ?2, ?3)",
                     "folder", entry.stable_id, entry.updated_at));
    TRY(tx.commit());
    return FolderWrite::Applied;
}

}  // namespace velmora::database::sync_content
