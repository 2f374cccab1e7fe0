// Edits made within the second their note was last synced in, and the syncs
// around them (several edits and pushes in one second, an edit right after a
// pull): every edit reaches the store and the other device, and no device
// keeps its own pushed version as a conflict copy. Two devices that edit
// one note in one second still get the conflict copy. Over a local folder
// and a WebDAV server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faulty_backend.h"
#include "push_fixture.h"
#include "services/sync_v1/content_sync.h"
#include "services/sync_v1/note_md.h"
#include "util/hash.h"

namespace {

using namespace push_test;
namespace sv = velmora::services::sync_v1;

bool no_conflict_copies(Device& d) {
    return !fs::exists(d.conflict_dir()) || fs::is_empty(d.conflict_dir());
}

// Two devices over a fresh root of the parameter's store, both holding the
// note "n1" as synced at the fixture's first second: a made and pushed it,
// b pulled it.
class EditsNearSync : public test_support::StoreTest {
  protected:
    void start() {
        store_ = factory().fresh_backend();
        a_ = std::make_unique<Device>("device-a");
        b_ = std::make_unique<Device>("device-b");
        a_->note("n1", "Shared", "v0");
        push(*a_, 1);
        pull(*b_);
    }
    Backend& store() { return *store_; }
    Device& a() { return *a_; }
    Device& b() { return *b_; }

    // A push without error lines that uploads `uploaded` notes.
    void push(Device& d, std::uint64_t uploaded) {
        auto pushed = d.push(store());
        ASSERT_TRUE(pushed) << pushed.error().display();
        EXPECT_TRUE(pushed->errors.empty()) << pushed->errors.front();
        EXPECT_EQ(pushed->uploaded, uploaded);
    }
    // A pull without error lines and without a conflict.
    void pull(Device& d) {
        auto pulled = d.pull(store());
        ASSERT_TRUE(pulled) << pulled.error().display();
        EXPECT_TRUE(pulled->errors.empty()) << pulled->errors.front();
        EXPECT_EQ(pulled->conflicts, 0u) << "no conflict copy of a device's own version";
    }
    std::string content(Device& d) {
        return d.value<std::string>("SELECT content FROM notes WHERE stable_uuid = ?1",
                                    test_support::uid("n1"));
    }
    // Every live note entry of the store's manifest names, by its
    // contentHash, the version its note file holds.
    void expect_files_match_their_entries() {
        auto m = manifest_of(store());
        ASSERT_TRUE(m);
        for (const auto& e : m->entries) {
            if (e.tombstone) continue;
            auto file = store().get_note(e.remote_path);
            ASSERT_TRUE(file && *file) << e.title;
            const auto parsed = sv::note_md::parse_note_md(**file, e.title);
            EXPECT_EQ(
                sv::content_sync::note_hash_v2(
                    parsed.title, false, velmora::util::sha256_hex(parsed.body), std::nullopt),
                e.content_hash)
                << e.title << ": the manifest names another version than its file holds";
        }
    }

  private:
    std::unique_ptr<Backend> store_;
    std::unique_ptr<Device> a_, b_;
};

TEST_P(EditsNearSync, EveryEditInTheSecondOfTheLastSyncReachesTheOtherDevice) {
    // The edits are stamped with the fixture's first second (the second the
    // note was first synced in, which the pushes after it move past) unless
    // a step says otherwise.
    enum class Op { Edit, Push, Pull };
    struct Step {
        char device;
        Op op;
        std::string text = {};
        // The edit's second, after the fixture's first.
        int at = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string last_edit;
    };
    const std::vector<Case> cases = {
        {"two edits and two pushes",
         {{'a', Op::Edit, "e1"}, {'a', Op::Push}, {'a', Op::Edit, "e2"}, {'a', Op::Push}},
         "e2"},
        {"three edits and three pushes",
         {{'a', Op::Edit, "e1"},
          {'a', Op::Push},
          {'a', Op::Edit, "e2"},
          {'a', Op::Push},
          {'a', Op::Edit, "e3"},
          {'a', Op::Push}},
         "e3"},
        {"a second edit pulled over before its push",
         {{'a', Op::Edit, "e1"},
          {'a', Op::Push},
          {'a', Op::Edit, "e2"},
          {'a', Op::Pull},
          {'a', Op::Push}},
         "e2"},
        {"an edit in the second the last push gave the note",
         {{'a', Op::Edit, "e1"}, {'a', Op::Push}, {'a', Op::Edit, "e2", 1}, {'a', Op::Push}},
         "e2"},
        {"an edit right after a pull took the other device's pushed edit",
         {{'a', Op::Edit, "e1"},
          {'a', Op::Push},
          {'b', Op::Pull},
          {'b', Op::Edit, "b's edit"},
          {'b', Op::Pull},
          {'b', Op::Push}},
         "b's edit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_FALSE(HasFatalFailure());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(fmt::format("step {}", i + 1));
            Device& d = step.device == 'a' ? a() : b();
            switch (step.op) {
                case Op::Edit:
                    d.edit("n1", step.text, step.at);
                    break;
                case Op::Push:
                    push(d, 1);
                    break;
                case Op::Pull:
                    pull(d);
                    break;
            }
        }
        expect_files_match_their_entries();
        // Both devices in step afterwards, with nothing left to move.
        for (Device* d : {&a(), &b(), &a()}) {
            pull(*d);
            push(*d, 0);
        }
        EXPECT_EQ(content(a()), c.last_edit);
        EXPECT_EQ(content(b()), c.last_edit);
        EXPECT_TRUE(no_conflict_copies(a()));
        EXPECT_TRUE(no_conflict_copies(b()));
    }
}

TEST_P(EditsNearSync, TwoDevicesEditingInOneSecondStillConflict) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    a().edit("n1", "A's edit", 0);
    b().edit("n1", "B's edit", 0);
    push(a(), 1);
    auto pulled = b().pull(store());
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_EQ(pulled->conflicts, 1u);
    EXPECT_EQ(content(b()), "B's edit");
    EXPECT_FALSE(no_conflict_copies(b()));
    push(b(), 0);
    expect_files_match_their_entries();
    pull(a());
    EXPECT_EQ(content(a()), "A's edit");
}

TEST_P(EditsNearSync, AnEditWhileAPushRunsGoesUpWithTheNextPush) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    a().edit("n1", "e1", 0);
    // The push waits once its manifest is computed; the note is edited again.
    test_support::FaultyBackend paused(store());
    paused.add_fault({test_support::BackendOp::ReadManifest, 1, test_support::FaultKind::Stall});
    velmora::Result<SyncPushResult> raced = std::unexpected(velmora::AppError::custom("not run"));
    std::thread push_thread([&] { raced = a().push(paused); });
    ASSERT_TRUE(paused.wait_for_stall());
    a().edit("n1", "e2", 0);
    paused.release_stalls();
    push_thread.join();
    ASSERT_TRUE(raced) << raced.error().display();
    EXPECT_TRUE(raced->errors.empty()) << raced->errors.front();
    expect_files_match_their_entries();
    pull(b());

    push(a(), 1);
    expect_files_match_their_entries();
    pull(b());
    EXPECT_EQ(content(b()), "e2");
    EXPECT_TRUE(no_conflict_copies(a()));
    EXPECT_TRUE(no_conflict_copies(b()));
}

INSTANTIATE_TEST_SUITE_P(Stores, EditsNearSync,
                         test_support::store_params({test_support::StoreKind::Local,
                                                     test_support::StoreKind::Rclone}),
                         test_support::store_param_name);

}  // namespace
