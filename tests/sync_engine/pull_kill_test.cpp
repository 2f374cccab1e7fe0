// A pull killed at any store operation and run again ends where an
// uninterrupted pull ends, and a second pull changes nothing. Each killed
// pull runs in a child process on its own copy of the database and store;
// the parent then runs the pull again on what the child left behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/folders.h"
#include "faulty_backend.h"
#include "pull_fixture.h"
#include "services/sync_v1/pull.h"
#include "util/hash.h"

namespace {

using namespace velmora;
using namespace pull_test;
using test_support::BackendOp;
using test_support::FaultyBackend;
namespace fs = std::filesystem;

// Publishes a library to a local store, then pulls it once through a counting backend to get a
// reference dump and the number of calls of each operation. Those counts bound the loops that
// follow, which kill one child pull per call. Each killed run starts from copies of the same blank
// database and published store, so its dump can be compared with the reference.
TEST(PullKill, AKilledPullRunAgainEndsAsAnUninterruptedOne) {
    // The published library: 200 notes in folders with tags, one of them
    // daily and one hidden, and one entry whose note file is missing.
    test_support::ScratchDir work("vl-pull-kill");
    ASSERT_FALSE(work.path().empty());
    const fs::path store_dir = work.path() / "store";
    {
        Device a;
        auto folders = std::vector<std::optional<std::int64_t>>{
            std::nullopt, database::folders::ensure_folder_path(a.db(), "A").value(),
            database::folders::ensure_folder_path(a.db(), "A/B").value()};
        a.exec("INSERT INTO tags (name) VALUES ('t1'), ('t2')");
        for (int i = 0; i < 200; ++i) {
            // Length and letter vary with i, so contents differ: note 0 is 2048 times 'a', note
            // 199 is 6028 times 'r'. The folder cycles through none, A and A/B.
            const auto id =
                a.note(fmt::format("n{:03}", i), fmt::format("Note {}", i),
                       std::string(2048 + 20 * i, static_cast<char>('a' + i % 26)), folders[i % 3]);
            // The SELECT has no WHERE, so each fourth note gets both tags: 50 notes, 100 rows. For
            // example n008 lies in A/B with both tags, while n007 lies in A with none.
            if (i % 4 == 0)
                a.exec("INSERT INTO note_tags (note_id, tag_id) SELECT ?1, id FROM tags", id);
        }
        a.exec("UPDATE notes SET is_daily = 1, daily_date = '2024-05-01' WHERE stable_uuid = ?1",
               test_support::uid("n007"));
        a.exec("UPDATE notes SET is_hidden = 1 WHERE stable_uuid = ?1", test_support::uid("n008"));
        fs::create_directories(store_dir);
        services::sync_v1::LocalBackend store(store_dir.string());
        publish(a, store);
        auto m = store.read_manifest().value().value();
        // Added to the manifest only, with no file put in the store. It accounts for the single
        // error expected below, beside 200 downloads from 201 entries.
        auto lost = entry("lost", "Lost", 5);
        lost.remote_path = "notes/lost.md";
        m.entries.push_back(lost);
        for (int i = 0; i < 3; ++i) {
            const std::string bytes = fmt::format("image bytes {}", i);
            services::sync_v1::manifest::AttachmentEntry a;
            a.hash = util::sha256_hex(bytes);
            a.size = static_cast<std::int64_t>(bytes.size());
            a.ext = "png";
            a.paths = {fmt::format("vl_assets/images/{}.png", i)};
            ASSERT_TRUE(store.put_attachment(a.hash, bytes).has_value());
            m.attachments.push_back(a);
        }
        ASSERT_TRUE(store.write_manifest(m).has_value());
    }
    // A migrated empty database to copy for every run.
    const fs::path blank = work.path() / "blank";
    fs::create_directories(blank);
    { database::DbHandle::open((blank / "app.db").string()).value(); }

    // The store is copied along with the database, so that whatever a run changes there cannot
    // reach the next run.
    auto fresh_copy = [&](const std::string& name) {
        const fs::path dir = work.path() / name;
        fs::create_directories(dir / "store");
        fs::copy(blank / "app.db", dir / "app.db");
        fs::copy(store_dir, dir / "store", fs::copy_options::recursive);
        return dir;
    };

    // The uninterrupted pull, counted by operation.
    const fs::path ref = fresh_copy("reference");
    services::sync_v1::LocalBackend ref_store((ref / "store").string());
    FaultyBackend counter(ref_store);
    auto first = pull_file(ref, counter);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->downloaded, 200u);
    ASSERT_EQ(first->errors.size(), 1u);
    const std::string expected = dump_file(ref);
    // A separate counter keeps the counts in `counter` those of one pull. Were it reused, the
    // loops below could ask for a kill at a call that a single pull never reaches.
    FaultyBackend second_counter(ref_store);
    auto second = pull_file(ref, second_counter);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->downloaded, 0u);
    EXPECT_EQ(second->attachments_downloaded, 0u);
    EXPECT_EQ(second_counter.calls(BackendOp::GetAttachment), 0u)
        << "the attachments are here already";
    EXPECT_EQ(dump_file(ref), expected) << "two pulls equal one";

    int runs = 0;
    for (BackendOp op : {BackendOp::ReadManifest, BackendOp::ListRootFiles, BackendOp::GetNote,
                         BackendOp::GetAttachment, BackendOp::WriteManifest}) {
        // Calls are numbered from 1 and the last is included: three calls give kills at 1, 2 and
        // 3, and an operation never called gives no run.
        for (std::uint64_t nth = 1; nth <= counter.calls(op); ++nth) {
            SCOPED_TRACE(fmt::format("killed at {} #{}", test_support::op_name(op), nth));
            const fs::path dir = fresh_copy(fmt::format("run-{}", runs++));
            // The pull's result is dropped because the child should die before returning it. A
            // child that finished would leave nothing interrupted to test.
            ASSERT_TRUE(test_support::killed_in_child(dir / "store", op, nth, [&](Backend& killer) {
                (void)pull_file(dir, killer);
            })) << "the child is killed at that call";

            services::sync_v1::LocalBackend s((dir / "store").string());
            auto again = pull_file(dir, s);
            ASSERT_TRUE(again.has_value()) << again.error().display();
            EXPECT_EQ(dump_file(dir), expected);
            for (int i = 0; i < 3; ++i) {
                // Compares the bytes on disk, so an image left cut short by the kill fails here
                // even though its file exists.
                EXPECT_EQ(test_support::read_file(dir / fmt::format("vl_assets/images/{}.png", i)),
                          fmt::format("image bytes {}", i));
            }
            fs::remove_all(dir);
        }
    }
    // With counts of zero the loops would pass without checking anything; this floor makes that
    // fail.
    EXPECT_GE(runs, 205);
}

}  // namespace
