// Folder identity pairing between two databases, the parent-first order,
// and the sync state queries that the engine shares with the manifest.
#include "services/sync_v1/folder_sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/folders.h"
#include "database/notes.h"
#include "database/sync_v1.h"
#include "db_fixture.h"
#include "services/sync_v1/local_manifest.h"
#include "test_support.h"

namespace {

using namespace velmora;
using namespace velmora::services::sync_v1;
using manifest::FolderManifestEntry;

// Sets only identity, name, parent and tombstone. The other fields keep their defaults, so the
// tests below decide pairing and order on these four values alone.
FolderManifestEntry remote_folder(std::string id, std::string name,
                                  std::optional<std::string> parent = std::nullopt,
                                  bool tombstone = false) {
    FolderManifestEntry f;
    f.stable_id = std::move(id);
    f.name = std::move(name);
    f.parent_stable_id = std::move(parent);
    f.tombstone = tombstone;
    return f;
}

class FolderSyncTest : public test_support::DbTest {
  protected:
    // Inserts through the program's own row function, so the row gets its identity the way a real
    // folder does. Leaving out the parent makes a top-level folder.
    std::int64_t folder(const std::string& name,
                        std::optional<std::int64_t> parent = std::nullopt) {
        return database::folders::insert_folder(*db_, name, parent).value().id;
    }
    // COALESCE turns a NULL identity into an empty string, so a row without one still reads as a
    // plain string and fails a comparison with a clear value.
    std::string uuid_of(std::int64_t id) {
        return value<std::string>("SELECT COALESCE(stable_uuid, '') FROM folders WHERE id = ?1",
                                  id);
    }
};

// Builds the same three-level tree twice with different identities and lets one side adopt the
// other's. Child and Grand can match only through their parent, so one run must carry each new
// pairing down to the next level: Root first, then Child under it, then Grand.
TEST_F(FolderSyncTest, SameTreeUnderOtherIdentitiesPairsInOneRun) {
    auto root = folder("Root");
    auto child = folder("Child", root);
    auto grandchild = folder("Grand", child);
    // Kept to show afterwards that adopting an identity does not count as an edit of the folder.
    const std::string before =
        value<std::string>("SELECT updated_at FROM folders WHERE id = ?1", child);

    // The other device: the same tree, its own identities, from its manifest.
    test_support::TempDir other_dir;
    auto other = database::DbHandle::open(other_dir.file("other.db")).value();
    auto o_root = database::folders::insert_folder(*other, "Root", std::nullopt).value().id;
    auto o_child = database::folders::insert_folder(*other, "Child", o_root).value().id;
    database::folders::insert_folder(*other, "Grand", o_child).value();
    auto remote = manifest::compute_local_manifest(*other, "1", "other").value();
    ASSERT_EQ(remote.folders.size(), 3u);

    test_support::LogCapture logs;
    auto changed = folder_sync::adopt_remote_folder_uuids(*db_, remote.folders);
    ASSERT_TRUE(changed.has_value()) << changed.error().display();
    // One change for each of Root, Child and Grand.
    EXPECT_EQ(*changed, 3);
    EXPECT_EQ(logs.count("[sync_v1] 首次同步配对：3 个文件夹改用远端的 stable_uuid"), 1u);
    auto local = manifest::compute_local_manifest(*db_, "1", "here").value();
    // The same identities in the same places (the times are each device's own).
    for (std::size_t i = 0; i < 3; ++i) {
        // Comparing by index works because equal identities put both manifests in the same order.
        // Had one folder kept its old identity, the entries could also have shifted against each
        // other.
        EXPECT_EQ(local.folders[i].stable_id, remote.folders[i].stable_id);
        EXPECT_EQ(local.folders[i].name, remote.folders[i].name);
        EXPECT_EQ(local.folders[i].parent_stable_id, remote.folders[i].parent_stable_id);
        // Equal hashes here mean that the hash does not depend on the row ids or on the times,
        // which differ between the devices.
        EXPECT_EQ(local.folders[i].content_hash, remote.folders[i].content_hash);
    }
    // Only the identity changed.
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM folders WHERE id = ?1", child), before);

    // A second run finds every folder paired already.
    logs.clear();
    // Adoption is repeatable: a folder that already carries the remote identity is not counted as
    // a change, and with nothing changed the summary line is not logged.
    EXPECT_EQ(folder_sync::adopt_remote_folder_uuids(*db_, remote.folders).value(), 0);
    EXPECT_EQ(logs.count("首次同步配对"), 0u);
    // The row id survives the change of identity, so whatever refers to the folder by id still
    // finds it.
    EXPECT_EQ(database::folders::find_folder_id_by_uuid(*db_, uuid_of(grandchild)).value(),
              grandchild);
    // An unknown identity is a successful lookup with an empty result, not an error.
    EXPECT_EQ(database::folders::find_folder_id_by_uuid(*db_, "nobody").value(), std::nullopt);
}

// Each local row tests one rule. Of the seven rows only two change: 3 takes r-a and 9 takes r-kid.
// The others keep what they had, and row 5 shows that a name match with r-b does not replace an
// identity the remote list also holds, even as a tombstone under another name.
TEST_F(FolderSyncTest, CandidateRules) {
    using test_support::uid;
    // The ids are given explicitly, and 7 is inserted before 3, so the expected winner among the
    // two folders named A follows from the id and not from the insertion order.
    exec(
        "INSERT INTO folders (id, name, stable_uuid) VALUES (7, 'A', ?1), (3, 'A', ?2), "
        "(4, 'Known', ?3), (5, 'B', ?4), (6, 'case', ?5), (8, ' pad', ?6)",
        uid("l-7"), uid("l-3"), uid("r-known"), uid("r-b2"), uid("l-6"), uid("l-8"));
    exec(
        "INSERT INTO folders (id, name, parent_id, stable_uuid) VALUES (9, 'Kid', 4, ?1), "
        "(10, 'Orphan', 7, ?2)",
        uid("l-9"), uid("l-10"));
    const std::vector<FolderManifestEntry> remote{
        remote_folder(uid("r-a"), "A"),
        // A local folder whose identity the remote knows is never a candidate.
        remote_folder(uid("r-b"), "B"), remote_folder(uid("r-b2"), "Elsewhere", std::nullopt, true),
        // Already shared: its twin is claimed and its children pair under it.
        remote_folder(uid("r-known"), "Known"), remote_folder(uid("r-kid"), "Kid", uid("r-known")),
        // A parent the local side does not know: nothing below it pairs.
        remote_folder(uid("r-ghost"), "Ghost", std::nullopt, true),
        remote_folder(uid("r-orphan"), "Orphan", uid("r-ghost")),
        // Names are compared byte for byte.
        remote_folder(uid("r-case"), "Case"), remote_folder(uid("r-pad"), "pad"),
        // An identity of a form no program of ours writes is never given out.
        remote_folder("r-odd/../x", "case")};
    EXPECT_EQ(folder_sync::adopt_remote_folder_uuids(*db_, remote).value(), 2);
    EXPECT_EQ(uuid_of(3), uid("r-a"));  // the smaller id wins
    EXPECT_EQ(uuid_of(7), uid("l-7"));
    EXPECT_EQ(uuid_of(5), uid("r-b2"));
    EXPECT_EQ(uuid_of(9), uid("r-kid"));
    EXPECT_EQ(uuid_of(10), uid("l-10"));
    EXPECT_EQ(uuid_of(6), uid("l-6"));
    EXPECT_EQ(uuid_of(8), uid("l-8"));
}

// Five top-level folders would all pair, but the database refuses the third update. The first two
// stay stored, the error reaches the caller and the remaining two are not adopted.
TEST_F(FolderSyncTest, AFailingUpdateKeepsTheEarlierOnes) {
    using test_support::uid;
    std::vector<FolderManifestEntry> remote;
    for (int i = 1; i <= 5; ++i) {
        folder("F" + std::to_string(i));
        remote.push_back(remote_folder(uid("r-" + std::to_string(i)), "F" + std::to_string(i)));
    }
    // RAISE(ABORT) undoes only the statement that fired the trigger. Updates finished before it
    // are kept unless the caller rolls them back, which is what the counts below check.
    exec(
        fmt::format("CREATE TRIGGER refuse_third BEFORE UPDATE OF stable_uuid ON folders "
                    "WHEN new.stable_uuid = '{}' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                    uid("r-3")));
    test_support::LogCapture logs;
    auto result = folder_sync::adopt_remote_folder_uuids(*db_, remote);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display().find("refused"), std::string::npos);
    // Two of the five identities are present, so nothing was stored after the refusal. The next
    // query shows that the two are r-1 and r-2.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM folders WHERE stable_uuid IN (?1, ?2, ?3, "
                                  "?4, ?5)",
                                  uid("r-1"), uid("r-2"), uid("r-3"), uid("r-4"), uid("r-5")),
              2);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM folders WHERE stable_uuid IN (?1, ?2)",
                                  uid("r-1"), uid("r-2")),
              2);
    // The summary belongs to a completed run. It is absent here although two rows did change.
    EXPECT_EQ(logs.count("首次同步配对"), 0u);

    // An empty list never reaches the database.
    poison();
    // The lock is already poisoned, so a success can only come from returning before it is taken.
    // The call after this one, with a filled list, fails and proves that the lock really is
    // unusable.
    EXPECT_EQ(folder_sync::adopt_remote_folder_uuids(*db_, {}).value(), 0);
    EXPECT_FALSE(folder_sync::adopt_remote_folder_uuids(*db_, remote).has_value());
}

