// Whole-file replacement: a failed replacement leaves the old file and no
// temporary file behind.
#include "util/file_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Exercises the helpers that replace, copy and read whole files against a real temporary folder.
// Each test first builds files there, then checks three things: the bytes that come back, the
// permission bits of new files, and what is left in the folder after a refused call. Failures are
// read from the returned result, so no exception is expected. Reading under a limit has three
// outcomes: the bytes, success without a value when the file is longer, or an error.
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

// The program's own files are the owner's alone whatever the umask; what
// is written for the user elsewhere (an export) gets the umask's mode.
TEST(ReplaceFile, NewFilesAreTheOwnersAloneUnlessWrittenForTheUser) {
    namespace util = velmora::util;
    test_support::TempDir dir;
    const fs::path d = dir.path();
    // This leftover has mode 0644, wider than the 0600 that the own-through case expects. Writing
    // through an existing temporary file must therefore not pass its old mode on to the target.
    test_support::write_file(d / "leftover.tmp", "an interrupted write");
    fs::permissions(d / "leftover.tmp", fs::perms(0644));
    test_support::write_file(d / "picture.png", "png");
    // The source is private on purpose. The exported-copy case expects 0644, so the mode must come
    // from the umask (0666 without 022) and not from the source file.
    fs::permissions(d / "picture.png", fs::perms(0600));
    struct Case {
        const char* name;
        unsigned umask;
        std::function<bool(const fs::path&)> write;
        unsigned mode;
    };
    const Case cases[] = {
        {"own", 022, [](const fs::path& p) { return !!util::replace_file(p, "x"); }, 0600},
        {"own-unflushed", 022,
         [](const fs::path& p) { return !!util::replace_file_unflushed(p, "x"); }, 0600},
        {"own-through", 022,
         [&](const fs::path& p) {
             return !!util::replace_file_through(p, d / "leftover.tmp", "x");
         },
         0600},
        {"export", 022,
         [](const fs::path& p) { return !!util::replace_file(p, "x", util::NewFile::Shared); },
         0644},
        {"export-private-umask", 077,
         [](const fs::path& p) { return !!util::replace_file(p, "x", util::NewFile::Shared); },
         0600},
        {"exported-copy", 022,
         [&](const fs::path& p) {
             std::error_code ec;
             return util::copy_file_shared(d / "picture.png", p, ec) &&
                    util::read_file(p).value_or("") == "png";
         },
         0644},
    };
    for (const Case& c : cases) {
        // Set before the write, because the umask takes effect when a file is created. Each case
        // writes to a name of its own, so the mode checked is that of a new file.
        test_support::ScopedUmask umask(c.umask);
        ASSERT_TRUE(c.write(d / c.name)) << c.name;
        EXPECT_EQ(test_support::mode_of(d / c.name), c.mode) << c.name;
    }
    std::error_code ec;
    EXPECT_FALSE(util::copy_file_shared(d / "missing", d / "copy", ec));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(fs::exists(d / "copy"));
    // Onto itself: refused, and the file keeps its bytes.
    EXPECT_FALSE(util::copy_file_shared(d / "picture.png", d / "picture.png", ec));
    EXPECT_EQ(util::read_file(d / "picture.png").value_or(""), "png");
}

TEST(ReadFile, WholeFilesAndTheLimit) {
    test_support::TempDir dir;
    const fs::path empty = dir.path() / "empty";
    const fs::path large = dir.path() / "large";
    // 102403 bytes, a length that is no multiple of 1024, so a reader working in blocks meets a
    // short last one.
    std::string bytes(100 * 1024 + 3, 'x');
    ASSERT_TRUE(velmora::util::replace_file(empty, ""));
    ASSERT_TRUE(velmora::util::replace_file(large, bytes));
    EXPECT_EQ(velmora::util::read_file(empty).value(), "");
    EXPECT_EQ(velmora::util::read_file(large).value(), bytes);
    EXPECT_EQ(velmora::util::read_file_at_most(large, bytes.size()).value(), bytes);
    // One byte too many is not an error: the call succeeds and holds nullopt. Callers must check
    // both levels before using the bytes.
    EXPECT_EQ(velmora::util::read_file_at_most(large, bytes.size() - 1).value(), std::nullopt);
    // The limit is inclusive, so zero bytes fit a limit of zero.
    EXPECT_EQ(velmora::util::read_file_at_most(empty, 0).value(), "");

    // A file whose size says nothing of its content: read to its end, and
    // still never past the limit.
    const fs::path proc = "/proc/self/status";
    // Files under /proc report a size of zero, so a reader that trusted the reported size would
    // return nothing here.
    auto status = velmora::util::read_file(proc);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_EQ(velmora::util::read_file_at_most(proc, 10).value(), std::nullopt);

    EXPECT_FALSE(velmora::util::read_file(dir.path()));
}

}  // namespace
