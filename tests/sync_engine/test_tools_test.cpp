// The tools the engine's fault tests stand on: the store writer must build a
// store that another device reads as its own push would have left it, and
// the faulty backend must misbehave exactly where it is told to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "database/notes.h"
#include "db_helpers.h"
#include "engine_fixture.h"
#include "faulty_backend.h"
#include "services/sync_v1/backend_local.h"
#include "services/sync_v1/local_manifest.h"
#include "services/sync_v1/note_md.h"
#include "store_writer.h"
#include "util/hash.h"

namespace {

namespace sv = velmora::services::sync_v1;
using test_support::BackendOp;
using test_support::FaultKind;

TEST(StoreWriter, StoreReadsBackAsADevicesOwnPush) {
    test_support::TempDir root;
    sv::LocalBackend store(root.path().string());
    test_support::StoreWriter writer;
    // Quotes and non-ASCII text in the title check that the note file's header escapes them in a
    // way the parser can undo.
    auto first = test_support::note_entry("n-1", "标题 \"one\"");
    first.folder_path = "A/B";
    writer.add_note(first, "正文\n第二行");
    // The length 3 is given because the literal starts with a zero byte; without it the string
    // would end there and be empty.
    writer.add_encrypted_note(test_support::note_entry("n-2", "secret"),
                              std::string("\x00\x01\xff", 3));
    writer.add_entry_only(test_support::note_entry("n-3", "dangling"));
    const auto& att = writer.add_attachment("PNGDATA", {"vl_assets/images/a.png"});
    ASSERT_TRUE(writer.write(store));

    auto manifest = store.read_manifest();
    // Two layers are checked: the outer result says whether the read worked, the inner optional
    // whether a manifest exists.
    ASSERT_TRUE(manifest && *manifest) << (manifest ? "none" : manifest.error().display());
    EXPECT_EQ((*manifest)->hash_algo, "v2");
    // Three entries are listed although just two note files were written; the third is the
    // dangling one.
    ASSERT_EQ((*manifest)->entries.size(), 3u);
    using test_support::uid;
    EXPECT_EQ((*manifest)->entries[0].remote_path, "notes/" + uid("n-1") + ".md");
    EXPECT_EQ(**store.get_attachment(att.hash), "PNGDATA");
    EXPECT_EQ(att.hash, velmora::util::sha256_hex("PNGDATA"));

    auto file = store.get_note("notes/" + uid("n-1") + ".md");
    ASSERT_TRUE(file && *file);
    auto parsed = sv::note_md::parse_note_md(**file, "fallback");
    EXPECT_EQ(parsed.title, "标题 \"one\"");
    EXPECT_EQ(parsed.body, "正文\n第二行");
    // The bytes 00 01 ff split into the six-bit groups 0, 0, 7 and 63, which Base64 writes as A,
    // A, H and /.
    EXPECT_EQ(**store.get_note("notes/" + uid("n-2") + ".md"), "AAH/");
    // A missing file is a successful read with an empty optional, not an error; hence the single
    // dereference.
    EXPECT_FALSE(*store.get_note("notes/" + uid("n-3") + ".md"));

    // The hash is the one a device computes for the same note.
    test_support::Device device;
    // The same title and body, but no folder, while the store's entry sits in "A/B". The hashes
    // must still agree, so the folder is no part of a note's hash.
    velmora::database::notes::NoteInput input;
    input.title = "标题 \"one\"";
    input.content = "正文\n第二行";
    auto note = velmora::database::notes::create_note(device.db(), input);
    ASSERT_TRUE(note);
    auto local = sv::manifest::compute_local_manifest(device.db(), "3.5.3", "d");
    ASSERT_TRUE(local);
    ASSERT_EQ(local->entries.size(), 1u);
    EXPECT_EQ(local->entries[0].content_hash, (*manifest)->entries[0].content_hash);
}

TEST(FaultyBackend, FaultsHitTheCallsTheyName) {
    test_support::TempDir root;
    sv::LocalBackend store(root.path().string());
    ASSERT_TRUE(store.put_note("a.md", "0123456789"));
    test_support::FaultyBackend faulty(store);
    // nth counts the calls of one operation from 1, so these faults line up with the second, third
    // and fourth get_note below, and call 1 passes through untouched.
    faulty.add_fault(
        {.op = BackendOp::GetNote, .nth = 2, .kind = FaultKind::Fail, .text = "连接被重置"});
    faulty.add_fault({.op = BackendOp::GetNote, .nth = 3, .kind = FaultKind::Corrupt});
    faulty.add_fault({.op = BackendOp::GetNote, .nth = 4, .kind = FaultKind::Cut});
    // With nth 0 and from 5 the fault covers the fifth call and those after it. Kind None makes
    // the file look absent instead of failing.
    faulty.add_fault({.op = BackendOp::GetNote, .nth = 0, .kind = FaultKind::None, .from = 5});
    faulty.add_fault(
        {.op = BackendOp::ReadManifest, .nth = 1, .kind = FaultKind::Corrupt, .text = "坏"});

    EXPECT_EQ(**faulty.get_note("a.md"), "0123456789");
    EXPECT_EQ(faulty.get_note("a.md").error().display(), "连接被重置");
    auto corrupt = faulty.get_note("a.md");
    // Corrupt changes the content but keeps its length, so a size check alone would not notice it.
    EXPECT_EQ(corrupt->value().size(), 10u);
    EXPECT_NE(**corrupt, "0123456789");
    // Cut leaves the first half: 5 of the 10 bytes.
    EXPECT_EQ(**faulty.get_note("a.md"), "01234");
    EXPECT_FALSE(*faulty.get_note("a.md"));
    EXPECT_FALSE(*faulty.get_note("a.md"));
    // Calls that were failed or altered count as well, so all six appear here.
    EXPECT_EQ(faulty.calls(BackendOp::GetNote), 6u);
    // For a corrupt manifest the fault's text becomes the detail of a parse error, whereas the
    // failed get_note above showed its text alone.
    EXPECT_EQ(faulty.read_manifest().error().display(), "远端 manifest 解析失败: 坏");
    EXPECT_TRUE(faulty.read_manifest());  // only the first
    // Six get_note and two read_manifest calls. The put_note at the start went straight to the
    // store and is not counted.
    EXPECT_EQ(faulty.total_calls(), 8u);

    faulty.clear_faults();
    EXPECT_EQ(**faulty.get_note("a.md"), "0123456789");
}

TEST(FaultyBackend, StallHoldsTheCallerUntilReleased) {
    test_support::TempDir root;
    sv::LocalBackend store(root.path().string());
    test_support::FaultyBackend faulty(store);
    faulty.add_fault({.op = BackendOp::ListRootFiles, .nth = 1, .kind = FaultKind::Stall});
    std::atomic<bool> done{false};
    std::jthread caller([&] {
        EXPECT_TRUE(faulty.list_root_files());
        done = true;
    });
    // Returns once the caller is held inside list_root_files. Without this wait, done could be
    // false merely because the thread had not started yet.
    faulty.wait_for_stall();
    EXPECT_FALSE(done.load());
    faulty.release_stalls();
    // The join must come before the last check, since the release alone does not mean that the
    // caller has already set done.
    caller.join();
    EXPECT_TRUE(done.load());
}

TEST(FaultyBackend, KillEndsTheProcessAtThatCall) {
    test_support::TempDir root;
    sv::LocalBackend store(root.path().string());
    // The kill takes down the whole process, so it has to happen in a child; the parent lives on
    // to inspect the folder both share.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        test_support::FaultyBackend faulty(store);
        faulty.add_fault({.op = BackendOp::PutNote, .nth = 2, .kind = FaultKind::Kill});
        (void)faulty.put_note("first.md", "1");
        (void)faulty.put_note("second.md", "2");
        // Reached only if the kill did not happen; the parent then sees a normal exit and
        // WIFSIGNALED fails. _exit runs no destructors, so the child does not clean up the
        // parent's temporary folder.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // The first call reached the store, while the second died before its file appeared.
    EXPECT_TRUE(std::filesystem::exists(root.path() / "first.md"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "second.md"));
}

}  // namespace
