// A push killed at any store operation leaves a readable manifest that
// announces only what the store holds, and a push run again converges,
// sending only what the store's manifest does not list yet. Each killed push
// runs in a child process on its own copy of the database and store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "faulty_backend.h"
#include "push_fixture.h"
#include "services/sync_v1/backend_local.h"

namespace {

using namespace velmora;
using namespace push_test;
using test_support::BackendOp;
using test_support::FaultyBackend;

// Runs one push from the files in dir alone. The database handle lives only as long as the call,
// so a later push knows just what an earlier one left on disk, as after a restart of the app. A
// failed open comes back as the error of the push.
Result<SyncPushResult> push_file(const fs::path& dir, Backend& backend) {
    auto db = TRY(database::DbHandle::open((dir / "app.db").string()));
    const services::sync_v1::PushContext ctx{.db = *db,
                                             .backend_id = 1,
                                             .backend = backend,
                                             .app_version = "3.5.3",
                                             .device_name = "killed",
                                             .data_dir = dir,
                                             .events = nullptr};
    return services::sync_v1::push::push(ctx);
}

// The announced notes and attachments, checked against the store's files.
std::pair<std::size_t, std::size_t> announced(Backend& store) {
    auto m = store.read_manifest();
    EXPECT_TRUE(m.has_value()) << "the manifest stays readable";
    // A store without a manifest counts as nothing announced, {0, 0}; after such a kill the next
    // push is expected to upload all 203 notes.
    if (!m || !*m) return {0, 0};
    // Tombstones are not skipped here: this test deletes no note, so each entry must have its
    // file.
    for (const auto& e : (*m)->entries) {
        auto file = store.get_note(e.remote_path);
        EXPECT_TRUE(file && *file) << e.stable_id;
    }
    for (const auto& a : (*m)->attachments)
        EXPECT_TRUE(store.has_attachment(a.hash).value_or(false)) << a.hash;
    return {(*m)->entries.size(), (*m)->attachments.size()};
}

TEST(PushKill, AKilledPushLeavesAReadableManifestAndConverges) {
    test_support::ScratchDir work("vl-push-kill");
    ASSERT_FALSE(work.path().empty());
    const fs::path seed = work.path() / "seed";
    {
        Device a;
        // 200 plain notes and 3 with an image make the 203 uploads expected below. At ten notes a
        // batch that is 21 batch calls, each of them a place to be killed.
        for (int i = 0; i < 200; ++i)
            a.note(fmt::format("n{:03}", i), fmt::format("Note {}", i),
                   std::string(2048, 'a' + i % 26));
        for (int i = 0; i < 3; ++i)
            a.note_with_image(fmt::format("img{}", i), fmt::format("vl_assets/images/{}.png", i),
                              fmt::format("image {}", i));
        fs::copy(a.data_dir(), seed, fs::copy_options::recursive);
    }
    auto fresh_copy = [&](const std::string& name) {
        const fs::path dir = work.path() / name;
        fs::copy(seed, dir, fs::copy_options::recursive);
        fs::create_directories(dir / "store");
        return dir;
    };

    const fs::path ref = fresh_copy("reference");
    services::sync_v1::LocalBackend ref_store((ref / "store").string());
    // No fault is set, so this wrapper only counts. The killed runs start from the same seed, and
    // so reach the nth call of an operation counted here.
    FaultyBackend counter(ref_store);
    auto first = push_file(ref, counter);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_EQ(first->uploaded, 203u);
    ASSERT_TRUE(first->errors.empty()) << first->errors.front();
    const auto expected = announced(ref_store);
    EXPECT_EQ(expected, std::make_pair(std::size_t{203}, std::size_t{3}));

    int runs = 0;
    for (BackendOp op :
         {BackendOp::ReadManifest, BackendOp::PutNotesBatch, BackendOp::HasAttachment,
          BackendOp::PutAttachment, BackendOp::WriteManifest}) {
        for (std::uint64_t nth = 1; nth <= counter.calls(op); ++nth) {
            SCOPED_TRACE(fmt::format("killed at {} #{}", test_support::op_name(op), nth));
            const fs::path dir = fresh_copy(fmt::format("run-{}", runs++));
            ASSERT_TRUE(test_support::killed_in_child(dir / "store", op, nth, [&](Backend& killer) {
                (void)push_file(dir, killer);
            })) << "the child is killed at that call";

            services::sync_v1::LocalBackend s((dir / "store").string());
            // Notes are counted from the manifest, attachments from the store itself. A note file
            // without an entry is sent again, while a stored attachment is not, listed or not.
            // Killed among the attachments, the first push has written no manifest: before.first
            // is 0 and all 203 notes go again. Killed at the read-back after the manifest write,
            // before.first is 203 and no note goes again.
            const auto before = announced(s);
            const auto stored = s.list_attachments().value().size();
            auto again = push_file(dir, s);
            ASSERT_TRUE(again.has_value()) << again.error().display();
            EXPECT_TRUE(again->errors.empty()) << again->errors.front();
            EXPECT_EQ(again->uploaded, 203u - before.first) << "only what is not announced";
            EXPECT_EQ(again->attachments_uploaded, 3u - stored) << "only what is missing";
            EXPECT_EQ(announced(s), expected);
            auto third = push_file(dir, s);
            ASSERT_TRUE(third.has_value());
            EXPECT_EQ(third->uploaded + third->attachments_uploaded, 0u);
            fs::remove_all(dir);
        }
    }
    // An operation that was counted zero times adds no run, so this bound fails the test if the
    // loops stop covering the push.
    EXPECT_GE(runs, 30);
}

}  // namespace
