// The pull through the run frame, as the commands and the scheduler start
// it, on every real store (the frame opens the backend row by its kind):
// progress events in order with the attachments before the notes, and a
// held batch of deletions leaving its notice as the backend's last error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pull_fixture.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/run.h"

namespace {

using namespace velmora;
using namespace pull_test;
using test_support::StoreWriter;
namespace sv = services::sync_v1;

// The device's backend row 1 is the store: the frame opens it by its kind.
class PullFrameTest : public StorePullTest {
  protected:
    sv::RunResult<SyncPullResult> run(bool allow = false) {
        return sv::run_pull(device.env(), 1, allow, sv::pull::pull);
    }
};

TEST_P(PullFrameTest, AttachmentsComeBeforeTheNotesAndTheRunIsRecorded) {
    StoreWriter w;
    for (int i = 1; i <= 3; ++i)
        w.add_note(entry(fmt::format("n{}", i), fmt::format("Note {}", i), i), "body");
    w.add_attachment("first image", {"vl_assets/images/a.png"});
    w.add_attachment("second image", {"vl_assets/images/b.png"});
    ASSERT_TRUE(w.write(store()).has_value());

    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->downloaded, 3u);
    EXPECT_EQ(outcome->attachments_downloaded, 2u);
    EXPECT_TRUE(outcome->errors.empty());
    EXPECT_EQ(trail(device.events()),
              (std::vector<std::string>{"compute 0/0", "diff 0/0", "attachments 1/2",
                                        "attachments 2/2", "download 1/3", "download 2/3",
                                        "download 3/3", "external", "done 0/0"}));
    EXPECT_EQ(test_support::read_file(device.data_dir() / "vl_assets/images/b.png"),
              "second image");
    EXPECT_NE(device.value<std::string>(
                  "SELECT COALESCE(last_pull_ts, '') FROM sync_backends WHERE id = 1"),
              "");
    EXPECT_EQ(device.value<std::string>(
                  "SELECT COALESCE(last_error, 'none') FROM sync_backends WHERE id = 1"),
              "none");
}

TEST_P(PullFrameTest, AHeldBatchLeavesItsNoticeAsTheLastError) {
    StoreWriter w;
    for (int i = 0; i < 25; ++i) {
        device.note(fmt::format("n{:02}", i), fmt::format("Note {}", i), "text");
        auto e = entry(fmt::format("n{:02}", i), fmt::format("Note {}", i), 100);
        e.tombstone = true;
        w.manifest().entries.push_back(e);
    }
    ASSERT_TRUE(w.write(store()).has_value());
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->deletions_held, 25u);
    EXPECT_EQ(device.value<std::string>("SELECT last_error FROM sync_backends WHERE id = 1"),
              sv::hold_notice(25, 25));
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE is_deleted = 0"), 25);

    auto confirmed = run(true);
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_EQ(confirmed->deleted_local, 25u);
    EXPECT_EQ(device.value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE is_deleted = 0"), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, PullFrameTest,
                         test_support::store_params(test_support::kAllStores),
                         test_support::store_param_name);

}  // namespace