// The input is deliberately out of order. A parent missing from the list counts as no parent, so z
// stands at depth 0 beside a. Seven entries without a cycle can reach depth 6 at most, so depth 7
// puts x and y behind everything else, sorted by identity.
TEST(FolderOrder, ParentsFirstThenByIdentity) {
    const std::vector<FolderManifestEntry> entries{
        remote_folder("c", "c", "b"),       remote_folder("b", "b", "a"),
        remote_folder("z", "z", "missing"), remote_folder("a", "a"),
        remote_folder("y", "y", "x"),       remote_folder("x", "x", "y"),  // a cycle
        remote_folder("b2", "b2", "a")};
    std::string order;
    // Joining the identities into one string checks the order and also that no entry is dropped or
    // repeated, the cycle included.
    for (const FolderManifestEntry& e : folder_sync::order_folders_parent_first(entries)) {
        order += e.stable_id + " ";
    }
    // depth 0: a, z; depth 1: b, b2; depth 2: c; the cycle: depth 7.
    EXPECT_EQ(order, "a z b b2 c x y ");
}

using SyncStateTest = test_support::DbTest;

// Runs the engine's queries against rows planted by hand, stage by stage on one database. The
// poisoned lock comes last because later queries could not use the connection.
TEST_F(SyncStateTest, QueriesOfTheEngine) {
    auto n1 = database::notes::create_note(*db_, {"one", "", std::nullopt}).value().id;
    auto n2 = database::notes::create_note(*db_, {"two", "", std::nullopt}).value().id;
    EXPECT_TRUE(database::sync_v1::list_attachment_rows(*db_).value().empty());
    exec(
        "INSERT INTO note_attachments (note_id, local_rel_path, sha256_hex, size, mime) VALUES "
        "(?1, 'vl_assets/b.png', 'bb', 5, NULL), (?2, 'vl_assets/b2.png', 'bb', 5, NULL), "
        "(?1, 'vl_assets/a.png', 'aa', 7, 'image/png')",
        n1, n2);
    auto rows = database::sync_v1::list_attachment_rows(*db_).value();
    // Three rows hold two distinct hashes, and the result has one row per hash, ordered by hash.
    // The two files with 'bb' belong to different notes and have different paths, yet give a
    // single row.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].sha256_hex, "aa");
    EXPECT_EQ(rows[0].mime, "image/png");
    EXPECT_EQ(rows[1].sha256_hex, "bb");
    EXPECT_FALSE(rows[1].mime.has_value());

    exec(
        "INSERT INTO sync_backends (id, name, kind, config_json) VALUES (1, 'a', 'local', '{}'), "
        "(2, 'b', 'local', '{}')");
    // A backend without any stored state gives an empty map, not an error.
    EXPECT_TRUE(database::sync_v1::load_remote_state(*db_, 1).value().empty());
    exec(
        "INSERT INTO sync_remote_state (backend_id, note_id, remote_path, last_synced_hash, "
        "last_synced_ts, tombstone) VALUES (1, ?1, 'notes/x.md', 'h', 't', 2), "
        "(2, ?2, 'notes/y.md', 'h2', 't2', 0)",
        n1, n2);
    auto state = database::sync_v1::load_remote_state(*db_, 1).value();
    // Only the row of backend 1 is returned, keyed by note id. The row of n2 belongs to backend 2.
    ASSERT_EQ(state.size(), 1u);
    // The column holds 2, so any nonzero value tested here must read as true, not just 1.
    EXPECT_TRUE(state.at(n1).tombstone);
    EXPECT_EQ(state.at(n1).remote_path, "notes/x.md");

    EXPECT_EQ(database::notes::count_live_notes(*db_).value(), 2);
    EXPECT_TRUE(database::notes::soft_delete_note(*db_, n1).value());
    // A fixed old time makes it visible if the second delete writes the time again.
    exec("UPDATE notes SET deleted_at = '2026-01-01 00:00:00' WHERE id = ?1", n1);
    // Deleting a note that is already deleted reports false and leaves the first deletion time
    // alone.
    EXPECT_FALSE(database::notes::soft_delete_note(*db_, n1).value());
    EXPECT_EQ(value<std::string>("SELECT deleted_at FROM notes WHERE id = ?1", n1),
              "2026-01-01 00:00:00");
    database::notes::soft_delete_note(*db_, n2).value();
    EXPECT_EQ(database::notes::count_live_notes(*db_).value(), 0);

    exec(
        "INSERT INTO sync_tombstones (kind, stable_uuid, deleted_at) VALUES "
        "('folder', 'x', '2026-02-01 00:00:00'), ('folder', 'z', '2026-02-02 00:00:00'), "
        "('prompt', 'y', '2026-02-01 00:00:00'), ('folder', 'old', '2026-01-31 23:59:59')");
    // The lower bound is inclusive: x lies exactly on it and is returned with z, while 'old' is
    // one second earlier and y has another kind.
    auto tombs = database::sync_v1::list_tombstones(*db_, "folder", "2026-02-01 00:00:00").value();
    EXPECT_EQ(tombs.size(), 2u);
    poison();
    // A failed lock is reported as an error, so a caller can tell it from a list without
    // tombstones.
    EXPECT_EQ(database::sync_v1::list_tombstones(*db_, "folder", "").error().display(),
              "poisoned lock: another task failed inside");
}

}  // namespace
