/*
 * Checks the database handle against real files in temporary directories: opening with migration
 * to schema 73, the backup taken before an upgrade, refusal of bad files, swapping the connection,
 * lock poisoning, copying, and recovery from a full disk. Older files are prepared through a plain
 * configured connection that is closed before the handle opens the same path. Queries go through
 * lock_conn, whose guard holds the connection until it goes out of scope, so the inner blocks
 * decide when the lock is free again. Several tests then look at the directory or open the file
 * separately, to see what really reached the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "database/mod.h"
#include "database/notes.h"
#include "database/schema.h"
#include "disk_faults.h"
#include "state/app_state.h"
#include "test_support.h"
#include "util/file_write.h"

namespace {

namespace fs = std::filesystem;
using velmora::database::DbHandle;
using velmora::database::lock_conn;

// A failed query comes back as -1, which no schema version equals, so it shows up as a mismatch in
// the caller's EXPECT_EQ. The guard is released on return, and the tests call this while holding
// no guard of their own.
std::int64_t user_version(DbHandle& db) {
    auto g = lock_conn(db);
    return g->conn().query_value<std::int64_t>("PRAGMA user_version").value_or(-1);
}

// A database file stopped at `version`.
void make_old_database(const std::string& path, int version) {
    // The connection closes when this helper returns, so the file is at rest before a test opens
    // it. A failed ASSERT here leaves the helper, not the test that called it.
    auto conn = velmora::database::open_configured(path);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(velmora::database::schema::migrate_to(*conn, version).has_value());
}

// Finds `part` anywhere in the name, so a leftover ending in .tmp is counted with the finished
// backups.
std::vector<std::string> names_with(const fs::path& dir, const std::string& part) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
        auto n = e.path().filename().string();
        if (n.find(part) != std::string::npos) out.push_back(n);
    }
    // Directory order is unspecified, and the backup test addresses the names by index.
    std::sort(out.begin(), out.end());
    return out;
}

// path() returns a result around an optional: the outer has_value says that the call worked, the
// inner one that a file is remembered. These databases are still migrated to 73 like a file.
TEST(DbHandleOpen, InMemoryPathsAreNotRemembered) {
    for (std::string path : {":memory:", "", "file::memory:?cache=shared"}) {
        auto db = DbHandle::open(path);
        ASSERT_TRUE(db.has_value()) << path << ": " << db.error().display();
        auto p = (*db)->path();
        ASSERT_TRUE(p.has_value());
        EXPECT_FALSE(p->has_value()) << path;
        EXPECT_EQ(user_version(**db), 73);
    }
}

TEST(DbHandleOpen, NewFileMigratesWithoutBackupAndKeepsConnectionSettings) {
    test_support::TempDir dir;
    auto path = dir.file("app.db");
    {
        auto db = DbHandle::open(path);
        ASSERT_TRUE(db.has_value()) << db.error().display();
        EXPECT_EQ((*db)->path().value(), path);
        EXPECT_EQ(user_version(**db), 73);

        auto g = lock_conn(**db);
        // Most of these settings belong to the connection and not to the file, so they have to be
        // read through the handle's own connection; a second one would show its own values. A
        // negative cache_size counts KiB, so -64000 is 64000 KiB, and an mmap_size of 33554432 is
        // 32 MiB.
        struct Pragma {
            const char* name;
            std::string expected;
        } pragmas[] = {
            {"journal_mode", "wal"},  {"foreign_keys", "1"},       {"synchronous", "1"},
            {"cache_size", "-64000"}, {"mmap_size", "33554432"},   {"temp_store", "2"},
            {"busy_timeout", "5000"}, {"recursive_triggers", "0"}, {"secure_delete", "1"},
        };
        for (const auto& p : pragmas) {
            auto stmt = g->conn().prepare(std::string("PRAGMA ") + p.name);
            ASSERT_TRUE(stmt.has_value());
            ASSERT_TRUE(stmt->step().value());
            // Values are compared as text, which lets one table hold the word "wal" and the
            // numbers alike.
            EXPECT_EQ(std::string(stmt->column_bytes(0)), p.expected) << p.name;
        }
    }
    // At version 73 a second open takes no backup either.
    ASSERT_TRUE(DbHandle::open(path).has_value());
    EXPECT_TRUE(names_with(dir.path(), ".before-upgrade-").empty());
}

TEST(DbHandleOpen, OlderFileIsBackedUpAndOnlyTwoBackupsKept) {
    test_support::TempDir dir;
    auto path = dir.file("app.db");
    make_old_database(path, 5);
    // Two older backups and the leftover of an interrupted copy.
    for (auto name :
         {"app.db.before-upgrade-20200101-000000-v3", "app.db.before-upgrade-20210101-000000-v4",
          "app.db.before-upgrade-20190101-000000-v2.tmp"}) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the database is opened.
        std::ofstream(dir.path() / name) << "old";
    }
    test_support::LogCapture logs;
    auto db = DbHandle::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(user_version(**db), 73);

    auto backups = names_with(dir.path(), ".before-upgrade-");
    // Of the backups dated 2020 and 2021 and the new one, the 2020 one has to go. The timestamp
    // has a fixed width, so sorting by name is sorting by age, which puts the new backup last.
    ASSERT_EQ(backups.size(), 3u);  // two kept plus the untouched .tmp
    EXPECT_EQ(backups[0], "app.db.before-upgrade-20190101-000000-v2.tmp");
    EXPECT_EQ(backups[1], "app.db.before-upgrade-20210101-000000-v4");
    // The suffix carries the version the file had before the upgrade, not the one it was migrated
    // to.
    EXPECT_TRUE(backups[2].ends_with("-v5")) << backups[2];
    EXPECT_TRUE(logs.contains("[db] 升级前已备份: "));

    // The backup is the database as it was: still at version 5.
    auto copy =
        vl_core::sql::Connection::open((dir.path() / backups[2]).string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(copy.has_value());
    // A plain read-only connection runs no migration, so looking at the copy cannot change the
    // version being checked.
    EXPECT_EQ(copy->query_value<std::int64_t>("PRAGMA user_version").value(), 5);
}

// The backup has to succeed before the first migration step, because a failed upgrade without a
// copy could not be taken back. The database name is 233 bytes and still leaves room for SQLite's
// own "-wal" suffix. The backup adds 34 more, ".before-upgrade-" with 16, the timestamp with 15
// and "-v5" with 3, which makes 267 against the usual limit of 255.
TEST(DbHandleOpen, BackupFailureLeavesTheFileUnmigrated) {
    test_support::TempDir dir;
    // A file name so long that the backup's name exceeds what the file system takes.
    auto path = dir.file(std::string(230, 'n') + ".db");
    make_old_database(path, 5);
    auto db = DbHandle::open(path);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind(), velmora::ErrorKind::Database) << db.error().display();

    auto conn = vl_core::sql::Connection::open(path, SQLITE_OPEN_READONLY);
    EXPECT_EQ(conn->query_value<std::int64_t>("PRAGMA user_version").value(), 5);
    for (auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
}

TEST(DbHandleOpen, UnopenablePathAndTooNewSchema) {
    test_support::TempDir dir;
    // The parent directory does not exist, and opening must report that as a database error
    // instead of creating it.
    auto bad = DbHandle::open((dir.path() / "missing" / "app.db").string());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), velmora::ErrorKind::Database);

    auto path = dir.file("new.db");
    {
        auto conn = vl_core::sql::Connection::open(path, vl_core::sql::kOpenReadWriteCreate);
        // 74 is one above the supported version, the smallest value that has to be refused. The
        // block closes the connection, so the bytes read below are the finished file.
        ASSERT_TRUE(conn->exec_batch("CREATE TABLE t(x); PRAGMA user_version = 74").has_value());
    }
    auto read_all = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = read_all();
    auto too_new = DbHandle::open(path);
    ASSERT_FALSE(too_new.has_value());
    EXPECT_EQ(too_new.error().display(),
              "数据库版本(74)高于当前应用支持的版本(73)，请升级应用后再打开");
    // Not even the journal mode was switched: the file is byte for byte as it was.
    EXPECT_EQ(read_all(), before);
    // A switch to WAL mode followed by a write would leave traces beside the database as well as
    // in it.
    EXPECT_FALSE(fs::exists(path + "-wal"));
    EXPECT_TRUE(names_with(dir.path(), ".before-upgrade-").empty());
}

TEST(DbHandleRelease, ReleaseThenReopenOnAnotherFile) {
    test_support::TempDir dir;
    auto first = dir.file("app.db");
    auto second = dir.file("imported.db");
    // Version 40 makes the later reopen go through a migration, which is what its log line
    // reports.
    make_old_database(second, 40);

    velmora::state::AppState state;
    auto db = DbHandle::open(first);
    ASSERT_TRUE(db.has_value());
    state.db = std::move(*db);

    test_support::LogCapture logs;
    DbHandle::release_connection(state);
    EXPECT_FALSE(state.db->path().value().has_value());
    {
        auto g = lock_conn(*state.db);
        auto r = g->conn().query_value<std::int64_t>("SELECT COUNT(*) FROM notes");
        // The placeholder is a bare in-memory database without the schema, unlike a handle opened
        // on ":memory:", which is migrated. Code that queries during a release therefore gets an
        // error, not an empty answer.
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message.find("no such table"), std::string::npos);
    }
    EXPECT_TRUE(logs.contains("[db] 临时释放真实 db 连接（已切到 :memory:）"));

    // Reopen that cannot open keeps the placeholder.
    auto bad = state.db->reopen((dir.path() / "nope" / "x.db").string());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), velmora::ErrorKind::Database);
    // The failed reopen must not leave the handle claiming a path it is not connected to.
    EXPECT_FALSE(state.db->path().value().has_value());

    ASSERT_TRUE(state.db->reopen(second).has_value());
    EXPECT_EQ(state.db->path().value(), second);
    EXPECT_EQ(user_version(*state.db), 73);
    // secure_delete is a setting of the connection, so the replacement connection has to be
    // configured again. Comparing the result with 1 also fails if the query returned an error.
    EXPECT_EQ(lock_conn(*state.db)->conn().query_value<std::int64_t>("PRAGMA secure_delete"), 1);
    EXPECT_TRUE(logs.contains("[db] 热重载时把导入的数据库从 schema v40 迁移到 v73"));
    EXPECT_TRUE(logs.contains("[db] 已热重载数据库连接: " + second));
    // No pre-upgrade backup on reopen.
    EXPECT_TRUE(names_with(dir.path(), ".before-upgrade-").empty());
}

TEST(DbHandleLock, HolderThatFailsPoisonsTheLock) {
    auto db = DbHandle::open(":memory:");
    ASSERT_TRUE(db.has_value());
    // The exception has to unwind through the guard, since leaving the scope normally would not
    // poison the lock. It is caught inside the thread because one that escapes would end the
    // process, and join makes sure the poisoning is done before the next lock.
    std::thread([&] {
        try {
            auto g = lock_conn(**db);
            throw std::runtime_error("task failed while holding the connection");
        } catch (const std::exception&) {
        }
    }).join();
    auto g = lock_conn(**db);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().display(), "poisoned lock: another task failed inside");
    // Reopening needs the same lock, so a poisoned handle cannot be revived by giving it a new
    // connection.
    EXPECT_FALSE((*db)->reopen(":memory:").has_value());
}

TEST(VacuumInto, CopiesThroughATemporaryFile) {
    test_support::TempDir dir;
    auto conn =
        vl_core::sql::Connection::open(dir.file("src.db"), vl_core::sql::kOpenReadWriteCreate);
    ASSERT_TRUE(conn->exec_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1)").has_value());
    // SQLite's VACUUM INTO refuses a target that exists and is not empty, so a leftover from an
    // interrupted copy must be out of the way before the copy can be written.
    std::ofstream(dir.path() / "copy.db.tmp") << "leftover";

    ASSERT_TRUE(velmora::database::vacuum_into(*conn, dir.path() / "copy.db").has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "copy.db.tmp"));
    auto copy = vl_core::sql::Connection::open(dir.file("copy.db"), SQLITE_OPEN_READONLY);
    EXPECT_EQ(copy->query_value<std::int64_t>("SELECT x FROM t").value(), 1);

    auto failed = velmora::database::vacuum_into(*conn, dir.path() / "no" / "copy.db");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), velmora::ErrorKind::Database);
}

// 4 MiB free, a 20 MiB note refused: the write-ahead log had grown into all
// of it, so that a 64 KiB attachment after it was refused too.
TEST(DbHandleSpace, AWriteRefusedForSpaceGivesTheLogsSpaceBack) {
    std::string big;
    while (big.size() < (std::size_t{20} << 20)) big += "一段很长的笔记 with words 第二行\n";
    // The refusal arrives at different points: without a transaction the update itself fails,
    // inside one the update succeeds and the commit fails. Both must end with the space given
    // back.
    for (bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "in a transaction" : "one statement");
        test_support::TempDir dir;
        auto db = DbHandle::open(dir.file("app.db")).value();
        std::int64_t id = 0;
        {
            auto g = lock_conn(*db).value();
            ASSERT_TRUE(g->execute("INSERT INTO notes (title, content) VALUES ('T', 'kept')"));
            id = g->last_insert_rowid();
            // Emptying the log here puts the "kept" row into the database file, so whatever the
            // log holds later came from the refused write.
            ASSERT_TRUE(velmora::database::truncate_wal(g.conn()).value());
        }
        const fs::path wal = dir.path() / "app.db-wal";
        // The limit is what the directory uses now plus 4 MiB, so it has to be set after the
        // database was created and seeded.
        auto disk = test_support::DiskFaults::small_disk(
            dir.path(),
            test_support::DiskFaults::used_bytes(dir.path()) + (std::uint64_t{4} << 20));
        test_support::LogCapture logs;
        {
            auto g = lock_conn(*db).value();
            const velmora::database::notes::NoteInput input{"T", big, std::nullopt};
            // Starts out as success, so a write that unexpectedly goes through is caught by the
            // ASSERT_FALSE below.
            velmora::Result<void> refused;
            if (in_transaction) {
                // The page cache holds the whole update: COMMIT is refused.
                auto tx = vl_core::sql::Savepoint::begin_write(g.conn()).value();
                ASSERT_TRUE(
                    velmora::database::notes::update_note_fields_on_conn(g.conn(), id, input));
                if (auto done = tx.commit(); !done) refused = std::unexpected(done.error());
            } else if (auto done = velmora::database::notes::update_note_fields_on_conn(g.conn(),
                                                                                        id, input);
                       !done) {
                refused = std::unexpected(done.error());
            }
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().display(), "数据库错误: database or disk is full");
            // Checked while the guard is still held: the log is large here and empty once the
            // block has ended, so the space comes back with the release of the connection. A size
            // taken after the block would not show that the log had grown.
            EXPECT_GT(fs::file_size(wal), std::uint64_t{3} << 20) << "the log took the space";
        }
        EXPECT_EQ(fs::file_size(wal), 0u);
        EXPECT_TRUE(logs.contains("[db] 写入因磁盘空间不足失败，已截断预写日志，交还 "));
        EXPECT_TRUE(
            velmora::util::replace_file(dir.path() / "attachment.bin", std::string(64 << 10, 'a')));
        auto g = lock_conn(*db).value();
        EXPECT_EQ(
            g->query_value<std::string>("SELECT content FROM notes WHERE id = ?1", id).value(),
            "kept");
        // The handle must stay usable for writing, not just for reading, after the log was cut.
        EXPECT_TRUE(g->execute("UPDATE notes SET content = 'small write' WHERE id = ?1", id));
    }
}

}  // namespace
