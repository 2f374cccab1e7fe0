// The verified copy of a migration: progress events inside big files, the
// merge into a folder that already holds files, and the size check.
#include <gtest/gtest.h>

#include <string>

#include "datadir_support.h"
#include "services/data_dir_copy.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace velmora::services::data_dir;
using datadir_test::read_file;
using datadir_test::write_file;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The counter starts at 100 to show that the copy adds to a running total. For 10 MiB, events come
// after 4 and 8 MiB; the last 2 MiB do not fill another step and send none.
TEST(MigrationCopy, BigFileReportsEveryFourMiBAndEmptyFileNone) {
    test_support::TempDir dir;
    std::string big(10 * kMiB, 'x');
    // One differing byte in the second 4 MiB step: in uniform data, a block written to the wrong
    // place would go unnoticed.
    big[5 * kMiB] = 'y';
    write_file(dir.path() / "src" / "big.bin", big);
    write_file(dir.path() / "src" / "empty.bin", "");
    test_support::RecordingEvents sink;
    CopyCounter counter{100, 100 + 10 * kMiB, &sink};

    ASSERT_TRUE(copy_file_with_progress(dir.path() / "src" / "big.bin",
                                        dir.path() / "dst" / "big.bin", counter,
                                        "vl_assets/big.bin"));
    // An empty source still has to produce an empty target file, though it adds nothing to the
    // counter and sends no event.
    ASSERT_TRUE(copy_file_with_progress(dir.path() / "src" / "empty.bin",
                                        dir.path() / "dst" / "empty.bin", counter, "empty.bin"));

    EXPECT_EQ(read_file(dir.path() / "dst" / "big.bin"), big);
    EXPECT_TRUE(fs::exists(dir.path() / "dst" / "empty.bin"));
    EXPECT_EQ(fs::file_size(dir.path() / "dst" / "empty.bin"), 0u);
    EXPECT_EQ(counter.done, 100 + 10 * kMiB);
    auto events = sink.all();
    ASSERT_EQ(events.size(), 2u);
    // bytesDone includes the starting 100, so the values are 4194404 and 8388708.
    std::uint64_t expected_done[] = {100 + 4 * kMiB, 100 + 8 * kMiB};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].window, "migration-splash");
        EXPECT_EQ(events[i].name, "data_dir:migrate_progress");
        EXPECT_EQ(events[i].payload.dump(),
                  nlohmann::ordered_json({{"phase", "copy_file"},
                                          {"currentFile", "vl_assets/big.bin"},
                                          {"itemIndex", 0},
                                          {"itemTotal", 0},
                                          {"bytesDone", expected_done[i]},
                                          {"bytesTotal", 100 + 10 * kMiB},
                                          {"message", "复制中 vl_assets/big.bin"}})
                      .dump());
    }
    // The data is first written under this temporary name, which must be gone once the copy has
    // succeeded.
    EXPECT_FALSE(fs::exists(dir.path() / "dst" / "big.bin.vl-migrating"));
}

TEST(MigrationCopy, MergesIntoAFolderThatAlreadyHoldsFiles) {
    test_support::TempDir dir;
    const fs::path src = dir.path() / "src" / "vl_assets";
    const fs::path dst = dir.path() / "dst" / "vl_assets";
    write_file(src / "images" / "same.png", "same-bytes");
    write_file(src / "images" / "a.png", "source-a");
    write_file(src / "notes" / "new.txt", "new");
    write_file(dst / "images" / "same.png", "same-bytes");
    write_file(dst / "images" / "a.png", "target-a");  // same length, other bytes
    // The source has no such file. A merge adds and replaces but does not delete what only the
    // target holds.
    write_file(dst / "images" / "only-here.png", "keep");
    // An archive name of this second is already taken: "-1" is appended.
    const std::string stamp = archive_timestamp();
    write_file(dst / "images" / ("a.png.before-migrate-" + stamp), "older archive");

    // A default counter has no event sink, so the copy must also work without anyone listening.
    CopyCounter counter;
    ASSERT_TRUE(copy_dir_recursive(src, dst, counter, "vl_assets"));

    EXPECT_EQ(read_file(dst / "images" / "a.png"), "source-a");
    EXPECT_EQ(read_file(dst / "images" / "same.png"), "same-bytes");
    EXPECT_EQ(read_file(dst / "images" / "only-here.png"), "keep");
    EXPECT_EQ(read_file(dst / "notes" / "new.txt"), "new");
    // The archive may carry the next second's stamp when the clock ticked.
    bool archived =
        read_file(dst / "images" / ("a.png.before-migrate-" + stamp + "-1")) == "target-a" ||
        read_file(dst / "images" / ("a.png.before-migrate-" + archive_timestamp())) == "target-a";
    EXPECT_TRUE(archived);
    // Skipped identical files count too; nothing in the source is removed.
    EXPECT_EQ(counter.done, std::string("same-bytes").size() + 8 + 3);
    EXPECT_TRUE(fs::exists(src / "images" / "a.png"));
}

