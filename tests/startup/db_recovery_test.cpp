/*
 * Checks the recovery of a damaged database: the files at the database path are archived under a
 * ".corrupt-" name, the newest usable backup is restored or an empty database started, and a JSON
 * notice tells what happened. Most tests lay out files in a temporary directory, run the whole
 * recovery and then compare the marker in the opened database, the archives, the notice and the
 * log. Others call the archive step alone, with file operations that fail on demand, or the two
 * helpers that list and validate backups. Archive contents are compared byte for byte, since that
 * step must not lose data.
 */
#include "services/db_recovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "db_files.h"
#include "services/sync.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace rec = velmora::services::db_recovery;
using namespace startup_test;

// The error an open of a damaged file gives.
velmora::AppError notadb_error() {
    // The message goes through recovery into the notice, where the tests expect it behind the
    // prefix of a database error.
    return velmora::AppError::database({SQLITE_NOTADB, "file is not a database"});
}

// Each test has its own directory and log capture, so names such as app.db and the counts of
// archives cannot mix between tests.
class RecoveryTest : public ::testing::Test {
  protected:
    fs::path dir() const { return tmp_.path(); }
    fs::path db() const { return dir() / "app.db"; }
    // The stamp is date and time with fixed width, so sorting names as text also sorts them by
    // age: "20240102-080000" comes after "20240101-080000".
    fs::path backup(const std::string& stamp) const { return dir() / ("app.db.bak-" + stamp); }

    std::unique_ptr<velmora::database::DbHandle> recover() {
        auto r = rec::recover(db(), notadb_error());
        // Not fatal, because a method that returns a value cannot use ASSERT. A failure gives a
        // null handle, so callers must assert the handle before they use it. The streamed error is
        // only read when the check fails.
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? std::move(*r) : nullptr;
    }

    nlohmann::json notice() const {
        // read_bytes gives an empty string for a missing file, and parsing that throws, so a
        // notice that was not written fails the test.
        return nlohmann::json::parse(read_bytes(dir() / ".db_recovery_notice.json"));
    }

    // The archives of main files (no companions), sorted.
    std::vector<std::string> main_archives() const {
        std::vector<std::string> out;
        for (auto& n : names_with(dir(), ".corrupt-"))
            if (!n.ends_with("-wal") && !n.ends_with("-shm")) out.push_back(n);
        return out;
    }

    test_support::TempDir tmp_;
    test_support::LogCapture log_;
};

TEST_F(RecoveryTest, NewestOfTwoBackupsIsValidatedFirstAndRestored) {
    make_corrupt_db(db());
    // Kept before the recovery, because afterwards the database path holds the restored copy.
    const std::string damaged = read_bytes(db());
    make_backup(backup("20240101-080000"), "older");
    make_backup(backup("20240102-080000"), "newer");

    auto handle = recover();
    ASSERT_TRUE(handle);
    EXPECT_EQ(marker_of(*handle), "newer");

    EXPECT_TRUE(log_.contains("[db-recovery] 找到 2 个自动备份候选"));
    EXPECT_TRUE(log_.contains("[db-recovery] 备份 " + backup("20240102-080000").string() +
                              " 校验通过，尝试恢复"));
    // The older backup is not even mentioned: the search ends at the first candidate that can be
    // restored.
    EXPECT_FALSE(log_.contains(backup("20240101-080000").string()));
    EXPECT_TRUE(log_.contains("[db-recovery] 已从备份 " + backup("20240102-080000").string() +
                              " 恢复数据库，应用继续启动"));

    auto archives = main_archives();
    ASSERT_EQ(archives.size(), 1u);
    // The first archive of a second carries the plain time stamp, with no number behind it.
    EXPECT_TRUE(std::regex_match(archives[0], std::regex(R"(app\.db\.corrupt-\d{8}-\d{6})")))
        << archives[0];
    EXPECT_EQ(read_bytes(dir() / archives[0]), damaged);
    // The backups are copied, never moved.
    EXPECT_TRUE(fs::exists(backup("20240101-080000")));
    EXPECT_TRUE(fs::exists(backup("20240102-080000")));

    auto n = notice();
    EXPECT_EQ(n["archivedPath"], (dir() / archives[0]).string());
    EXPECT_EQ(n["restoredFrom"], backup("20240102-080000").string());
    EXPECT_EQ(n["error"], "数据库错误: file is not a database");
}

