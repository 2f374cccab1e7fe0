// The main connection on a real small disk that the program filled itself:
// what a write refused for space took in the write-ahead log goes back, the
// writes that fitted before it fit after it, another connection's frames
// stay whole, and a kill while the log is cut back loses nothing committed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "database/mod.h"
#include "database/notes.h"
#include "disk_faults.h"
#include "test_support.h"
#include "util/file_write.h"
#include "vl_core/tool_connection.h"

namespace {

namespace fs = std::filesystem;
using test_support::SmallFileSystem;
using velmora::database::Connection;
using velmora::database::DbHandle;
using velmora::database::lock_conn;
namespace notes = velmora::database::notes;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::string long_text(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "一段很长的笔记 with words 第二行\n";
    return text;
}

struct Row {
    std::int64_t id;
    std::string content;
};

Row add_note(Connection& conn, std::string content) {
    auto note = notes::create_note_on_conn(conn, {"笔记", content, std::nullopt});
    EXPECT_TRUE(note) << note.error().debug();
    return {note ? note->id : 0, std::move(content)};
}

std::uintmax_t log_bytes(const SmallFileSystem& disk) {
    std::error_code ec;
    const auto size = fs::file_size(disk.file("app.db-wal"), ec);
    return ec ? 0 : size;
}

// What the log holds when a disk fills up in ordinary use, each with the
// rows committed on the way.

// Notes written since the last checkpoint: their pages are in the log only,
// and copying them into the database would grow its file.
std::vector<Row> log_ahead_of_database(Connection& conn) {
    EXPECT_TRUE(velmora::database::truncate_wal(conn).value());
    std::vector<Row> rows;
    for (int i = 0; i < 100; ++i)
        rows.push_back(add_note(conn, long_text(4000) + std::to_string(i)));
    const auto pages = conn.query_value<std::int64_t>("PRAGMA page_count").value();
    const auto file = fs::file_size(sqlite3_db_filename(conn.raw(), "main"));
    EXPECT_GT(static_cast<std::uintmax_t>(pages) * 4096, file) << "the log holds pages ahead";
    return rows;
}

// A large note written and deleted again: the log was copied into the
// database and is written again from its start, in the room it has.
std::vector<Row> log_with_room(Connection& conn) {
    const Row large = add_note(conn, long_text(5 * kMiB));
    EXPECT_TRUE(conn.execute("DELETE FROM notes WHERE id = ?1", large.id));
    return {};
}

struct Prepared {
    std::unique_ptr<DbHandle> db;
    std::vector<Row> committed;
};

Prepared prepare(const SmallFileSystem& disk, std::vector<Row> (*log_state)(Connection&),
                 std::uint64_t free) {
    Prepared p{DbHandle::open(disk.file("app.db")).value(), {}};
    auto g = lock_conn(*p.db).value();
    p.committed.push_back(add_note(*g, "kept"));
    for (Row& row : log_state(*g)) p.committed.push_back(std::move(row));
    disk.fill_to(free);
    // At the disk's last byte a small note still goes on in the log's room.
    if (free == 0) p.committed.push_back(add_note(*g, "written at 0 B free"));
    return p;
}

// A 20 MiB note that no disk of these tests has room for.
velmora::Result<void> refused_update(Connection& conn, std::int64_t id) {
    static const std::string big = long_text(20 * kMiB);
    auto done = notes::update_note_fields_on_conn(conn, id, {"笔记", big, std::nullopt});
    if (done) return {};
    return std::unexpected(done.error());
}

// A fresh connection sees a whole database holding every committed row.
void expect_whole(const std::string& path, const std::vector<Row>& rows) {
    auto conn = velmora::database::open_configured(path).value();
    EXPECT_EQ(conn.query_value<std::string>("PRAGMA integrity_check").value(), "ok");
    for (const Row& row : rows) {
        const auto content =
            conn.query_value<std::string>("SELECT content FROM notes WHERE id = ?1", row.id);
        ASSERT_TRUE(content) << "note " << row.id << " is missing";
        EXPECT_TRUE(*content == row.content) << "note " << row.id << " holds " << content->size()
                                             << " bytes instead of " << row.content.size();
    }
}

TEST(FullDisk, ARefusedWriteGivesBackWhatItTookAndWhatFittedBeforeFitsAfter) {
    struct Case {
        const char* name;
        std::vector<Row> (*log_state)(Connection&);
        std::uint64_t free;
    };
    for (const Case& c :
         {Case{"log ahead of the database, 4 MiB free", log_ahead_of_database, 4 * kMiB},
          Case{"log with room, 0 B free", log_with_room, 0}}) {
        SCOPED_TRACE(c.name);
        auto disk = SmallFileSystem::mount(32 * kMiB);
        if (!disk) GTEST_SKIP() << disk.error();
        auto [db, committed] = prepare(*disk, c.log_state, c.free);
        const std::uintmax_t usual = log_bytes(*disk);
        test_support::LogCapture logs;
        {
            auto g = lock_conn(*db).value();
            auto refused = refused_update(*g, committed.front().id);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().display(), "数据库错误: database or disk is full");
            EXPECT_EQ(disk->free_bytes(), 0u) << "the refused write took all there was";
        }
        EXPECT_EQ(log_bytes(*disk), usual) << "the log is back to its usual size";
        EXPECT_FALSE(logs.contains("截断预写日志也失败"));
        EXPECT_GE(disk->free_bytes(), c.free) << "the space the write took is back";
        // Whatever was given back beyond that, another program takes.
        disk->fill_to(c.free);
        {
            auto g = lock_conn(*db).value();
            committed.push_back(add_note(*g, "a small note after it"));
            ASSERT_TRUE(g->execute("UPDATE notes SET content = 'kept, edited' WHERE id = ?1",
                                   committed.front().id));
            committed.front().content = "kept, edited";
        }
        if (c.free >= 64 * 1024) {
            EXPECT_TRUE(velmora::util::replace_file(disk->path() / "attachment.bin",
                                                    std::string(64 * 1024, 'a')));
        }
        db.reset();
        expect_whole(disk->file("app.db"), committed);
    }
}

