// The start-up clean-up of temporary sync files in the data directory.
#include <gtest/gtest.h>

#include "lib/startup_cleanup.h"
#include "services/sync_cleanup.h"
#include "startup_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using startup_test::write_file;

// Prefixed files at the top level go, and so does the one folder that bears the exact staging
// name. Each entry below differs from those in one point: a longer folder name, another folder, a
// deeper level, no prefix, a link.
TEST(SyncTempCleanup, RemovesOnlyTopLevelPrefixedFilesAndTheExactStagingFolder) {
    test_support::TempDir dir;
    // The link's target lies in a second temporary folder, so a clean-up that followed the link
    // would be seen to delete something outside the data directory.
    test_support::TempDir elsewhere;
    const fs::path& d = dir.path();
    write_file(d / ".sync-tmp-import-db", "x");
    write_file(d / ".sync-tmp-upload.zip.enc", "x");
    fs::create_directories(d / ".sync-tmp-import-assets" / "images");
    write_file(d / ".sync-tmp-import-assets" / "images" / "a.png", "x");
    fs::create_directories(d / ".sync-tmp-import-assets-old");
    fs::create_directories(d / ".sync-tmp-folder");
    fs::create_directories(d / "sub");
    write_file(d / "sub" / ".sync-tmp-nested", "x");
    write_file(d / "app.db", "x");
    write_file(d / ".sync-tmp-\xff", "x");  // not UTF-8: left alone
    write_file(elsewhere.path() / "target", "x");
    fs::create_symlink(elsewhere.path() / "target", d / ".sync-tmp-link");

    test_support::LogCapture log;
    // Three is the two prefixed files plus the staging folder, which counts once although it holds
    // a subfolder and a file.
    EXPECT_EQ(velmora::lib::cleanup_sync_temp_files(d), 3u);

    EXPECT_FALSE(fs::exists(d / ".sync-tmp-import-db"));
    EXPECT_FALSE(fs::exists(d / ".sync-tmp-upload.zip.enc"));
    EXPECT_FALSE(fs::exists(d / ".sync-tmp-import-assets"));
    for (const char* kept : {".sync-tmp-import-assets-old", ".sync-tmp-folder",
                             "sub/.sync-tmp-nested", "app.db", ".sync-tmp-\xff"})
        EXPECT_TRUE(fs::exists(d / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(d / ".sync-tmp-link")) << "a link is no regular file";
    EXPECT_TRUE(fs::exists(elsewhere.path() / "target"));

    EXPECT_TRUE(
        log.contains("[sync] 启动清理临时孤儿文件: " + (d / ".sync-tmp-import-db").string()));
    EXPECT_TRUE(
        log.contains("[sync] 启动清理导入暂存目录: " + (d / ".sync-tmp-import-assets").string()));
    // The summary carries the same number the call returned.
    EXPECT_TRUE(log.contains("[startup] 清理 3 个同步临时孤儿文件"));
}

// The copy an import's database backup was making when it was killed goes
// with its journal; finished backups and names that merely look alike stay.
TEST(SyncTempCleanup, RemovesThePartialDatabaseBackupOfAnImportOnly) {
    test_support::TempDir dir;
    const fs::path& d = dir.path();
    // Of these eight names two match: the timestamped backup ending in .tmp and the same name with
    // -journal. The others lack .tmp, break the digits with an extra hyphen, go on after .tmp, or
    // begin differently.
    for (const char* name :
         {"app.db.bak-20250301-140509.tmp", "app.db.bak-20250301-140509.tmp-journal",
          "app.db.bak-20250301-140509", "app.db.bak-20250301-140509-wal",
          "app.db.bak-2025-0301-140509.tmp", "app.db.bak-20250301-140509.tmp.old",
          "notes.db.bak-20250301-140509.tmp", "app.db.before-upgrade-20250301-140509-v70"})
        write_file(d / name, "x");
    EXPECT_EQ(velmora::lib::cleanup_sync_temp_files(d), 2u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename());
    // A directory iterator gives no fixed order, so the names are sorted first. A hyphen sorts
    // before a digit, which puts the 2025-0301 name at the front.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{
                        "app.db.bak-2025-0301-140509.tmp", "app.db.bak-20250301-140509",
                        "app.db.bak-20250301-140509-wal", "app.db.bak-20250301-140509.tmp.old",
                        "app.db.before-upgrade-20250301-140509-v70",
                        "notes.db.bak-20250301-140509.tmp"}));
}