TEST_F(RecoveryTest, BackupLogIsRestoredWithTheBackup) {
    make_corrupt_db(db());
    make_backup_with_wal(backup("20240101-080000"), "in the log");
    // Makes sure the marker really sits in the log. If only the main file were restored, marker_of
    // would give "main file only".
    ASSERT_GT(fs::file_size(backup("20240101-080000").string() + "-wal"), 0u);
    auto handle = recover();
    ASSERT_TRUE(handle);
    EXPECT_EQ(marker_of(*handle), "in the log");
}

TEST_F(RecoveryTest, BackupOfANewerSchemaIsSkipped) {
    make_corrupt_db(db());
    make_backup(backup("20240101-080000"), "older");
    make_backup(backup("20240102-080000"), "too new");
    // Its stamp makes this backup the first candidate, but version 80 is above the 73 this program
    // knows, so the older one is used.
    raw_exec(backup("20240102-080000"), "PRAGMA user_version = 80");

    auto handle = recover();
    ASSERT_TRUE(handle);
    EXPECT_EQ(marker_of(*handle), "older");
    EXPECT_TRUE(log_.contains("[db-recovery] 备份 " + backup("20240102-080000").string() +
                              " 的版本(80)高于当前应用(73)，跳过"));
    EXPECT_EQ(notice()["restoredFrom"], backup("20240101-080000").string());
}

TEST_F(RecoveryTest, UnusableBackupsAreReportedAndPassedOver) {
    make_corrupt_db(db());
    // Newest first: this file has no SQLite header, the next is a valid database without a notes
    // table, and only the third can be restored. Each of the first two must log its own reason.
    write_bytes(backup("20240103-000000"), std::string(4096, 'x'));
    raw_exec(backup("20240102-000000"), "CREATE TABLE other (x)");
    make_backup(backup("20240101-000000"), "usable");

    auto handle = recover();
    ASSERT_TRUE(handle);
    EXPECT_EQ(marker_of(*handle), "usable");
    EXPECT_TRUE(log_.contains("[db-recovery] 备份 " + backup("20240103-000000").string() +
                              " 不可用（读取表结构失败: file is not a database），尝试下一个"));
    EXPECT_TRUE(log_.contains("[db-recovery] 备份 " + backup("20240102-000000").string() +
                              " 不可用（不是本应用的数据库（缺 notes 表）），尝试下一个"));
}

