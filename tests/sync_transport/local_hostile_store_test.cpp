// The local-folder backend over a folder that others write to: symbolic
// links planted in it are never read through or written through, a cut
// attachment does not count as stored, what a killed push left behind is
// removed by the next one (its own leftovers only), and a manifest over the
// size bound is refused without being read.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/sync_v1/backend_local.h"
#include "test_support.h"
#include "util/file_beneath.h"
#include "util/file_write.h"
#include "vl_core/hash.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::services::sync_v1;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using velmora::ErrorKind;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test runs with openat2 and with the component walk that stands in
// for it on older kernels.
class LocalHostileStore : public ::testing::TestWithParam<bool> {
  protected:
    void TearDown() override { velmora::util::set_beneath_walk_only(false); }
    void SetUp() override {
        velmora::util::set_beneath_walk_only(GetParam());
        fs::create_directories(root_ / "notes");
        fs::create_directories(outside_);
        write_file(outside_ / "secret.txt", "outside secret");
        write_file(root_ / "notes/plain.md", "plain note");
    }
    // A link in the store to the outside file or folder.
    void link(const std::string& rel, const fs::path& target) {
        fs::create_directories((root_ / rel).parent_path());
        fs::create_symlink(target, root_ / rel);
    }
    void expect_outside_untouched() {
        EXPECT_EQ(read_file(outside_ / "secret.txt"), "outside secret");
        EXPECT_EQ(names_in(outside_), std::vector<std::string>{"secret.txt"});
    }

    TempDir dir_;
    fs::path root_ = dir_.path() / "store";
    fs::path outside_ = dir_.path() / "outside";
    LocalBackend backend_{root_.string()};
};

// Every read through a link fails with an Io error that names the path;
// nothing of the outside file is handed over.
TEST_P(LocalHostileStore, ReadsNeverFollowALink) {
    const std::string hash = vl_core::sha256_hex("outside secret");
    link("notes/link.md", outside_ / "secret.txt");
    link("linked", outside_);
    link(attachment_remote_path(hash), outside_ / "secret.txt");
    link("manifest.json", outside_ / "secret.txt");

    for (const char* path : {"notes/link.md", "linked/secret.txt"}) {
        auto got = backend_.get_note(path);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().kind(), ErrorKind::Io);
        EXPECT_NE(got.error().display().find(path), std::string::npos) << got.error().display();
        EXPECT_NE(got.error().display().find("符号链接"), std::string::npos);
    }
    auto attachment = backend_.get_attachment(hash);
    ASSERT_FALSE(attachment);
    EXPECT_NE(attachment.error().display().find("符号链接"), std::string::npos);
    auto manifest = backend_.read_manifest();
    ASSERT_FALSE(manifest);
    EXPECT_NE(manifest.error().display().find("manifest.json 是符号链接"), std::string::npos)
        << manifest.error().display();

    // A linked attachment is no stored attachment, and is not listed.
    EXPECT_FALSE(backend_.has_attachment(hash).value());
    const std::vector<AttachmentWanted> wanted = {{hash, 14}};
    EXPECT_FALSE(backend_.holds_attachments(wanted)[0].value());
    EXPECT_TRUE(backend_.list_attachments()->empty());
    // The plain note still reads.
    EXPECT_EQ(backend_.get_note("notes/plain.md")->value_or(""), "plain note");
}

// A write never goes through a linked folder; a link at the name itself is
// replaced by the new file, its target left alone; a link is not deleted
// in place of a note.
TEST_P(LocalHostileStore, WritesNeverFollowALink) {
    link("linked", outside_);
    link("notes/link.md", outside_ / "secret.txt");
    link("attachments", outside_);

    auto through = backend_.put_note("linked/new.md", "x");
    ASSERT_FALSE(through);
    EXPECT_NE(through.error().display().find("符号链接"), std::string::npos);
    const std::vector<BatchItem> batch = {{"linked/batch.md", "y"}, {"notes/ok.md", "ok"}};
    auto results = backend_.put_notes_batch(batch, 1);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_FALSE(backend_.put_attachment(vl_core::sha256_hex("a"), "a"));

    auto removed = backend_.delete_note("notes/link.md");
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().display().find("符号链接"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(root_ / "notes/link.md"));

    ASSERT_TRUE(backend_.put_note("notes/link.md", "a real note now"));
    EXPECT_FALSE(fs::is_symlink(root_ / "notes/link.md"));
    EXPECT_EQ(read_file(root_ / "notes/link.md"), "a real note now");
    expect_outside_untouched();
}

// A probe name planted as a link costs the outside file nothing.
TEST_P(LocalHostileStore, TheConnectionTestWritesNoLinkTarget) {
    link(".vl_sync_test", outside_ / "secret.txt");
    ASSERT_TRUE(backend_.test_connection());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".vl_sync_test")));
    expect_outside_untouched();
}

