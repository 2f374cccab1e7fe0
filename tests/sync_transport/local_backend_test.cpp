// The local-folder backend's own edges: path resolution that never leaves
// the root, listings, the probe, failing and concurrent writes, and a
// process killed in the middle of a manifest write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "services/sync_v1/backend_local.h"
#include "test_support.h"
#include "util/file_write.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::services::sync_v1;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using velmora::ErrorKind;

// Zero-padding to 64 hex digits gives a name of a hash's length without hashing anything:
// hash_of(10) is 63 zeros and an "a". The buffer has one more byte for the terminating null.
std::string hash_of(int n) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", n);
    return text;
}

// Directory iteration has no promised order, so both sides of a listing comparison go through
// this. The argument is taken by value, which lets callers pass temporaries and braced lists.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(LocalBackend, RemotePathsResolveUnderTheRoot) {
    TempDir dir;
    fs::path root = dir.path() / "store";
    LocalBackend backend(root.string());
    struct Case {
        const char* remote;
        fs::path file;
    };
    // Empty and "." parts vanish, and a ".." with nothing left to climb is dropped, so
    // "../../../../etc/x.md" becomes etc/x.md below the root. A leading slash does not make the
    // path absolute. A backslash is an ordinary name character on POSIX, so "w\in.md" is one file
    // and not a folder "w".
    const Case cases[] = {
        {"../outside.md", root / "outside.md"}, {"a//b/./c.md", root / "a/b/c.md"},
        {"/abs/x.md", root / "abs/x.md"},       {"../../../../etc/x.md", root / "etc/x.md"},
        {"w\\in.md", root / "w\\in.md"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_under_root(root, c.remote), c.file) << c.remote;
        // The remote path doubles as the note's text, so reading the expected file back proves
        // that this very put landed there.
        ASSERT_TRUE(backend.put_note(c.remote, c.remote).has_value()) << c.remote;
        EXPECT_EQ(read_file(c.file), c.remote);
    }
    // This is where "../outside.md" would have landed had its ".." been honoured: right beside the
    // store.
    EXPECT_FALSE(fs::exists(dir.path() / "outside.md"));
    // Nothing but separators and dots names the root, a folder.
    for (const char* remote : {"", "/", ".", "./..//."}) {
        auto put = backend.put_note(remote, "x");
        ASSERT_FALSE(put.has_value()) << remote;
        EXPECT_EQ(put.error().kind(), ErrorKind::Io);
        auto got = backend.get_note(remote);
        ASSERT_FALSE(got.has_value()) << remote;
        EXPECT_EQ(got.error().kind(), ErrorKind::Io);
    }
}

// Deleting is idempotent for a note that is already gone, but a path that names a folder must fail
// and leave the folder's contents in place.
TEST(LocalBackend, DeletingAFolderFailsAndAMissingFileSucceeds) {
    TempDir dir;
    LocalBackend backend(dir.path().string());
    fs::create_directories(dir.path() / "notes/sub");
    write_file(dir.path() / "notes/sub/keep.md", "k");
    auto deleted = backend.delete_note("notes/sub");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(fs::exists(dir.path() / "notes/sub/keep.md"));
    EXPECT_TRUE(backend.delete_note("notes/none.md").has_value());
}

TEST(LocalBackend, ConnectionTestCreatesTheRootAndLeavesNoProbe) {
    TempDir dir;
    // None of the three levels exists yet, so the connection test has to create the parents as
    // well.
    fs::path root = dir.path() / "a/b/c";
    LocalBackend backend(root.string());
    ASSERT_TRUE(backend.test_connection().has_value());
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_FALSE(fs::exists(root / ".vl_sync_test"));

    // A root that cannot be made (a file is in the way) is an Io error.
    write_file(dir.path() / "file", "x");
    // The parent of this root is a regular file, so creating the folder fails whoever runs the
    // test. Denied permissions would not stop root.
    LocalBackend blocked((dir.path() / "file/sub").string());
    auto tested = blocked.test_connection();
    ASSERT_FALSE(tested.has_value());
    EXPECT_EQ(tested.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(tested.error().display().starts_with("IO 错误: ")) << tested.error().display();

    // Called directly, the probe writer leaves its file behind, so its content can be checked
    // here; the connection test above must also clean up.
    ASSERT_TRUE(write_ok_probe(dir.path() / "probe").has_value());
    EXPECT_EQ(read_file(dir.path() / "probe"), "ok");
}

TEST(LocalBackend, ListingsKeepToTheirRules) {
    TempDir dir;
    fs::path root = dir.path() / "store";
    LocalBackend backend(root.string());
    auto missing = backend.list_root_files();
    // The outer value says the listing worked, the inner one that the backend gave a list at all.
    // A store folder that does not exist yet counts as an empty list, not as an error.
    ASSERT_TRUE(missing.has_value() && missing->has_value());
    EXPECT_TRUE((*missing)->empty());
    EXPECT_TRUE(backend.list_attachments()->empty());

    write_file(root / "manifest.json", "{}");
    write_file(root / "snapshot.zip", "z");
    fs::create_directories(root / "notes");
    // The link points to a regular file that is itself listed, so a listing that followed links
    // would return link.zip too.
    fs::create_symlink(root / "snapshot.zip", root / "link.zip");
    write_file(root / "attachments/_gc_marks.json", "{}");
    write_file(root / "attachments/ab/cd" / hash_of(1), "1");
    // The depth and names of the folders above an attachment do not matter; the file name alone
    // has to look like a hash.
    write_file(root / "attachments/odd/deeper/still" / hash_of(2), "2");
    // This name starts with 64 valid hex digits, so a check of the prefix alone would wrongly list
    // it.
    write_file(root / "attachments/ab/cd" / (hash_of(3) + ".1a2b3c4d.tmp"), "left by a crash");
    write_file(root / "attachments/ab/cd/readme.txt", "not a hash");
    fs::create_directories(root / "attachments/ab/cd" / hash_of(4));  // a folder, not a file

    EXPECT_EQ(sorted(**backend.list_root_files()), sorted({"manifest.json", "snapshot.zip"}));
    EXPECT_EQ(sorted(*backend.list_attachments()), sorted({hash_of(1), hash_of(2)}));
}

TEST(LocalBackend, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    LocalBackend backend(dir.path().string());
    ASSERT_TRUE(backend.put_note("notes/a.md", "old").has_value());
    // The hook's return value serves as the errno of the write, here a full disk.
    velmora::util::set_write_fault_hook([](const fs::path&) { return ENOSPC; });
    auto put = backend.put_note("notes/a.md", std::string(4096, 'n'));
    // Cleared before the first assertion: a failing ASSERT returns from the test at once and would
    // leave the fault active for later tests in this process.
    velmora::util::set_write_fault_hook(nullptr);
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().kind(), ErrorKind::Io);
    EXPECT_EQ(**backend.get_note("notes/a.md"), "old");
    // The iterator also returns names with a leading dot, so a hidden temporary file would show up
    // here.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "notes"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.md"});
}