// vl-mcp writes to the same file through a connection of its own: what it
// wrote into the room the refused write left is never cut off, whether it
// committed before the cut or is still writing when the cut comes.
TEST(FullDisk, TheCutLeavesAnotherConnectionsFramesWhole) {
    for (bool committed_first : {true, false}) {
        SCOPED_TRACE(committed_first ? "committed before the cut" : "still writing at the cut");
        auto disk = SmallFileSystem::mount(32 * kMiB);
        if (!disk) GTEST_SKIP() << disk.error();
        auto [db, committed] = prepare(*disk, log_ahead_of_database, 4 * kMiB);
        auto other = vl_core::open_connection(disk->file("app.db"), true).value();
        // A small cache puts the other writer's pages in the log before it commits.
        ASSERT_TRUE(other.exec_batch("PRAGMA cache_size = 50"));
        const std::string its_note = long_text(3 * kMiB);
        test_support::LogCapture logs;
        {
            auto g = lock_conn(*db).value();
            ASSERT_FALSE(refused_update(*g, committed.front().id));
            ASSERT_TRUE(other.exec_batch("BEGIN IMMEDIATE"));
            ASSERT_TRUE(
                other.execute("INSERT INTO notes (title, content) VALUES ('MCP', ?1)", its_note));
            committed.push_back({other.last_insert_rowid(), its_note});
            if (committed_first) {
                ASSERT_TRUE(other.exec_batch("COMMIT"));
            } else {
                // The cut waits for the writer no longer than this.
                ASSERT_TRUE(g->set_busy_timeout(50));
            }
        }
        if (!committed_first) {
            EXPECT_TRUE(logs.contains("预写日志正被其他连接写入，暂未截断"));
            ASSERT_TRUE(other.exec_batch("COMMIT"));
        }
        other = Connection();
        db.reset();
        expect_whole(disk->file("app.db"), committed);
    }
}

// The log's file is cut through SQLite's own call, which the child process
// ends with SIGKILL just before or just after it does its work.
bool kill_after_cut = false;
using FtruncateFn = int (*)(int, off_t);
FtruncateFn system_ftruncate = nullptr;

int killing_ftruncate(int fd, off_t size) {
    std::error_code ec;
    const bool log =
        fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string().ends_with("-wal");
    if (log && !kill_after_cut) ::raise(SIGKILL);
    const int rc = system_ftruncate(fd, size);
    if (log) ::raise(SIGKILL);
    return rc;
}

TEST(FullDisk, AKillWhileTheLogIsCutBackLosesNothingCommitted) {
    for (bool after : {false, true}) {
        SCOPED_TRACE(after ? "killed after the cut" : "killed before the cut");
        auto disk = SmallFileSystem::mount(32 * kMiB);
        if (!disk) GTEST_SKIP() << disk.error();
        auto [db, committed] = prepare(*disk, log_ahead_of_database, 4 * kMiB);
        // A child carries no open connection of its parent's; the log stays
        // as it is, as when a program was ended before.
        {
            auto g = lock_conn(*db).value();
            ASSERT_EQ(sqlite3_db_config(g->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                      SQLITE_OK);
        }
        db.reset();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto opened = DbHandle::open(disk->file("app.db"));
            if (!opened) ::_exit(2);
            sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
            system_ftruncate = reinterpret_cast<FtruncateFn>(vfs->xGetSystemCall(vfs, "ftruncate"));
            kill_after_cut = after;
            vfs->xSetSystemCall(vfs, "ftruncate",
                                reinterpret_cast<sqlite3_syscall_ptr>(&killing_ftruncate));
            {
                auto g = lock_conn(**opened);
                if (!g || refused_update(**g, committed.front().id)) ::_exit(3);
            }
            ::_exit(4);  // the log was never cut
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended with " << status;
        expect_whole(disk->file("app.db"), committed);
        auto reopened = DbHandle::open(disk->file("app.db")).value();
        auto g = lock_conn(*reopened).value();
        EXPECT_TRUE(g->execute("UPDATE notes SET content = 'after the kill' WHERE id = ?1",
                               committed.front().id));
    }
}

}  // namespace