// While an import that was cut short could not be finished yet (its journal
// is there), its staged files stay for the next attempt; the rest goes.
TEST(SyncTempCleanup, StagedFilesOfAPendingImportStay) {
    test_support::TempDir dir;
    const fs::path& d = dir.path();
    // The journal holds just an empty object, so its presence is enough here to keep the staged
    // files.
    write_file(d / ".sync-import-journal.json", "{}");
    fs::create_directories(d / ".sync-tmp-import-assets" / "vl_assets");
    write_file(d / ".sync-tmp-import-assets" / "vl_assets" / "a.png", "x");
    for (const char* name :
         {".sync-tmp-import-db", ".sync-tmp-import-db-wal", ".sync-tmp-import-settings",
          ".sync-tmp-import-journal", ".sync-tmp-upload.zip"})
        write_file(d / name, "x");
    // The two that go are .sync-tmp-import-journal and .sync-tmp-upload.zip; neither belongs to
    // the staged data.
    EXPECT_EQ(velmora::lib::cleanup_sync_temp_files(d), 2u);
    for (const char* kept :
         {".sync-import-journal.json", ".sync-tmp-import-assets/vl_assets/a.png",
          ".sync-tmp-import-db", ".sync-tmp-import-db-wal", ".sync-tmp-import-settings"})
        EXPECT_TRUE(fs::exists(d / kept)) << kept;
    // This name differs from .sync-import-journal.json, the file that marks the pending import,
    // and gets no protection from it.
    EXPECT_FALSE(fs::exists(d / ".sync-tmp-import-journal"));
    EXPECT_FALSE(fs::exists(d / ".sync-tmp-upload.zip"));
}

TEST(SyncTempCleanup, StagingNameAsFileOrLinkIsRemovedWithoutFollowingIt) {
    test_support::TempDir dir;
    write_file(dir.path() / ".sync-tmp-import-assets", "x");
    test_support::LogCapture log;
    // A regular file under the staging name is logged as an ordinary temporary file, not as a
    // staging folder.
    EXPECT_EQ(velmora::services::sync::cleanup_orphan_temp_files(dir.path()), 1u);
    EXPECT_TRUE(log.contains("[sync] 启动清理临时孤儿文件: "));

    test_support::TempDir target;
    write_file(target.path() / "keep.png", "x");
    // This needs the name to be free: had the call above left the file, creating the link would
    // throw.
    fs::create_symlink(target.path(), dir.path() / ".sync-tmp-import-assets");
    EXPECT_EQ(velmora::services::sync::cleanup_orphan_temp_files(dir.path()), 1u);
    // symlink_status looks at the link itself. Unlike a link under another prefixed name, one with
    // the exact staging name is removed, while the folder it points to keeps its content.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / ".sync-tmp-import-assets")));
    EXPECT_TRUE(fs::exists(target.path() / "keep.png"));
}

TEST(SyncTempCleanup, EmptyOrMissingDirectoryRemovesNothing) {
    test_support::TempDir dir;
    test_support::LogCapture log;
    // With nothing removed there is no summary line either.
    EXPECT_EQ(velmora::lib::cleanup_sync_temp_files(dir.path()), 0u);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(velmora::lib::cleanup_sync_temp_files(dir.path() / "missing"), 0u);
    // An assertion, because the lines below index the first entry. A folder that cannot be read
    // costs one warning and gives a count of 0, not an error.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, vl_core::log::Level::Warn);
    EXPECT_EQ(log.lines()[0].target, "velmora_lib::services::sync");
    EXPECT_TRUE(log.lines()[0].message.starts_with("[sync] cleanup_orphan_temp_files: 读取 " +
                                                   (dir.path() / "missing").string() + " 失败 "));
    EXPECT_FALSE(log.contains("[startup]"));
}

}  // namespace
