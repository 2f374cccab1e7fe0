// The push through the run frame against every real store: two devices that
// push and pull in turn converge, a concurrent writer between a write and
// its read-back makes the push merge again, and a store of old hashes is
// re-uploaded as "v2".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "content_fixture.h"
#include "database/folders.h"
#include "faulty_backend.h"
#include "pull_fixture.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/pull.h"
#include "services/sync_v1/push.h"
#include "services/sync_v1/run.h"

namespace {

using namespace velmora;
using namespace pull_test;
namespace sv = services::sync_v1;
using test_support::BackendOp;
using test_support::FaultKind;
using test_support::FaultyBackend;

class PushStores : public StorePullTest {
  protected:
    void SetUp() override {
        StorePullTest::SetUp();
        if (HasFatalFailure()) return;
        use_store(other, root);
    }
    static sv::RunResult<sv::SyncPushResult> push(Device& d) {
        return sv::run_push(d.env(), 1, sv::push::push);
    }
    static sv::RunResult<SyncPullResult> pull(Device& d) {
        return sv::run_pull(d.env(), 1, false, sv::pull::pull);
    }
    Device other;
};

TEST_P(PushStores, TwoDevicesThatPushAndPullConverge) {
    auto folder = database::folders::ensure_folder_path(device.db(), "Work").value();
    device.note("plan", "Plan", "# Plan\n\n![](vl_assets/images/plan.png)", folder);
    device.note("other", "Other", "see [[Plan]]");
    test_support::write_file(device.data_dir() / "vl_assets/images/plan.png", "PNG of the plan");
    test_support::add_content_records(device.db());

    auto first = push(device);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->errors.empty()) << first->errors.front();
    EXPECT_EQ(first->uploaded, 2u);
    EXPECT_EQ(first->attachments_uploaded, 1u);
    EXPECT_EQ(trail(device.events()),
              (std::vector<std::string>{"compute 0/0", "compute 0/0", "diff 0/0",
                                        "upload-batch 0/2", "upload 1/2", "upload 2/2",
                                        "attachments 1/1", "manifest 0/0", "done 0/0"}));

    auto pulled = pull(other);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_TRUE(pulled->errors.empty()) << pulled->errors.front();
    other.note("theirs", "Theirs", "written on the other device");
    auto theirs = push(other);
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ(theirs->uploaded, 1u);
    EXPECT_EQ(theirs->attachments_skipped, 1u);

    auto back = pull(device);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->downloaded, 1u);
    EXPECT_EQ(device.dump(false), other.dump(false));
    EXPECT_EQ(test_support::read_file(other.data_dir() / "vl_assets/images/plan.png"),
              "PNG of the plan");

    // The fixpoint: nothing left to send on either side.
    for (Device* d : {&device, &other}) {
        auto again = push(*d);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->uploaded, 0u);
        EXPECT_EQ(again->attachments_uploaded, 0u);
        EXPECT_TRUE(again->errors.empty()) << again->errors.front();
    }
    auto m = store().read_manifest().value().value();
    EXPECT_EQ(m.entries.size(), 3u);
    test_support::expect_same_content(
        m, sv::manifest::compute_local_manifest(device.db(), "3.5.3", "x").value());
}

TEST_P(PushStores, AWriterBetweenWriteAndReadBackMakesThePushMergeAgain) {
    device.note("mine", "Mine", "a");
    other.note("theirs", "Theirs", "b");
    FaultyBackend* faulty = nullptr;
    std::mutex m;
    std::condition_variable cv;
    sv::RunResult<sv::SyncPushResult> mine = std::unexpected(std::string("not run"));
    std::thread t([&] {
        mine = sv::run_push(device.env(), 1, [&](const sv::PushContext& ctx) {
            FaultyBackend f(ctx.backend);
            f.add_fault({BackendOp::ReadManifest, 3, FaultKind::Stall});  // the read-back
            {
                std::lock_guard lock(m);
                faulty = &f;
            }
            cv.notify_all();
            const sv::PushContext inner{ctx.db,          ctx.backend_id, f,         ctx.app_version,
                                        ctx.device_name, ctx.data_dir,   ctx.events};
            auto out = sv::push::push(inner);
            std::lock_guard lock(m);
            faulty = nullptr;
            return out;
        });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return faulty != nullptr; });
    }
    faulty->wait_for_stall();
    auto theirs = push(other);
    ASSERT_TRUE(theirs) << theirs.error();
    faulty->release_stalls();
    t.join();
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_FALSE(mine->manifest_error);
    auto manifest = store().read_manifest().value().value();
    ASSERT_EQ(manifest.entries.size(), 2u);
    EXPECT_EQ(manifest.entries[0].stable_id, "mine");
    EXPECT_EQ(manifest.entries[1].stable_id, "theirs");
}

TEST_P(PushStores, AStoreOfOldHashesIsUploadedAgainAsV2) {
    for (int i = 0; i < 3; ++i) device.note(fmt::format("n{}", i), "T", "x");
    ASSERT_TRUE(push(device));
    auto m = store().read_manifest().value().value();
    m.hash_algo.reset();
    for (auto& e : m.entries) e.content_hash = "old-" + e.content_hash;
    ASSERT_TRUE(store().write_manifest(m));
    auto out = push(device);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->uploaded, 3u);
    auto after = store().read_manifest().value().value();
    EXPECT_EQ(after.hash_algo, "v2");
    for (const auto& e : after.entries) EXPECT_FALSE(e.content_hash.starts_with("old-"));
}

INSTANTIATE_TEST_SUITE_P(Stores, PushStores, test_support::store_params(test_support::kAllStores),
                         test_support::store_param_name);

}  // namespace