TEST_F(RecoveryTest, NoBackupsArchivesAllThreeFilesUnderOneNameAndStartsEmpty) {
    make_corrupt_db(db());
    write_bytes(fs::path(db().string() + "-wal"), "wal frames that may hold the last changes");
    write_bytes(fs::path(db().string() + "-shm"), "shared memory");

    auto handle = recover();
    ASSERT_TRUE(handle);
    EXPECT_EQ(marker_of(*handle), "<none>");
    {
        // The block ends the guard, and with it the lock, as soon as the version is read. A failed
        // query gives -1 and so cannot pass for 73.
        auto g = velmora::database::lock_conn(*handle);
        EXPECT_EQ(g->conn().query_value<std::int64_t>("PRAGMA user_version").value_or(-1), 73);
    }

    auto archives = names_with(dir(), ".corrupt-");
    ASSERT_EQ(archives.size(), 3u) << ::testing::PrintToString(archives);
    // names_with sorts, so the bare name comes first, then "-shm", then "-wal". All three must
    // share the stamp for SQLite to find the log beside its archived database.
    const std::string base = archives[0];
    EXPECT_EQ(archives[1], base + "-shm");
    EXPECT_EQ(archives[2], base + "-wal");
    EXPECT_EQ(read_bytes(dir() / (base + "-wal")), "wal frames that may hold the last changes");

    EXPECT_TRUE(log_.contains("[db-recovery] 找到 0 个自动备份候选"));
    EXPECT_TRUE(log_.contains("[db-recovery] 无可用备份，改为留档损坏库并以空库启动"));
    EXPECT_TRUE(
        log_.contains("[db-recovery] 已用全新空库启动。原损坏文件已留档在同目录 "
                      "app.db*，可在设置页导入备份恢复数据"));

    // Two-space indentation, the four members in their order.
    const std::string text = read_bytes(dir() / ".db_recovery_notice.json");
    // The match refers into text, so the string has to be a named variable that lives as long as
    // m.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(text, m,
                         std::regex("\\{\n"
                                    "  \"archivedPath\": \"([^\"]+)\",\n"
                                    "  \"restoredFrom\": null,\n"
                                    "  \"error\": \"数据库错误: file is not a database\",\n"
                                    "  \"at\": \"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\"\n"
                                    "\\}\n?")))
        << text;
    // The notice names the archive of the main file, not one of its companions.
    EXPECT_EQ(m[1].str(), (dir() / base).string());
}

TEST_F(RecoveryTest, OnlyBackupFilesAreCandidates) {
    make_corrupt_db(db());
    // Sorted after the real backup, so each would be tried first if it counted.
    fs::create_directories(backup("20990101-000000"));
    // These two are complete databases that would pass validation, so only their endings can keep
    // them out.
    make_backup(backup("20990101-000001-wal"), "a log, not a backup");
    make_backup(backup("20990101-000002-shm"), "shared memory, not a backup");
    // Another prefix than "app.db.bak-", so it is no candidate although it too is a database of
    // this program.
    make_app_db(dir() / "app.db.before-upgrade-20990101-000000-v5", "other kind");
    make_backup(backup("20230101-000000"), "real");

    auto handle = recover();
    ASSERT_TRUE(handle);
    EXPECT_EQ(marker_of(*handle), "real");
    EXPECT_TRUE(log_.contains("[db-recovery] 找到 1 个自动备份候选"));
}

TEST_F(RecoveryTest, LoneWriteAheadLogIsStillArchived) {
    // There is no main file here. The log may still hold changes, so it is moved away rather than
    // left beside the new database.
    write_bytes(fs::path(db().string() + "-wal"), "orphaned log");
    auto handle = recover();
    ASSERT_TRUE(handle);
    auto archives = names_with(dir(), ".corrupt-");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(archives[0].ends_with("-wal"));
    EXPECT_EQ(read_bytes(dir() / archives[0]), "orphaned log");
    // With no main file archived, the notice points to the archive of the log.
    EXPECT_EQ(notice()["archivedPath"], (dir() / archives[0]).string());
    EXPECT_TRUE(notice()["restoredFrom"].is_null());
}

// With no file at the path and no backup, recovery still succeeds with a new database and still
// writes a notice.
TEST_F(RecoveryTest, NothingToArchiveLeavesArchivedPathNull) {
    auto handle = recover();
    ASSERT_TRUE(handle);
    EXPECT_TRUE(names_with(dir(), ".corrupt-").empty());
    EXPECT_TRUE(notice()["archivedPath"].is_null());
}