TEST(MigrationCopy, SizeChangeDuringCopyFailsAndLeavesNoTemporaryFile) {
    test_support::TempDir dir;
    const fs::path target = dir.path() / "app.db";
    write_file(target, "previous");
    std::string data(70000, 'z');
    // Stands for a source that has grown since it was measured: the copy is told 65536 bytes, but
    // the reader has 70000. A read at offset 65536 still yields up to 4464 bytes, and 0 marks the
    // end only at 70000.
    SourceReader growing = [&](void* buf, std::size_t n,
                               std::uint64_t off) -> std::expected<std::size_t, int> {
        if (off >= data.size()) return 0;
        n = std::min<std::size_t>(n, data.size() - off);
        std::memcpy(buf, data.data() + off, n);
        return n;
    };
    CopyCounter counter;
    auto copied = copy_from_reader(growing, 65536, target, counter, "app.db");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(),
              "复制 app.db 后大小不一致（应为 65536 字节，实际 70000 字节）");
    EXPECT_FALSE(fs::exists(path_with_suffix(target, ".vl-migrating")));
    // The old target survives because the new data replaces it only after the size check has
    // passed.
    EXPECT_EQ(read_file(target), "previous");
    EXPECT_EQ(counter.done, 70000u);  // bytes already written stay counted
}

TEST(MigrationCopy, SameFolderOrFileIsNotCopied) {
    test_support::TempDir dir;
    write_file(dir.path() / "d" / "f.txt", "12345");
    // Both paths name the same folder through the link, so comparing them as text would not show
    // it.
    fs::create_directory_symlink(dir.path() / "d", dir.path() / "link");
    CopyCounter counter;
    ASSERT_TRUE(copy_dir_recursive(dir.path() / "d", dir.path() / "link", counter, "d"));
    // The folder copy stops before it visits a file, so nothing is counted. The single file below
    // is counted with its 5 bytes although it is not rewritten.
    EXPECT_EQ(counter.done, 0u);
    ASSERT_TRUE(copy_file_with_progress(dir.path() / "d" / "f.txt", dir.path() / "link" / "f.txt",
                                        counter, "f.txt"));
    EXPECT_EQ(counter.done, 5u);
    // No archive or temporary file may appear beside f.txt, which would happen if it were treated
    // as a target to replace.
    EXPECT_EQ(datadir_test::names_in(dir.path() / "d"), std::vector<std::string>{"f.txt"});
}

TEST(MigrationCopy, UniquePathAndDirSize) {
    test_support::TempDir dir;
    const fs::path base = dir.path() / "app.db.before-migrate-x";
    EXPECT_EQ(unique_path(base), base);
    write_file(base, "");
    write_file(path_with_suffix(base, "-1"), "");
    // The plain name and "-1" are both taken, so the next free number is used.
    EXPECT_EQ(unique_path(base), path_with_suffix(base, "-2"));

    write_file(dir.path() / "tree" / "a", "abc");
    write_file(dir.path() / "tree" / "sub" / "b", "defg");
    EXPECT_EQ(dir_size(dir.path() / "tree").value(), 7u);
    // A missing folder is an error and not a size of 0, so it cannot be mistaken for an empty one.
    EXPECT_FALSE(dir_size(dir.path() / "missing"));
}

// Links that lead back to a folder the walk is inside (a parent, the folder
// itself, the copy's own target) are skipped and logged, in the count and in
// the copy; every other link is followed.
TEST(MigrationCopy, LinksBackIntoTheWalkAreSkipped) {
    test_support::TempDir dir;
    const fs::path src = dir.path() / "src" / "vl_assets";
    const fs::path dst = dir.path() / "dst" / "vl_assets";
    write_file(src / "images" / "a.png", "aaaa");
    write_file(src / "files" / "deep" / "b.txt", "bb");
    write_file(dir.path() / "elsewhere" / "c.txt", "c");
    // Relative links resolve from the folder that holds them: "up" leads to vl_assets and "self"
    // to deep. The absolute link "root" leads one level above the start of the walk.
    fs::create_directory_symlink("..", src / "images" / "up");
    fs::create_directory_symlink(".", src / "files" / "deep" / "self");
    fs::create_directory_symlink(src.parent_path(), src / "files" / "root");
    // The target must exist before the link to it is made, or "into-target" would dangle and not
    // be a folder to walk into.
    fs::create_directories(dst);
    fs::create_directory_symlink(dst, src / "into-target");
    fs::create_directory_symlink(dir.path() / "elsewhere", src / "shared");

    test_support::LogCapture logs;
    // The folder above is entered once through "root"; the vl_assets in it is
    // already on the walk. a.png, b.txt and c.txt count once each.
    EXPECT_EQ(dir_size(src).value(), 7u);
    // The three are "up", "self" and the vl_assets reached through "root". dir_size knows no copy
    // target, so it follows "into-target" as an ordinary folder, still empty at this point.
    EXPECT_EQ(logs.count("[migration] 跳过指向上层目录的链接（否则会无限循环）: "), 3u);

    // Cleared so that the messages checked below can only come from the copy, not from the count
    // above.
    logs.clear();
    CopyCounter counter;
    ASSERT_TRUE(copy_dir_recursive(src, dst, counter, "vl_assets"));
    EXPECT_EQ(read_file(dst / "images" / "a.png"), "aaaa");
    EXPECT_EQ(read_file(dst / "files" / "deep" / "b.txt"), "bb");
    EXPECT_EQ(read_file(dst / "shared" / "c.txt"), "c");
    // "into-target" joins the skipped links here, since following it would copy the target into
    // itself. The logged path is the route the walk took through the links, not the resolved
    // folder.
    for (const char* skipped :
         {"images/up", "files/deep/self", "files/root/vl_assets", "into-target"}) {
        EXPECT_FALSE(fs::exists(dst / skipped)) << skipped;
        EXPECT_TRUE(
            logs.contains("跳过指向上层目录的链接（否则会无限循环）: " + (src / skipped).string()))
            << skipped;
    }
    // The copy counts the same 4 + 2 + 1 bytes as dir_size did, so a total taken from the count is
    // reached exactly.
    EXPECT_EQ(counter.done, 7u);
}

}  // namespace
