// Whole-file replacement: a failed replacement leaves the old file and no
// temporary file behind.
#include "util/file_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(ReplaceFile, WritesWholeFilesAndLeavesNothingBehindOnFailure) {
    test_support::TempDir dir;
    const fs::path target = dir.path() / "scene.excalidraw";
    ASSERT_TRUE(velmora::util::replace_file(target, "first"));
    ASSERT_TRUE(velmora::util::replace_file(target, "second"));
    EXPECT_EQ(velmora::util::read_file(target).value(), "second");

    // A folder in the way makes the rename fail.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "inside");
    auto failed = velmora::util::replace_file(blocked, "bytes");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("IO 错误: ")) << failed.error().display();
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"blocked", "scene.excalidraw"}));

    EXPECT_FALSE(velmora::util::read_file(dir.path() / "missing"));
}

TEST(ReadFile, WholeFilesAndTheLimit) {
    test_support::TempDir dir;
    const fs::path empty = dir.path() / "empty";
    const fs::path large = dir.path() / "large";
    std::string bytes(100 * 1024 + 3, 'x');
    ASSERT_TRUE(velmora::util::replace_file(empty, ""));
    ASSERT_TRUE(velmora::util::replace_file(large, bytes));
    EXPECT_EQ(velmora::util::read_file(empty).value(), "");
    EXPECT_EQ(velmora::util::read_file(large).value(), bytes);
    EXPECT_EQ(velmora::util::read_file_at_most(large, bytes.size()).value(), bytes);
    EXPECT_EQ(velmora::util::read_file_at_most(large, bytes.size() - 1).value(), std::nullopt);
    EXPECT_EQ(velmora::util::read_file_at_most(empty, 0).value(), "");

    // A file whose size says nothing of its content: read to its end, and
    // still never past the limit.
    const fs::path proc = "/proc/self/status";
    auto status = velmora::util::read_file(proc);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_EQ(velmora::util::read_file_at_most(proc, 10).value(), std::nullopt);

    EXPECT_FALSE(velmora::util::read_file(dir.path()));
}

}  // namespace
