// Two devices on every real store, each with its backend row made by the
// backend command: pushing and pulling in turn through the run commands they
// converge, a concurrent writer between a write and its read-back makes the
// push merge again, and a store of old hashes is re-uploaded as "v2".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "command_fixture.h"
#include "content_fixture.h"
#include "database/folders.h"
#include "faulty_backend.h"
#include "pull_fixture.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/push.h"
#include "services/sync_v1/run.h"

namespace {

using namespace velmora;
using namespace pull_test;
namespace sv = services::sync_v1;
using nlohmann::ordered_json;
using test_support::BackendOp;
using test_support::FaultKind;
using test_support::FaultyBackend;

// One device and its commands, with its backend row of the shared root.
struct Side {
    // Held by reference, so the Device must outlive the Side. It is declared before commands
    // because the default initializer of commands uses it, and members are initialized in
    // declaration order.
    Device& device;
    test_support::DeviceCommands commands{device};
    // Stays -1 until SetUp stores the id of the created row; push and pull pass it on unchecked.
    std::int64_t id = -1;

    ordered_json push() { return commands.ok("sync_v1_push", {{"id", id}}); }
    ordered_json pull() { return commands.ok("sync_v1_pull", {{"id", id}}); }
};

class PushStores : public StorePullTest {
  protected:
    void SetUp() override {
        StorePullTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // looked for here before its root is used.
        if (HasFatalFailure()) return;
        // Pointers, so that the id lands in the two members themselves and not in copies of them.
        for (Side* s : {&mine, &theirs}) {
            s->id = s->commands.create_backend(root);
            ASSERT_GT(s->id, 0);
        }
    }
    // Must stand before theirs, which binds a reference to it and builds its commands from it.
    Device other;
    Side mine{device};
    Side theirs{other};
};

TEST_P(PushStores, TwoDevicesThatPushAndPullConverge) {
    auto folder = database::folders::ensure_folder_path(device.db(), "Work").value();
    device.note("plan", "Plan", "# Plan\n\n![](vl_assets/images/plan.png)", folder);
    device.note("other", "Other", "see [[Plan]]");
    test_support::write_file(device.data_dir() / "vl_assets/images/plan.png", "PNG of the plan");
    test_support::add_content_records(device.db());

    auto first = mine.push();
    EXPECT_EQ(first["errors"], ordered_json::array());
    EXPECT_EQ(first["uploaded"], 2);
    EXPECT_EQ(first["attachmentsUploaded"], 1);
    // The order matters as much as the counts: two notes give 0/2, 1/2, 2/2, and the manifest step
    // comes only after the notes and the attachment.
    EXPECT_EQ(trail(device.events()),
              (std::vector<std::string>{"compute 0/0", "compute 0/0", "diff 0/0",
                                        "upload-batch 0/2", "upload 1/2", "upload 2/2",
                                        "attachments 1/1", "manifest 0/0", "done 0/0"}));

    auto pulled = theirs.pull();
    EXPECT_EQ(pulled["errors"], ordered_json::array());
    EXPECT_EQ(pulled["downloaded"], 2);
    EXPECT_EQ(pulled["attachmentsDownloaded"], 1);
    // A pull reports its attachments ahead of the notes, the reverse of the push above.
    EXPECT_EQ(trail(other.events()),
              (std::vector<std::string>{"compute 0/0", "diff 0/0", "attachments 1/1",
                                        "download 1/2", "download 2/2", "external", "done 0/0"}));
    other.note("theirs", "Theirs", "written on the other device");
    auto pushed = theirs.push();
    EXPECT_EQ(pushed["uploaded"], 1) << pushed.dump();
    // The image came with the pull and is already in the store, so it counts as skipped while the
    // new note is uploaded.
    EXPECT_EQ(pushed["attachmentsSkipped"], 1);

    auto back = mine.pull();
    // Only the note written on the other device comes down; the two this device sent itself are
    // not fetched again.
    EXPECT_EQ(back["downloaded"], 1) << back.dump();
    EXPECT_EQ(device.dump(false), other.dump(false));
    EXPECT_EQ(test_support::read_file(other.data_dir() / "vl_assets/images/plan.png"),
              "PNG of the plan");

    // The fixpoint: nothing left to send on either side.
    for (Side* s : {&mine, &theirs}) {
        auto again = s->push();
        EXPECT_EQ(again["uploaded"], 0);
        EXPECT_EQ(again["attachmentsUploaded"], 0);
        EXPECT_EQ(again["errors"], ordered_json::array());
    }
    auto m = store().read_manifest().value().value();
    // Two notes from this device and one from the other.
    EXPECT_EQ(m.entries.size(), 3u);
    test_support::expect_same_content(
        m, sv::manifest::compute_local_manifest(device.db(), "3.5.3", "x").value());
}

TEST_P(PushStores, AWriterBetweenWriteAndReadBackMakesThePushMergeAgain) {
    device.note("mine", "Mine", "a");
    other.note("theirs", "Theirs", "b");
    // Points at a local of the pushing thread, guarded by m, and is non-null only while that
    // object can be used.
    FaultyBackend* faulty = nullptr;
    std::mutex m;
    std::condition_variable cv;
    // The push of this device runs in the frame itself, to stall its
    // read-back; the other device's goes through the command.
    sv::RunResult<sv::SyncPushResult> stalled = std::unexpected(std::string("not run"));
    std::thread t([&] {
        stalled = sv::run_push(device.env(), mine.id, [&](const sv::PushContext& ctx) {
            FaultyBackend f(ctx.backend);
            f.add_fault({BackendOp::ReadManifest, 3, FaultKind::Stall});  // the read-back
            {
                // The fault is already in place when the pointer is published, and the inner scope
                // drops the lock before the waiting thread is notified.
                std::lock_guard lock(m);
                faulty = &f;
            }
            cv.notify_all();
            // The same run inputs with f in place of the real backend. The initializers are
            // positional, so they must follow the field order of PushContext.
            const sv::PushContext inner{ctx.db,          ctx.backend_id, f,         ctx.app_version,
                                        ctx.device_name, ctx.data_dir,   ctx.events};
            auto out = sv::push::push(inner);
            // Taken after the push has returned, so the mutex is not held during the stall. The
            // pointer is cleared before f is destroyed at the end of the lambda.
            std::lock_guard lock(m);
            faulty = nullptr;
            return out;
        });
    });
    {
        std::unique_lock lock(m);
        // The predicate covers both a spurious wake-up and a notification sent before this thread
        // began to wait.
        cv.wait(lock, [&] { return faulty != nullptr; });
    }
    faulty->wait_for_stall();
    // Runs to its end while the first push is held at its read-back, so that read-back finds a
    // manifest the other device has written since.
    auto pushed = theirs.push();
    EXPECT_EQ(pushed["uploaded"], 1) << pushed.dump();
    faulty->release_stalls();
    // Joining comes before any look at stalled, which the other thread assigns without a lock.
    t.join();
    ASSERT_TRUE(stalled) << stalled.error();
    EXPECT_FALSE(stalled->manifest_error);
    auto manifest = store().read_manifest().value().value();
    // Had either push overwritten the other's entry, one would be left. The assertion also guards
    // the two indexed reads below.
    ASSERT_EQ(manifest.entries.size(), 2u);
    EXPECT_EQ(manifest.entries[0].stable_id, test_support::uid("mine"));
    EXPECT_EQ(manifest.entries[1].stable_id, test_support::uid("theirs"));
}

TEST_P(PushStores, AStoreOfOldHashesIsUploadedAgainAsV2) {
    for (int i = 0; i < 3; ++i) device.note(fmt::format("n{}", i), "T", "x");
    EXPECT_EQ(mine.push()["uploaded"], 3);
    auto m = store().read_manifest().value().value();
    // Both marks of the old state are made by hand: no algorithm name, and hashes that cannot
    // equal the ones computed locally.
    m.hash_algo.reset();
    for (auto& e : m.entries) e.content_hash = "old-" + e.content_hash;
    ASSERT_TRUE(store().write_manifest(m));
    auto out = mine.push();
    // No note has changed since the first push, so these three uploads come from the rewritten
    // manifest alone.
    EXPECT_EQ(out["uploaded"], 3) << out.dump();
    auto after = store().read_manifest().value().value();
    EXPECT_EQ(after.hash_algo, "v2");
    for (const auto& e : after.entries) EXPECT_FALSE(e.content_hash.starts_with("old-"));
}

INSTANTIATE_TEST_SUITE_P(Stores, PushStores, test_support::store_params(test_support::kAllStores),
                         test_support::store_param_name);

}  // namespace
