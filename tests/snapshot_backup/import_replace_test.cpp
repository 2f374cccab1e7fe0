// The replacing steps of an import on real folders and database files: the
// database backup and in-place copy, the asset folder swaps with their
// backups and rollback, the pruning, and the purge of foreign passwords.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "db_helpers.h"
#include "import_support.h"
#include "services/sync_cleanup.h"
#include "services/sync_replace.h"

namespace {

using namespace import_test;
using test_support::read_file;
using test_support::write_file;
namespace sync = velmora::services::sync;

// Calls the replacing steps one by one on real files, without a package or a manifest. The data
// folder is the temporary directory itself, so top_names(data()) lists exactly what a step left.
// Tests put a database at staged() and call replace_database_file, which uses the staged file up
// whether it succeeds or fails.
class ReplaceTest : public ::testing::Test {
  protected:
    fs::path data() const { return dir_.path(); }
    fs::path live() const { return data() / "app.db"; }
    // The staged database lies in the data folder beside the live one, so it can take the live
    // name by a rename within one folder.
    fs::path staged() const { return data() / std::string(sync::kStagedDatabase); }

    // The stamp function captures the fixture and reads stamp_ when it is called, so a test can
    // change the time of the next backup by assigning stamp_.
    sync::ImportEnv env(sync::FileOps* ops = &sync::system_file_ops()) {
        sync::ImportEnv e;
        e.ops = ops;
        e.backup_stamp = [this] { return stamp_; };
        return e;
    }

