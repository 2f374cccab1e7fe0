// Remote folders in the pull: parents first, cycles refused, tombstones that
// re-home notes and subfolders, and local changes that are newer than the
// remote's kept.
#include <gtest/gtest.h>

#include "database/folders.h"
#include "database/sync_content_folders.h"
#include "db_fixture.h"
#include "services/sync_v1/folder_sync.h"

namespace {

using namespace velmora;
using services::sync_v1::manifest::FolderManifestEntry;
namespace folder_sync = services::sync_v1::folder_sync;

// The default time is later than the one local() sets, so a remote entry wins unless a test passes
// other times. Order and colour are fixed so that a test can check they were stored.
FolderManifestEntry folder(std::string id, std::string name, std::optional<std::string> parent,
                           std::string updated = "2024-05-01 10:00:00", bool tombstone = false) {
    FolderManifestEntry f;
    f.stable_id = std::move(id);
    f.name = std::move(name);
    f.parent_stable_id = std::move(parent);
    f.updated_at = std::move(updated);
    f.tombstone = tombstone;
    f.sort_order = 7;
    f.color = "#f00";
    return f;
}

// Tests seed local folders, run one pull over a list of remote entries, then check the tree by
// stable id.
class FolderApplyTest : public test_support::DbTest {
  protected:
    std::vector<std::string> apply(std::vector<FolderManifestEntry> list) {
        std::vector<std::string> errors;
        folder_sync::apply_remote_folders(*db_, list, errors);
        return errors;
    }
    // "name<parent name" of the folder with that stable id; "" when gone.
    std::string where(const std::string& uuid) {
        // The inner COALESCE gives a top-level folder an empty parent, as in "Orphan<"; the outer
        // one turns the NULL of a missing row into "".
        return value<std::string>(
            "SELECT COALESCE((SELECT f.name || '<' || COALESCE(p.name, '') FROM folders f "
            "LEFT JOIN folders p ON p.id = f.parent_id WHERE f.stable_uuid = ?1), '')",
            uuid);
    }
    std::int64_t local(const std::string& uuid, const std::string& name,
                       std::optional<std::int64_t> parent = std::nullopt,
                       const std::string& updated = "2024-04-01 00:00:00") {
        // The folder is inserted the usual way, then gets a known stable id and time by SQL. The
        // returned row id serves as parent or as a note's folder.
        const auto id = database::folders::insert_folder(*db_, name, parent).value().id;
        exec("UPDATE folders SET stable_uuid = ?1, updated_at = ?2 WHERE id = ?3", uuid, updated,
             id);
        return id;
    }
};

TEST_F(FolderApplyTest, ParentsComeFirstAndMissingParentsMeanTheTopLevel) {
    test_support::LogCapture logs;
    // The child is listed before its parent, so a pull that kept the list's order would not find
    // "p" yet. "s" names itself as parent and must not become its own ancestor.
    const auto errors = apply({folder("c", "Child", "p"), folder("p", "Parent", std::nullopt),
                               folder("o", "Orphan", "nowhere"), folder("s", "Self", "s")});
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(where("c"), "Child<Parent");
    EXPECT_EQ(where("o"), "Orphan<");
    EXPECT_EQ(where("s"), "Self<");
    EXPECT_TRUE(logs.contains("[sync_v1] 文件夹「Orphan」的父级本地不存在，先放根层"));
    EXPECT_EQ(value<std::string>(
                  "SELECT sort_order || color || updated_at FROM folders WHERE stable_uuid = 'c'"),
              "7#f002024-05-01 10:00:00");
}

TEST_F(FolderApplyTest, AMoveUnderItsOwnDescendantPutsTheFolderAtTheTopLevel) {
    const auto a = local("a", "A");
    local("b", "B", a);
    test_support::LogCapture logs;
    // Locally B lies under A, and the remote now puts A under B. Applied as given, A and B would
    // hold each other and neither would hang from the top level.
    EXPECT_TRUE(apply({folder("a", "A", "b")}).empty());
    EXPECT_EQ(where("a"), "A<");
    EXPECT_EQ(where("b"), "B<A");
    EXPECT_TRUE(logs.contains("改放根层以免成环"));
}

TEST_F(FolderApplyTest, ATombstoneLeavesNotesAndSubfoldersAtTheTopLevel) {
    const auto gone = local("gone", "Gone");
    local("sub", "Sub", gone);
    const auto n1 = exec(
        "INSERT INTO notes (title, content, folder_id, is_deleted) VALUES ('a', '', ?1, 0)", gone);
    // This note is marked deleted, yet it must leave the folder just like the live one.
    const auto n2 = exec(
        "INSERT INTO notes (title, content, folder_id, is_deleted) VALUES ('b', '', ?1, 1)", gone);
    // An older local tombstone for "back", which the remote lists as a live folder with a later
    // time.
    exec(
        "INSERT INTO sync_tombstones (kind, stable_uuid, deleted_at) VALUES ('folder', 'back', "
        "'2024-01-01 00:00:00')");
    // "never" has no local row, but its tombstone must still be recorded.
    const auto errors = apply({folder("gone", "", std::nullopt, "2024-05-01 10:00:00", true),
                               folder("never", "", std::nullopt, "2024-05-02 10:00:00", true),
                               folder("back", "Back", std::nullopt)});
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(where("gone"), "");
    EXPECT_EQ(where("sub"), "Sub<");
    EXPECT_EQ(where("back"), "Back<");
    for (auto n : {n1, n2}) {
        // The expression is 1 only when the note has no folder and the move has been given a time.
        EXPECT_EQ(
            value<std::int64_t>(
                "SELECT folder_id IS NULL AND folder_moved_at IS NOT NULL FROM notes WHERE id = ?1",
                n),
            1);
    }
    // The inner query sorts the rows before they are joined. Each tombstone carries its entry's
    // updated_at as deleted_at, and the absence of "back" shows that its old one was removed.
    EXPECT_EQ(value<std::string>(
                  "SELECT group_concat(stable_uuid || '@' || deleted_at, ';') FROM "
                  "(SELECT * FROM sync_tombstones WHERE kind = 'folder' ORDER BY stable_uuid)"),
              "gone@2024-05-01 10:00:00;never@2024-05-02 10:00:00");
}

TEST_F(FolderApplyTest, ALocalChangeNewerThanTheRemoteIsNotUndone) {
    const auto top = local("top", "Top");
    // Both local folders changed in June and the remote entries date from May, so neither the
    // rename nor the tombstone may apply.
    local("renamed", "Renamed here", std::nullopt, "2024-06-01 00:00:00");
    local("kept", "Kept", top, "2024-06-01 00:00:00");
    EXPECT_TRUE(apply({folder("renamed", "Old name", std::nullopt, "2024-05-01 10:00:00"),
                       folder("kept", "", std::nullopt, "2024-05-01 10:00:00", true)})
                    .empty());
    EXPECT_EQ(where("renamed"), "Renamed here<");
    EXPECT_EQ(where("kept"), "Kept<Top");
    // A tombstone recorded here would mark as deleted a folder that was kept.
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM sync_tombstones WHERE stable_uuid = 'kept'"), 0);
}

TEST_F(FolderApplyTest, AFailingFolderIsReportedAndTheOthersGoOn) {
    // The trigger makes the database itself refuse one insert, so the error comes from a real
    // failed statement.
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON folders WHEN new.name = 'Bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The failing folder comes first in the list, so "Good" arriving shows that the pull went on
    // after the error.
    const auto errors =
        apply({folder("x", "Bad", std::nullopt), folder("y", "Good", std::nullopt)});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("同步文件夹 Bad 失败: ")) << errors[0];
    EXPECT_EQ(where("y"), "Good<");
    EXPECT_EQ(where("x"), "");
}

}  // namespace
