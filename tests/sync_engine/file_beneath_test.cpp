// Reads and writes confined below a folder, with openat2 and with the
// component walk that stands in for it on older kernels: links planted in
// the folder, "..", absolute names and pipes never lead outside or hang.
#include "util/file_beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(Resolution, FileBeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

}  // namespace