// Two writers of one path never share a temporary file: the result is one
// writer's whole text.
TEST(LocalBackend, ConcurrentWritersOfOnePathLeaveOneWholeFile) {
    TempDir dir;
    // Different letters and lengths expose any mix: 150,000 b's written over the longer text
    // without truncation would leave 50,000 a's at the end.
    const std::string a(200'000, 'a'), b(150'000, 'b');
    std::atomic<int> failures{0};
    // Each thread has a backend object of its own, so no state inside one object can keep the two
    // writers apart. Failures are counted and checked after the joins.
    auto writer = [&](const std::string& text) {
        LocalBackend backend(dir.path().string());
        for (int i = 0; i < 40; ++i)
            if (!backend.put_note("notes/same.md", text)) ++failures;
    };
    std::thread t1(writer, std::cref(a)), t2(writer, std::cref(b));
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    auto text = read_file(dir.path() / "notes/same.md");
    EXPECT_TRUE(text == a || text == b) << text.size();
}

// Everything derives from the arguments and fixed times, so the manifests can be compared whole
// after a read. The device name goes into the ids, as in "small-0", which keeps entries of
// different devices distinct.
SyncManifestV1 manifest_of(const std::string& device, int notes) {
    SyncManifestV1 m;
    m.app_version = "1.0.0";
    m.device = device;
    m.generated_at = "2026-03-01 08:30:00";
    for (int i = 0; i < notes; ++i) {
        manifest::ManifestEntry e;
        e.stable_id = device + "-" + std::to_string(i);
        e.title = std::string(100, 't');
        e.content_hash = hash_of(i);
        e.updated_at = "2026-03-01 08:00:00";
        e.remote_path = "notes/" + e.stable_id + ".md";
        m.entries.push_back(e);
    }
    return m;
}

// A process killed at any moment of its manifest writes leaves the old or
// the new manifest, never a part of one.
TEST(LocalBackend, AKilledWriterLeavesTheOldOrTheNewManifest) {
    TempDir dir;
    const auto small = manifest_of("small", 3);
    const auto large = manifest_of("large", 3000);  // about a megabyte
    LocalBackend backend(dir.path().string());
    // A complete manifest must exist before the first kill, or a round could find none at all.
    ASSERT_TRUE(backend.write_manifest(small).has_value());
    for (int round = 0; round < 12; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            LocalBackend writer(dir.path().string());
            // Even turns write the large manifest and odd ones the small, so each write replaces a
            // different content. The byte sent after a write tells the parent that it was
            // completed.
            for (int i = 0;; ++i) {
                // _exit skips the destructors and exit handlers copied from the parent, among them
                // the child's copy of the temporary folder object. The exit code also tells a
                // failed write from the kill.
                if (!writer.write_manifest(i % 2 ? small : large)) _exit(3);
                char tick = 'w';
                if (write(ready[1], &tick, 1) != 1) _exit(4);
            }
        }
        // With the parent's copy of the write end closed, a child that exits early makes read
        // return 0 and fails the assertion instead of blocking forever.
        close(ready[1]);
        // Kill after a different number of whole writes each round, so the
        // signal lands in the middle of the next one at varied points.
        char tick;
        // Round 0 waits for one byte, round 3 for four, and round 4 for one again. The pipe
        // buffers bytes, so the child may already be further on; the check below therefore accepts
        // either manifest.
        for (int i = 0; i <= round % 4; ++i) ASSERT_EQ(read(ready[0], &tick, 1), 1);
        kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child's end ensures that no write is still under way when the manifest
        // is read.
        waitpid(child, &status, 0);
        close(ready[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

        auto read_back = backend.read_manifest();
        ASSERT_TRUE(read_back.has_value()) << read_back.error().display();
        ASSERT_TRUE(read_back->has_value());
        EXPECT_TRUE(**read_back == small || **read_back == large) << "round " << round;
    }
}

}  // namespace