    test_support::TempDir dir_;
    std::string stamp_ = "20250301-140509";
};

TEST(EntryNames, RefusesNamesThatLeaveTheFolder) {
    struct Case {
        std::string name;
        bool safe;
    };
    // Single dots, spaces and letters outside ASCII are accepted. An empty name, a leading slash
    // or backslash, a drive letter, two dots in a row and a NUL are refused. The last name is
    // given its length of 3, because the string would otherwise end at the NUL.
    const std::vector<Case> cases = {
        {"vl_assets/images/a.png", true},
        {"pdfs/报告 1.pdf", true},
        {"a.b.c", true},
        {"", false},
        {"/etc/passwd", false},
        {"\\x", false},
        {"../up", false},
        {"vl_assets/../x", false},
        {"c:/x", false},
        {"c:\\x", false},
        {"notes..txt", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(sync::is_safe_entry_name(c.name), c.safe) << c.name;
}

TEST_F(ReplaceTest, CopiesTheStagedDatabaseIntoTheLiveFileAndKeepsABackup) {
    make_app_db(live(), {"old"});
    make_app_db(staged(), {"new 1", "new 2"});
    write_file(data() / "app.db-shm", "stale");  // left by a connection that died

    auto replaced = sync::replace_database_file(live(), staged(), env());
    ASSERT_TRUE(replaced) << replaced.error().display();
    // The exact list shows that the staged file and the stale app.db-shm are both gone. Shared
    // memory left from the old database must not be paired with the new content.
    EXPECT_EQ(top_names(data()),
              (std::vector<std::string>{"app.db", "app.db.bak-20250301-140509"}));
    EXPECT_EQ(note_titles(live()), (std::vector<std::string>{"new 1", "new 2"}));
    EXPECT_EQ(note_titles(data() / "app.db.bak-20250301-140509"), std::vector<std::string>{"old"});
    // The live file is the same file, written in place.
    auto reopened = velmora::database::DbHandle::open(live().string());
    ASSERT_TRUE(reopened) << reopened.error().display();
}

// With no live file there is nothing to back up or to copy over, so the list holds app.db alone,
// without a backup and without the staged name.
TEST_F(ReplaceTest, StagedDatabaseIsRenamedWhenThereIsNoLiveFile) {
    make_app_db(staged(), {"only"});
    ASSERT_TRUE(sync::replace_database_file(live(), staged(), env()));
    EXPECT_EQ(top_names(data()), std::vector<std::string>{"app.db"});
    EXPECT_EQ(note_titles(live()), std::vector<std::string>{"only"});
}

TEST_F(ReplaceTest, RefusesWhileAnotherConnectionHoldsTheLiveFile) {
    make_app_db(live(), {"old"});
    make_app_db(staged(), {"new"});
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(live().c_str(), &holder), SQLITE_OK);
    // sqlite3_open alone does not touch the file yet; the SELECT makes the connection really use
    // it. In WAL mode an open connection keeps a shared lock, so nobody else can take the database
    // out of that mode.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA journal_mode=WAL; SELECT count(*) FROM notes", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);

    auto replaced = sync::replace_database_file(live(), staged(), env());
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(
        replaced.error().display().starts_with("清理 " + live().string() + "-wal 失败，已中止导入"))
        << replaced.error().display();
    // The end of the message is SQLite's own text for a busy database, which tells the user that
    // another connection is the cause.
    EXPECT_TRUE(replaced.error().display().ends_with(": database is locked"));
    sqlite3_close(holder);
    EXPECT_EQ(note_titles(live()), std::vector<std::string>{"old"});
    // The staged file goes on a refusal too, so a new attempt has to stage the database again.
    EXPECT_FALSE(fs::exists(staged()));
}

// Every failing step of the replacement: its message, the live database
// unchanged and the staged file gone.
TEST_F(ReplaceTest, FailingStepsLeaveTheLiveDatabaseUnchanged) {
    // backup_made tells whether the failing step comes after the backup. A failed copy_file means
    // there is none; a failure in a later step leaves the finished backup in place.
    struct Case {
        std::string op, suffix, message_start;
        bool backup_made;
    };
    const std::vector<Case> cases = {
        {"copy_file", "app.db",
         "导入前备份现有数据库失败，已中止导入（原数据未受影响）: IO 错误: ", false},
        {"remove", "app.db-shm", "清理 ", true},
        {"copy_database", "app.db",
         "替换数据库文件失败，已中止导入（原数据未受影响）: IO 错误: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // The folder is built anew for each case. All cases use one stamp, so a backup from the
        // case before would spoil the check of backup_made.
        fs::remove_all(data());
        fs::create_directories(data());
        make_app_db(live(), {"old"});
        make_app_db(staged(), {"new"});
        write_file(data() / "app.db-shm", "stale");
        // These bytes are read before the replacement starts, because the live file's header may
        // change during it.
        const std::string before = read_file(live());

        // The backup by VACUUM always fails here, so the byte copy is tried.
        struct Ops : FailingOps {
            using FailingOps::FailingOps;
            // The error from here sends the backup on to copy_file, which is what the first case
            // makes fail.
            velmora::Result<void> vacuum_copy(const fs::path&, const fs::path&) override {
                return velmora::fail(velmora::AppError::custom("no vacuum"));
            }
        } ops(c.op, c.suffix);
        auto replaced = sync::replace_database_file(live(), staged(), env(&ops));
        ASSERT_FALSE(replaced);
        EXPECT_TRUE(replaced.error().display().starts_with(c.message_start))
            << replaced.error().display();
        // The take-over leaves WAL mode (a header change); the content stays.
        EXPECT_EQ(note_titles(live()), std::vector<std::string>{"old"});
        EXPECT_FALSE(fs::exists(staged()));
        EXPECT_EQ(fs::exists(data() / "app.db.bak-20250301-140509"), c.backup_made);
        if (c.backup_made) {
            // A byte copy equals the old file exactly. VACUUM would write a rebuilt file, for
            // which this comparison need not hold.
            EXPECT_EQ(read_file(data() / "app.db.bak-20250301-140509"), before);
        }
    }
}

TEST_F(ReplaceTest, KeepsTheThreeNewestDatabaseBackups) {
    make_app_db(live(), {"old"});
    // The oldest backup has a log file beside it. The final list shows neither, so pruning a
    // backup takes its log along.
    write_file(data() / "app.db.bak-20240101-000000", "oldest");
    write_file(data() / "app.db.bak-20240101-000000-wal", "its log");
    for (const char* stamp :
         {"20250101-000001", "20250101-000002", "20250101-000002", "20250101-000003"}) {
        stamp_ = stamp;
        // The staged file is used up in each round and made again, with the stamp as its note. A
        // backup therefore holds the note of the round before: 000001 holds "old", 000002 first
        // holds "20250101-000001" and after the repeat "20250101-000002".
        make_app_db(staged(), {stamp});
        auto replaced = sync::replace_database_file(live(), staged(), env());
        ASSERT_TRUE(replaced) << replaced.error().display();
        EXPECT_TRUE(fs::exists(data() / ("app.db.bak-" + stamp_)));
        // Pruning is a separate call. Up to the third round there are at most three backups; the
        // fourth makes four, and the one from 2024 goes.
        sync::prune_database_backups(live(), env());
    }
    EXPECT_EQ(top_names(data()), (std::vector<std::string>{"app.db", "app.db.bak-20250101-000001",
                                                           "app.db.bak-20250101-000002",
                                                           "app.db.bak-20250101-000003"}));
    // The second backup of one second replaced the first.
    EXPECT_EQ(note_titles(data() / "app.db.bak-20250101-000002"),
              std::vector<std::string>{"20250101-000002"});
}

TEST_F(ReplaceTest, RefusesAStagedDatabaseThatIsNotOurs) {
    make_app_db(live(), {"old"});
    // bytes_or_sql is written as the file itself when sql is false; otherwise it is run as SQL on
    // a new database.
    struct Case {
        std::string bytes_or_sql;
        bool sql;
        std::string message;
    };
    // The cases pass one check more each time: the first has no readable schema, the second has
    // one but no notes table, and the third has that table and fails on version 74.
    const std::vector<Case> cases = {
        {"not a database at all, just text that is long enough to be a header......", false,
         "备份包中的数据库不可用（文件可能已损坏或不是本应用的数据库）: 读取表结构失败: "},
        {"CREATE TABLE other(x)", true,
         "备份包中的数据库不可用（文件可能已损坏或不是本应用的数据库）: 不是本应用的数据库（缺 "
         "notes 表）"},
        {"CREATE TABLE notes(x); PRAGMA user_version = 74", true,
         "该备份来自更新版本的应用（数据库结构 v74，当前应用支持 v73）。"},
    };
    for (const auto& c : cases) {
        fs::remove(staged());
        if (c.sql) {
            sqlite3* db = nullptr;
            sqlite3_open(staged().c_str(), &db);
            sqlite3_exec(db, c.bytes_or_sql.c_str(), nullptr, nullptr, nullptr);
            sqlite3_close(db);
        } else {
            write_file(staged(), c.bytes_or_sql);
        }
        auto replaced = sync::replace_database_file(live(), staged(), env());
        ASSERT_FALSE(replaced);
        EXPECT_TRUE(replaced.error().display().starts_with(c.message))
            << replaced.error().display();
        EXPECT_FALSE(fs::exists(staged()));
    }
    // One look at the end is enough: had any of the refused files reached the live database, its
    // note would no longer be "old".
    EXPECT_EQ(note_titles(live()), std::vector<std::string>{"old"});
}

// Adds live asset folders and their staged successors to the data folder. The file names differ on
// the two sides, a.png against b.png and p.pdf against q.pdf, so a name alone tells which folder
// stands where. sources exists on neither side.
class SwapTest : public ReplaceTest {
  protected:
    void SetUp() override {
        write_file(data() / "vl_assets" / "images" / "a.png", "old a");
        write_file(data() / "pdfs" / "p.pdf", "old p");
        write_file(data() / "settings.json", "{}");
        write_file(staging() / "vl_assets" / "images" / "b.png", "new b");
        write_file(staging() / "pdfs" / "q.pdf", "new q");
    }
    fs::path staging() const { return data() / std::string(sync::kImportAssetsStagingDir); }
};

TEST_F(SwapTest, SwapsRootsAndMakesAnEmptyRootForOneThePackageLacks) {
    auto swapped = sync::swap_asset_roots(data(), {"vl_assets", "pdfs", "sources"}, env());
    ASSERT_TRUE(swapped) << swapped.error().display();
    // The size is asserted before the test indexes the result, whose order follows the list of
    // roots: entry 2 is sources.
    ASSERT_EQ(swapped->size(), 3u);
    EXPECT_EQ(read_file(data() / "vl_assets" / "images" / "b.png"), "new b");
    EXPECT_EQ(read_file(data() / "vl_assets.bak-20250301-140509" / "images" / "a.png"), "old a");
    EXPECT_EQ(read_file(data() / "pdfs.bak-20250301-140509" / "p.pdf"), "old p");
    EXPECT_TRUE(fs::is_directory(data() / "sources"));
    EXPECT_TRUE(fs::is_empty(data() / "sources"));
    // An empty backup records that no folder was moved aside, so a rollback has none to bring back
    // for this root.
    EXPECT_FALSE((*swapped)[2].backup.has_value());  // there was no sources folder

    // A second swap within the same second takes the next free name.
    fs::create_directories(staging() / "pdfs");
    auto again = sync::swap_asset_roots(data(), {"pdfs"}, env());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0].backup, data() / "pdfs.bak-20250301-140509-1");
    EXPECT_EQ(read_file(data() / "pdfs.bak-20250301-140509-1" / "q.pdf"), "new q");
}

// Each failing step undoes the swaps before it: the folder is as it was.
TEST_F(SwapTest, FailuresRestoreTheDataFolder) {
    // nth picks which of the matching calls fails; every case here uses the first.
    struct Case {
        std::string op, suffix;
        int nth;
        std::string message_start;
    };
    // sources has no staged folder, so it is the root for which an empty one must be created. In
    // the rename cases pdfs fails as the second root, after vl_assets was swapped, so there is a
    // finished swap to undo.
    const std::vector<Case> cases = {
        {"create_directories", "sources", 1, "IO 错误: "},
        {"rename", "/pdfs", 1, "替换 pdfs 目录失败，已中止导入（原数据未受影响）。"},
        {"rename", "import-assets/pdfs", 1,
         "换入新的 pdfs 目录失败，已中止导入（原数据未受影响）: "},
    };
    // The staging entries are left out, because the promise concerns the live folder only and a
    // failed swap may leave staged files in another state.
    auto live_part = [this] {
        auto t = tree(data());
        std::erase_if(t, [](const auto& kv) { return kv.first.starts_with(".sync-tmp-"); });
        return t;
    };
    const auto before = live_part();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.suffix);
        FailingOps ops(c.op, c.suffix, c.nth);
        auto swapped = sync::swap_asset_roots(data(), {"vl_assets", "pdfs", "sources"}, env(&ops));
        ASSERT_FALSE(swapped);
        EXPECT_TRUE(swapped.error().display().starts_with(c.message_start))
            << swapped.error().display();
        EXPECT_EQ(live_part(), before);
    }
}