TEST_P(LocalHostileStore, AnAttachmentOfAnotherSizeIsNotHeld) {
    const std::string bytes(30001, 'a');
    const std::string hash = vl_core::sha256_hex(bytes);
    const std::vector<AttachmentWanted> wanted = {{hash, bytes.size()}};
    EXPECT_FALSE(backend_.holds_attachments(wanted)[0].value());
    ASSERT_TRUE(backend_.put_attachment(hash, bytes));
    EXPECT_TRUE(backend_.holds_attachments(wanted)[0].value());
    // A cut copy (another program's, or a damaged disk's) does not count.
    write_file(resolve_under_root(root_, attachment_remote_path(hash)), "");
    EXPECT_FALSE(backend_.holds_attachments(wanted)[0].value());
    EXPECT_TRUE(backend_.has_attachment(hash).value());
}

// The pid of a process that has ended.
pid_t ended_process() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

void age(const fs::path& file, int seconds) {
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimes(file.c_str(), times), 0);
}

// A push's batch clears the folders it writes to of what an earlier, killed
// push of this machine left there, and only of that.
TEST_P(LocalHostileStore, APushRemovesItsOwnLeftoversOnly) {
    const std::string tag = velmora::util::machine_tag();
    const std::string other_tag = tag == "00000000" ? "11111111" : "00000000";
    const pid_t dead = ended_process();
    struct Case {
        std::string name;
        bool removed;
        int age_seconds = 0;
    };
    const std::vector<Case> cases = {
        {fmt::format(".vl-tmp-{}-{}-0", tag, dead), true},
        {fmt::format(".vl-tmp-{}-{}-17", tag, dead), true},
        // a process still running, this one or another
        {fmt::format(".vl-tmp-{}-{}-0", tag, getpid()), false},
        {fmt::format(".vl-tmp-{}-{}-0", tag, getppid()), false},
        // another machine's, sharing the folder
        {fmt::format(".vl-tmp-{}-{}-0", other_tag, dead), false},
        // the earlier writer's form, removed once no write can still be going on
        {"0b7c4d1e-aaaa-bbbb-cccc-000000000001.md.1a2b3c4d.tmp", true, 2 * 3600},
        {"0b7c4d1e-aaaa-bbbb-cccc-000000000002.md.1a2b3c4d.tmp", false, 60},
        // names that only look alike
        {"notes.txt", false, 2 * 3600},
        {"plan.md.1a2b3c4d.tmp.bak", false, 2 * 3600},
        {"plan.txt.1a2b3c4d.tmp", false, 2 * 3600},
        {fmt::format(".vl-tmp-{}-{}-x", tag, dead), false},
    };
    for (const auto& c : cases) {
        write_file(root_ / "notes" / c.name, "left over");
        if (c.age_seconds) age(root_ / "notes" / c.name, c.age_seconds);
    }
    // A note written alone (the LAN server's single writes) leaves them.
    ASSERT_TRUE(backend_.put_note("notes/single.md", "s"));
    EXPECT_TRUE(fs::exists(root_ / "notes" / cases[0].name));

    const std::vector<BatchItem> batch = {{"notes/new.md", "new"}};
    ASSERT_TRUE(backend_.put_notes_batch(batch, 1)[0]);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(root_ / "notes" / c.name), !c.removed) << c.name;
    EXPECT_EQ(read_file(root_ / "notes/new.md"), "new");
}

// What a write killed halfway leaves (a temporary file under this
// machine's name and the dead process's) is removed by the next push that
// writes to that folder; the file itself was never touched.
TEST_P(LocalHostileStore, AKilledWriteIsClearedByTheNextPush) {
    ASSERT_TRUE(backend_.put_note("notes/a.md", "old text"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        velmora::util::set_write_fault_hook([](const fs::path&) {
            ::kill(::getpid(), SIGKILL);
            return 0;
        });
        LocalBackend writer(root_.string());
        const std::vector<BatchItem> batch = {{"notes/a.md", std::string(100000, 'n')}};
        (void)writer.put_notes_batch(batch, 1);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read_file(root_ / "notes/a.md"), "old text");
    const std::vector<std::string> left = names_in(root_ / "notes");
    ASSERT_EQ(left.size(), 3u);  // a.md, plain.md and the temporary file
    const std::string temp = left[0];
    EXPECT_TRUE(temp.starts_with(".vl-tmp-" + velmora::util::machine_tag() + "-" +
                                 std::to_string(child) + "-"))
        << temp;

    LocalBackend next(root_.string());
    const std::vector<BatchItem> batch = {{"notes/a.md", "new text"}};
    ASSERT_TRUE(next.put_notes_batch(batch, 1)[0]);
    EXPECT_EQ(names_in(root_ / "notes"), (std::vector<std::string>{"a.md", "plain.md"}));
    EXPECT_EQ(read_file(root_ / "notes/a.md"), "new text");
}

// A manifest over the bound is refused before any of it is read (a sparse
// file: no disk is used for it).
TEST_P(LocalHostileStore, AManifestOverTheSizeBoundIsRefused) {
    {
        int fd = ::open((root_ / "manifest.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxRemoteManifestBytes + 1)), 0);
        ::close(fd);
    }
    auto read = backend_.read_manifest();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), remote_manifest_too_large().display());
}

INSTANTIATE_TEST_SUITE_P(Resolution, LocalHostileStore, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

}  // namespace