// A candidate that passes the check but cannot be opened is copied over the
// database path and archived again by the next attempt, usually within the
// same second. The original damaged file must survive that.
TEST_F(RecoveryTest, CandidateThatFailsToOpenKeepsTheOriginalArchive) {
    make_corrupt_db(db());
    const std::string damaged = read_bytes(db());
    make_backup(backup("20240101-000000"), "good");
    // Has a notes table, so it passes the check, but the migrations fail on it.
    raw_exec(backup("20240102-000000"), "CREATE TABLE notes (x); INSERT INTO notes VALUES (1)");

    auto handle = recover();
    ASSERT_TRUE(handle);
    EXPECT_EQ(marker_of(*handle), "good");
    EXPECT_TRUE(log_.contains("[db-recovery] 从备份 " + backup("20240102-000000").string() +
                              " 恢复失败，尝试下一个: "));

    auto archives = main_archives();
    // One archive is the original damaged file, the other the candidate that was copied in and
    // then failed.
    ASSERT_EQ(archives.size(), 2u) << ::testing::PrintToString(archives);
    // The notice must keep the path from the first attempt; the second archive only holds a copy
    // of a backup that still exists.
    const fs::path first = notice()["archivedPath"].get<std::string>();
    EXPECT_EQ(read_bytes(first), damaged);
    for (const auto& a : archives) {
        if (dir() / a != first) {
            EXPECT_NE(read_bytes(dir() / a), damaged);
        }
    }
}

TEST_F(RecoveryTest, TwoRecoveriesWithinOneSecondKeepBothArchives) {
    // Both damaged files are made first, so the two recoveries follow each
    // other closely and usually share the archive's time stamp.
    make_corrupt_db(dir() / "second", 2);
    // The second damaged file is kept in memory and removed from the directory, so that only
    // app.db is there for the first recovery.
    const std::string second = read_bytes(dir() / "second");
    fs::remove(dir() / "second");
    make_corrupt_db(db(), 1);
    const std::string first = read_bytes(db());
    // Seeds 1 and 2 give different garbage. With equal contents the search at the end could not
    // tell a lost archive from a kept one.
    ASSERT_NE(first, second);

    // The returned handle is a temporary that ends with this statement, so the database is closed
    // before its file is overwritten.
    ASSERT_TRUE(recover());
    write_bytes(db(), second);
    // A log left by the first recovery's database does not belong to the second damaged file.
    // fs::remove does not throw when there is none.
    fs::remove(db().string() + "-wal");
    fs::remove(db().string() + "-shm");
    ASSERT_TRUE(recover());

    auto archives = main_archives();
    ASSERT_EQ(archives.size(), 2u) << ::testing::PrintToString(archives);
    std::vector<std::string> contents{read_bytes(dir() / archives[0]),
                                      read_bytes(dir() / archives[1])};
    // Looked up in both archives, so the test does not depend on how their names sort.
    EXPECT_NE(std::find(contents.begin(), contents.end(), first), contents.end());
    EXPECT_NE(std::find(contents.begin(), contents.end(), second), contents.end());
}

TEST_F(RecoveryTest, ArchivesOfOneSecondAreNumberedAndKeepTheirCompanionsTogether) {
    std::vector<fs::path> made;
    for (int i = 0; i < 3; ++i) {
        // The previous round moved both files away, so the path is free. The number in the
        // contents ties each log to its main file.
        write_bytes(db(), "main " + std::to_string(i));
        write_bytes(fs::path(db().string() + "-wal"), "wal " + std::to_string(i));
        auto r = rec::archive_corrupt_files(db());
        ASSERT_TRUE(r.has_value()) << r.error().display();
        ASSERT_TRUE(*r);
        // The result holds an optional path, empty when there was nothing to archive; hence the
        // check of *r before **r.
        made.push_back(**r);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_bytes(made[i]), "main " + std::to_string(i));
        EXPECT_EQ(read_bytes(rec::with_suffix(made[i], "-wal")), "wal " + std::to_string(i));
        // Within one second the names end in the stamp, then "-1", then "-2". The number is
        // optional since the clock may reach a new second between rounds.
        EXPECT_TRUE(std::regex_match(made[i].filename().string(),
                                     std::regex(R"(app\.db\.corrupt-\d{8}-\d{6}(-[12])?)")))
            << made[i];
    }
    EXPECT_FALSE(fs::exists(db()));
}