TEST_F(SwapTest, RollbackThatCannotRestoreAFolderLogsTheManualStep) {
    // The swap runs with the real file operations and must succeed; only the rollback after it
    // gets the failing rename.
    auto swapped = sync::swap_asset_roots(data(), {"vl_assets"}, env());
    ASSERT_TRUE(swapped);
    test_support::LogCapture logs;
    FailingOps ops("rename", "vl_assets.bak-20250301-140509");
    sync::rollback_asset_swaps(data(), *swapped, env(&ops));
    // The log names both full paths, the backup and the place it belongs in, which is what someone
    // needs to rename the folder by hand.
    EXPECT_TRUE(logs.contains("[sync] 回滚：旧目录 " +
                              (data() / "vl_assets.bak-20250301-140509").string() + " 改回 " +
                              (data() / "vl_assets").string() + " 失败，请手动改名恢复: "));
    // The old files are still in the backup folder: a rollback that cannot finish does not delete
    // them.
    EXPECT_TRUE(fs::exists(data() / "vl_assets.bak-20250301-140509" / "images" / "a.png"));
}

TEST_F(ReplaceTest, KeepsTheThreeNewestFolderBackupsOfARoot) {
    for (const char* name :
         {"pdfs.bak-20250101-000001", "pdfs.bak-20250101-000002", "pdfs.bak-20250101-000002-1",
          "pdfs.bak-20250101-000003", "vl_assets.bak-20240101-000000"}) {
        // Each folder gets something inside, so pruning has to remove a folder with content and
        // not just an empty one.
        fs::create_directories(data() / name / "x");
    }
    write_file(data() / "pdfs.bak-20240101-000000", "a file, not a backup folder");
    // Of the four pdfs folders 000001 goes; 000002-1 counts as a backup of its own, next to
    // 000002. The plain file has the oldest stamp and still stays, since only folders count, and
    // the backup of vl_assets belongs to another root.
    sync::prune_asset_backups(data(), "pdfs", env());
    EXPECT_EQ(top_names(data()),
              (std::vector<std::string>{"pdfs.bak-20240101-000000", "pdfs.bak-20250101-000002",
                                        "pdfs.bak-20250101-000002-1", "pdfs.bak-20250101-000003",
                                        "vl_assets.bak-20240101-000000"}));
}

