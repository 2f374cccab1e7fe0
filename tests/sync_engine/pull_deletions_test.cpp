// Remote deletions and the mass-delete guard.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "database/sync_v1_pull.h"
#include "pull_fixture.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/pull.h"

namespace {

using namespace velmora;
using namespace pull_test;
using test_support::StoreWriter;
namespace pull = services::sync_v1::pull;

// A batch is held only when both limits are met: at least 20 pending deletions, and more than 30
// percent of the live notes. 20 of 66 is 30.3 percent and held, 20 of 67 is 29.9 and passes; 19 of
// 19 is every note yet too few; exactly 30 of 100 passes. `allow` overrides both, even for 500 of
// 500.
TEST(MassDeleteGuard, HoldsAtLeastTwentyAndMoreThanThirtyPercent) {
    struct Case {
        std::uint64_t pending, live;
        bool allow, held;
    };
    const std::vector<Case> cases = {
        {20, 66, false, true},   {20, 67, false, false}, {19, 19, false, false},
        {30, 100, false, false}, {31, 100, false, true}, {500, 500, true, false},
        {20, 0, false, true},  // a count that could not be read is 0
        {0, 0, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pull::holds_mass_delete(c.pending, c.live, c.allow), c.held)
            << c.pending << " of " << c.live;
    }
}

class PullDeletionsTest : public ::testing::Test {
  protected:
    // Declared before `store`, whose initializer reads its path: members are built in this order
    // and destroyed in reverse, so the folder outlives the backend.
    test_support::TempDir store_dir;
    services::sync_v1::LocalBackend store{store_dir.path().string()};
    Device device;

    // `live` notes here, all synced with the store; the store's manifest
    // deletes the first `deleted` of them.
    void library(int live, int deleted) {
        std::set<std::string> doomed;
        for (int i = 0; i < live; ++i) {
            const std::string uuid = fmt::format("n{:03}", i);
            device.note(uuid, fmt::format("Note {}", i), "text");
            if (i < deleted) doomed.insert(test_support::uid(uuid));
        }
        // Computed once the notes exist, so the entries carry the paths and content hashes this
        // device itself would push.
        auto local =
            services::sync_v1::manifest::compute_local_manifest(device.db(), "1", "b").value();
        StoreWriter w;
        for (auto e : local.entries) {
            const auto id = device.value<std::int64_t>(
                "SELECT id FROM notes WHERE stable_uuid = ?1", e.stable_id);
            // Recorded before the tombstone is set below: the row says the live version was synced
            // at the note's present hash, so the note counts as unedited here.
            database::sync_v1::upsert_remote_state(device.db(), 1, id, e.remote_path,
                                                   e.content_hash, e.updated_at, false)
                .value();
            if (doomed.contains(e.stable_id)) {
                e.tombstone = true;
                // Later than the fixture_time(0) that Device::note gives the local note, so the
                // deletion is the newer change.
                e.updated_at = test_support::fixture_time(100);
            }
            w.manifest().entries.push_back(e);
        }
        ASSERT_TRUE(w.write(store).has_value());
    }
    std::int64_t live() {
        return device.value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE is_deleted = 0");
    }
    std::int64_t tombstone_rows() {
        return device.value<std::int64_t>(
            "SELECT COUNT(*) FROM sync_remote_state WHERE tombstone = 1");
    }
};

TEST_F(PullDeletionsTest, TwentyOfSixtySixIsHeldAndWritesNothing) {
    library(66, 20);
    // The text covers the remote-state rows as well as the notes, so an equal dump after the pull
    // rules out a partial write, such as a row already marked as a tombstone.
    const std::string before = device.dump();
    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->deletions_held, 20u);
    EXPECT_EQ(r->local_notes, 66u);
    EXPECT_EQ(r->deleted_local, 0u);
    EXPECT_EQ(device.dump(), before);
    EXPECT_EQ(tombstone_rows(), 0);

    // The user confirms: the same tombstones pass.
    auto confirmed = device.pull(store, true);
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_EQ(confirmed->deleted_local, 20u);
    EXPECT_EQ(confirmed->deletions_held, 0u);
    EXPECT_EQ(live(), 46);
    EXPECT_EQ(tombstone_rows(), 20);
    // The deletion is a soft one: the rows stay, flagged and with the time of deletion filled in.
    EXPECT_EQ(device.value<std::int64_t>(
                  "SELECT COUNT(*) FROM notes WHERE is_deleted = 1 AND deleted_at IS NOT NULL"),
              20);
}

TEST_F(PullDeletionsTest, TwentyOfSixtySevenPasses) {
    library(67, 20);
    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->deletions_held, 0u);
    EXPECT_EQ(r->local_notes, 67u);
    EXPECT_EQ(r->deleted_local, 20u);
    EXPECT_EQ(live(), 47);
}

// Four deletions of four notes stay below the minimum of 20, so the guard lets them through and
// each note is decided by itself.
TEST_F(PullDeletionsTest, EditWinsAndTrashedOrUnsyncedNotesAreHandledAlone) {
    library(4, 4);
    // n000: edited here since its sync; n001: already in the trash; n002: no
    // remote-state row; n003: plain deletion.
    using test_support::uid;
    // Moves the hash away from the one in the remote-state row; that difference is what marks an
    // unpushed edit.
    device.exec("UPDATE notes SET content = 'edited', content_hash = 'new' WHERE stable_uuid = ?1",
                uid("n000"));
    // Keeps every local time before the tombstones' fixture_time(100), so n000 survives by its
    // changed hash and not by being newer.
    device.exec("UPDATE notes SET updated_at = ?1", test_support::fixture_time(0));
    device.exec("UPDATE notes SET is_deleted = 1 WHERE stable_uuid = ?1", uid("n001"));
    device.exec(
        "DELETE FROM sync_remote_state WHERE note_id = (SELECT id FROM notes WHERE stable_uuid = "
        "?1)",
        uid("n002"));
    test_support::LogCapture logs;
    auto r = device.pull(store);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // n002 and n003: n000 is kept, and n001, deleted before the pull, is not counted again.
    EXPECT_EQ(r->deleted_local, 2u);
    EXPECT_EQ(device.value<std::int64_t>("SELECT is_deleted FROM notes WHERE stable_uuid = ?1",
                                         uid("n000")),
              0);
    EXPECT_TRUE(logs.contains("远端已删除笔记 Note 0 但本地有未推送改动"));
    EXPECT_EQ(device.value<std::int64_t>("SELECT is_deleted FROM notes WHERE stable_uuid = ?1",
                                         uid("n002")),
              1);
    EXPECT_EQ(device.value<std::int64_t>("SELECT is_deleted FROM notes WHERE stable_uuid = ?1",
                                         uid("n003")),
              1);
    // n002 lost its row above, so the pull has to insert one for it, not just update an existing
    // row.
    EXPECT_EQ(device.value<std::int64_t>(
                  "SELECT COUNT(*) FROM sync_remote_state s JOIN notes n ON n.id = s.note_id "
                  "WHERE s.tombstone = 1 AND n.stable_uuid IN (?1, ?2)",
                  uid("n002"), uid("n003")),
              2);
    EXPECT_EQ(tombstone_rows(), 2) << "no row for the note already in the trash";
}

}  // namespace