TEST_F(RecoveryTest, WithSuffixAppendsToTheLastComponent) {
    // The suffix is added behind the extension and does not replace it: "app.db" becomes
    // "app.db-wal", the name SQLite uses for the log.
    EXPECT_EQ(rec::with_suffix("/d/app.db", "-wal"), fs::path("/d/app.db-wal"));
    EXPECT_EQ(rec::with_suffix("/d/app.db", ""), fs::path("/d/app.db"));
}

// File operations that fail for chosen sources.
struct FaultyOps {
    std::string fail_rename_suffix;  // the source's ending whose rename fails
    bool fail_copy = false;
    // Both functions keep a pointer to this object, so it must outlive the ArchiveFileOps it
    // returns.
    rec::ArchiveFileOps ops() const {
        return {
            [this](const fs::path& from, const fs::path& to, std::error_code& ec) {
                // Every string ends with an empty one, so without the first test an empty suffix
                // would fail all renames. "-wal" hits only the log, "app.db" only the main file.
                if (!fail_rename_suffix.empty() && from.string().ends_with(fail_rename_suffix)) {
                    ec = std::make_error_code(std::errc::device_or_resource_busy);
                    return;
                }
                rec::real_file_ops().rename(from, to, ec);
            },
            [this](const fs::path& from, const fs::path& to, std::error_code& ec) {
                if (fail_copy) {
                    ec = std::make_error_code(std::errc::no_space_on_device);
                    return;
                }
                rec::real_file_ops().copy(from, to, ec);
            },
        };
    }
};

TEST_F(RecoveryTest, LogThatCannotBeMovedOrCopiedPutsTheMainFileBack) {
    write_bytes(db(), "damaged main");
    write_bytes(fs::path(db().string() + "-wal"), "precious log");
    // Both the rename and the copy of the log fail. Putting the main file back still works, as its
    // source is then the archive name, which does not end in "-wal".
    FaultyOps faulty{"-wal", true};
    auto r = rec::archive_corrupt_files(db(), faulty.ops());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), velmora::ErrorKind::Custom);
    EXPECT_TRUE(r.error().display().starts_with("数据库的 WAL 文件被其他程序占用，无法安全留档（"))
        << r.error().display();
    // All or nothing: a main file archived without its log would part the database from its last
    // changes, so both are back in place and no archive is left.
    EXPECT_EQ(read_bytes(db()), "damaged main");
    EXPECT_EQ(read_bytes(db().string() + "-wal"), "precious log");
    EXPECT_TRUE(names_with(dir(), ".corrupt-").empty());
    EXPECT_TRUE(log_.contains("改名失败，改为复制"));
}

TEST_F(RecoveryTest, LogThatCannotBeMovedIsCopied) {
    write_bytes(db(), "damaged main");
    write_bytes(fs::path(db().string() + "-wal"), "precious log");
    FaultyOps faulty{"-wal", false};
    auto r = rec::archive_corrupt_files(db(), faulty.ops());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(read_bytes(rec::with_suffix(**r, "-wal")), "precious log");
    // After the copy the original log must go, or the next database at this path would find a
    // foreign log beside it.
    EXPECT_FALSE(fs::exists(db().string() + "-wal"));
    EXPECT_TRUE(log_.contains("[db-recovery] 已复制留档 "));
}

TEST_F(RecoveryTest, SharedMemoryThatCannotBeMovedIsDeleted) {
    write_bytes(db(), "damaged main");
    write_bytes(fs::path(db().string() + "-shm"), "index");
    FaultyOps faulty{"-shm", false};
    auto r = rec::archive_corrupt_files(db(), faulty.ops());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Unlike the log, this file is not copied when the rename fails. It is only an index into the
    // log, which SQLite can rebuild, so deleting it loses nothing.
    EXPECT_FALSE(fs::exists(db().string() + "-shm"));
    EXPECT_EQ(names_with(dir(), ".corrupt-").size(), 1u);
    EXPECT_TRUE(log_.contains("失败（尝试直接删除）"));
}