TEST_F(ReplaceTest, PurgesOnlyThePasswordsThisMachineCannotUnseal) {
    make_app_db(live(), {});
    auto ours = velmora::crypto::encrypt_secret("mine");
    ASSERT_TRUE(ours);
    auto foreign_key = velmora::crypto::machine_key_for_host("another-machine");
    auto foreign_blob = velmora::crypto::encrypt_bytes(
        foreign_key,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("theirs"), 6));
    ASSERT_TRUE(foreign_blob);
    const std::string foreign = velmora::crypto::base64_encode(*foreign_blob);
    {
        sqlite3* db = nullptr;
        sqlite3_open(live().c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO app_config(key, value) VALUES (?1, ?2)", -1, &st,
                           nullptr);
        // Only the key ending in "me" can be unsealed here. "them" is sealed for another machine
        // and "junk" is not even base64. sync.backup_pw_enc holds the same foreign value under a
        // name outside the WebDAV prefix.
        for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"sync.webdav_pw_enc.me", *ours},
                 {"sync.webdav_pw_enc.them", foreign},
                 {"sync.webdav_pw_enc.junk", "not base64"},
                 {"sync.backup_pw_enc", foreign}}) {
            // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the
            // loop's variables.
            sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, v.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            // A statement that has run must be reset before it takes new values; the next turn
            // then binds both parameters again.
            sqlite3_reset(st);
        }
        // The statement is finalized first, because sqlite3_close refuses to close a connection
        // that still has one.
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    test_support::LogCapture logs;
    sync::purge_unreadable_webdav_passwords(live());
    // The 2 are "them" and "junk": a value that cannot be decoded counts as unreadable just like
    // one with a foreign key.
    EXPECT_TRUE(logs.contains("同步后已清理 2 个失效的 WebDAV 密码条目（换设备导致）"));
    auto db = velmora::database::DbHandle::open(live().string());
    ASSERT_TRUE(db);
    // The inner query sorts the keys and the outer one joins them, so a single string shows both
    // what was kept and what was removed.
    auto keys = test_support::query_value<std::string>(
        **db,
        "SELECT group_concat(key, ',') FROM (SELECT key FROM app_config WHERE key LIKE 'sync.%' "
        "ORDER BY key)");
    // The backup password stays although this machine cannot unseal it either, because the purge
    // goes by the prefix of the key and not by the value alone.
    EXPECT_EQ(keys, "sync.backup_pw_enc,sync.webdav_pw_enc.me");
}

}  // namespace
