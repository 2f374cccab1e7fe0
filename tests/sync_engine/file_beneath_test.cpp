// Reads and writes confined below a folder, with openat2 and with the
// component walk that stands in for it on older kernels: links planted in
// the folder, "..", absolute names and pipes never lead outside or hang;
// and moves that never replace a taken name.
#include "util/file_beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using velmora::util::BeneathRoot;

class FileBeneathTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        velmora::util::set_beneath_walk_only(GetParam());
        fs::create_directories(root_ / "plain");
        fs::create_directories(outside_);
        test_support::write_file(outside_ / "secret", "outside");
        fs::create_directory_symlink(outside_, root_ / "linked");
        fs::create_symlink(outside_ / "secret", root_ / "plain/link");
        ASSERT_EQ(::mkfifo((root_ / "plain/fifo").c_str(), 0600), 0);
    }
    void TearDown() override { velmora::util::set_beneath_walk_only(false); }

    test_support::TempDir dir_;
    fs::path root_ = dir_.path() / "root";
    fs::path outside_ = dir_.path() / "outside";
};

TEST_P(FileBeneathTest, PlainNamesWorkAndNothingLeadsOutside) {
    auto root = BeneathRoot::open(root_);
    ASSERT_TRUE(root) << root.error().display();

    ASSERT_TRUE(root->create_dirs("plain/a/b"));
    ASSERT_TRUE(root->replace("plain/a/b/file", "new"));
    auto read = root->read("plain/a/b/file");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "new");
    auto missing = root->read("plain/none");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto sized = root->read_if_size("plain/a/b/file", 3);
    ASSERT_TRUE(sized && *sized);
    EXPECT_EQ(**sized, "new");
    auto other_size = root->read_if_size("plain/a/b/file", 4);
    ASSERT_TRUE(other_size);
    EXPECT_FALSE(*other_size);

    for (const char* hostile : {"linked/secret", "plain/link", "../outside/secret",
                                "plain/../../outside/secret", "/etc/hostname", "plain/fifo"}) {
        EXPECT_FALSE(root->read(hostile)) << hostile;
        EXPECT_FALSE(root->read_if_size(hostile, 7)) << hostile;
    }
    for (const char* hostile : {"linked/new", "../outside/new", "/tmp/new-beneath"})
        EXPECT_FALSE(root->replace(hostile, "x")) << hostile;
    EXPECT_FALSE(root->create_dirs("linked/sub"));

    // A link at the name is replaced itself; its target keeps its bytes.
    ASSERT_TRUE(root->replace("plain/link", "replaced"));
    EXPECT_FALSE(fs::is_symlink(root_ / "plain/link"));
    EXPECT_EQ(test_support::read_file(outside_ / "secret"), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(outside_ / "sub"));
}

// Below the program's own folders what a root makes is the owner's alone;
// below a folder the user shares (a sync store) it gets the umask's modes.
TEST_P(FileBeneathTest, NewEntriesAreTheOwnersUnlessTheRootIsShared) {
    test_support::ScopedUmask umask;
    using NewEntries = BeneathRoot::NewEntries;
    for (auto [who, folder, file] : {std::tuple{NewEntries::Private, 0700u, 0600u},
                                     std::tuple{NewEntries::Shared, 0755u, 0644u}}) {
        const std::string top = who == NewEntries::Private ? "own" : "shared";
        auto root = BeneathRoot::open(root_, who);
        ASSERT_TRUE(root && root->create_dirs(top + "/a"));
        ASSERT_TRUE(root->replace(top + "/a/replaced", "x"));
        ASSERT_TRUE(
            root->create_file(top + "/a/created", [](int) -> velmora::Result<void> { return {}; }));
        auto below = root->open_dir(top);
        ASSERT_TRUE(below && below->create_dirs("b"));
        EXPECT_EQ(test_support::mode_of(root_ / top), folder) << top;
        EXPECT_EQ(test_support::mode_of(root_ / top / "a"), folder) << top;
        EXPECT_EQ(test_support::mode_of(root_ / top / "b"), folder) << top;
        EXPECT_EQ(test_support::mode_of(root_ / top / "a/replaced"), file) << top;
        EXPECT_EQ(test_support::mode_of(root_ / top / "a/created"), file) << top;
    }
}

INSTANTIATE_TEST_SUITE_P(Resolution, FileBeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

// A move that keeps a taken name, by renameat2 and by the hard link of file
// systems without its flag: whatever has the name stays, and so does the
// file that was to be moved; a free name is moved to as by a plain move.
class KeepingMoveTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { velmora::util::set_keep_by_link_only(GetParam()); }
    void TearDown() override { velmora::util::set_keep_by_link_only(false); }

    test_support::TempDir dir_;
};

TEST_P(KeepingMoveTest, ATakenNameIsNotReplacedAndBothFilesStayAsTheyWere) {
    using Existing = BeneathRoot::Existing;
    const fs::path root_dir = dir_.path() / "root";
    fs::create_directories(root_dir / "folder");
    test_support::write_file(root_dir / "taken", "theirs");
    test_support::write_file(root_dir / "inside", "mine");
    test_support::write_file(dir_.path() / "secret", "outside");
    fs::create_symlink(dir_.path() / "secret", root_dir / "link");
    fs::create_symlink(dir_.path() / "none", root_dir / "dangling");
    const fs::path staged = dir_.path() / "staged";
    test_support::write_file(staged, "ours");
    auto root = BeneathRoot::open(root_dir);
    ASSERT_TRUE(root) << root.error().display();

    for (const char* taken : {"taken", "folder", "link", "dangling"}) {
        auto moved = root->move_into(staged, taken, BeneathRoot::Flush::Later, Existing::Keep);
        ASSERT_FALSE(moved) << taken;
        EXPECT_TRUE(velmora::util::is_name_taken(moved.error())) << moved.error().display();
        auto within = root->move_to("inside", *root, taken, Existing::Keep);
        ASSERT_FALSE(within) << taken;
        EXPECT_TRUE(velmora::util::is_name_taken(within.error())) << within.error().display();
    }
    EXPECT_EQ(test_support::read_file(staged), "ours");
    EXPECT_EQ(test_support::read_file(root_dir / "inside"), "mine");
    EXPECT_EQ(test_support::read_file(root_dir / "taken"), "theirs");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_dir / "folder")));
    EXPECT_TRUE(fs::is_symlink(root_dir / "link"));
    EXPECT_TRUE(fs::is_symlink(root_dir / "dangling"));
    EXPECT_EQ(test_support::read_file(dir_.path() / "secret"), "outside");

    ASSERT_TRUE(root->move_into(staged, "free", BeneathRoot::Flush::Now, Existing::Keep));
    EXPECT_EQ(test_support::read_file(root_dir / "free"), "ours");
    EXPECT_FALSE(fs::exists(staged));
    ASSERT_TRUE(root->move_to("inside", *root, "folder/free", Existing::Keep));
    EXPECT_EQ(test_support::read_file(root_dir / "folder/free"), "mine");
    EXPECT_FALSE(fs::exists(root_dir / "inside"));
    // A move that may replace still does.
    ASSERT_TRUE(root->move_to("free", *root, "taken"));
    EXPECT_EQ(test_support::read_file(root_dir / "taken"), "ours");
}

INSTANTIATE_TEST_SUITE_P(Rename, KeepingMoveTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "link" : "renameat2"; });

}  // namespace