TEST_F(RecoveryTest, MainFileThatCannotBeMovedFailsTheArchive) {
    write_bytes(db(), "damaged main");
    // Copying would work here, so the error shows that the main file has no copy to fall back on.
    FaultyOps faulty{"app.db", false};
    auto r = rec::archive_corrupt_files(db(), faulty.ops());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(
        r.error().display().starts_with("无法移走损坏的数据库文件 " + db().string() + ": "));
    EXPECT_EQ(read_bytes(db()), "damaged main");
}

TEST(ListDbBackupFiles, KeepsRegularFilesWithThePrefixOnly) {
    test_support::TempDir tmp;
    // Only the prefix and the "-wal" and "-shm" endings count, so "app.db.bak-2.tmp" stays. The
    // last name is not valid UTF-8 and is left out.
    for (std::string name :
         {"app.db.bak-1", "app.db.bak-2.tmp", "app.db.bak-3-wal", "app.db.bak-4-shm",
          "app.db.before-upgrade-5", "dev-app.db.bak-6", "app.db", "app.db.bak-\xff"}) {
        write_bytes(tmp.path() / name, "");
    }
    fs::create_directories(tmp.path() / "app.db.bak-dir");
    // The link leads to a regular file that is listed itself, yet the link is not followed and
    // does not count as a second backup.
    fs::create_symlink(tmp.path() / "app.db.bak-1", tmp.path() / "app.db.bak-link");

    auto found = velmora::services::sync::list_db_backup_files(fs::directory_iterator(tmp.path()),
                                                               "app.db.bak-");
    std::vector<std::string> names;
    for (auto& p : found) names.push_back(p.filename().string());
    // A directory iterator gives its entries in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app.db.bak-1", "app.db.bak-2.tmp"}));
}

TEST(ValidateAppDatabase, VersionOrTheFailingStep) {
    test_support::TempDir tmp;
    const fs::path good = tmp.path() / "good.db";
    make_backup(good, "x");
    // Validation must leave a backup as it was: the same bytes, and no new "-wal" or "-shm" file
    // beside it.
    const std::string before = read_bytes(good);
    auto names_before = names_with(tmp.path(), "good.db");
    EXPECT_EQ(velmora::services::sync::validate_app_database(good).value(), 73);
    EXPECT_EQ(read_bytes(good), before);
    EXPECT_EQ(names_with(tmp.path(), "good.db"), names_before);

    const fs::path garbage = tmp.path() / "garbage.db";
    write_bytes(garbage, std::string(8192, 'g'));
    const fs::path foreign = tmp.path() / "foreign.db";
    raw_exec(foreign, "CREATE TABLE other (x)");
    // The notes table's own page (page 2) is damaged, the schema page intact.
    const fs::path broken_notes = tmp.path() / "broken.db";
    raw_exec(broken_notes,
             "PRAGMA page_size = 4096; CREATE TABLE notes (x); INSERT INTO notes VALUES (1)");
    // With pages of 4096 bytes, page 2 covers bytes 4096 to 8191, and exactly these are
    // overwritten. The schema can still be read, so the failure comes only when the notes are.
    write_garbage(broken_notes, 4096, 4096);

    // One case for each step in turn: opening the file, reading the schema, finding the notes
    // table, reading its rows.
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {tmp.path() / "missing.db", "打开失败: unable to open database file"},
        {garbage, "读取表结构失败: file is not a database"},
        {foreign, "不是本应用的数据库（缺 notes 表）"},
        {broken_notes, "读取笔记数据失败（文件可能已损坏）: database disk image is malformed"},
    };
    for (const auto& c : cases) {
        auto r = velmora::services::sync::validate_app_database(c.path);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().kind(), velmora::ErrorKind::Custom);
        EXPECT_EQ(r.error().display(), c.error) << c.path;
    }
    // The check must not create the file it was asked about, as opening with the create flag
    // would.
    EXPECT_FALSE(fs::exists(tmp.path() / "missing.db"));
}

}  // namespace
