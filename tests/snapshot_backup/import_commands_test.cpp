// sync_import_from_file in a running state: the hot swap around the import,
// the history row, "db:reloaded", and the real vl-mcp holding app.db.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "database/schema.h"
#include "db_helpers.h"
#include "import_support.h"
#include "package_maker.h"
#include "peer_process.h"
#include "recording_events.h"
#include "services/sync_container.h"
#include "services/sync_import.h"
#include "state_fixture.h"

namespace {

using namespace import_test;
using test_support::read_file;
using test_support::write_file;
namespace sync = velmora::services::sync;

// True while some other process has `file` open.
bool held_open(const fs::path& file) {
    // The error_code overload gives an empty iteration when a folder cannot be opened, where the
    // plain constructor would throw. That matters for the fd folders below, since a process can
    // exit between being listed and being looked into.
    std::error_code ec;
    const std::string self = std::to_string(getpid());
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename().string();
        // This process has to be left out because the test's own state can have app.db open.
        // Entries such as "meminfo" contain a non-digit and are no processes.
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            // The whole link target is compared, so a process that has just "app.db-wal" open does
            // not count as holding "app.db".
            if (fs::read_symlink(fd.path(), link_ec) == file) return true;
        }
    }
    return false;
}

class ImportCommandTest : public test_support::StateCommandTest {
  protected:
    // Gives the live database the note "live" and the package the note "packaged", so that
    // titles() tells which of the two databases is in place.
    void SetUp() override {
        StateCommandTest::SetUp();
        exec("INSERT INTO notes(title) VALUES ('live')");
        // A package of an older schema: the reopen migrates it.
        const fs::path old_db = pkg_dir_.path() / "old.db";
        {
            // The inner scope closes this connection before read_file takes the bytes below. Rows
            // still sitting in a write-ahead log would be missing from the packed app.db.
            auto conn = velmora::database::open_configured(old_db.string());
            ASSERT_TRUE(conn);
            ASSERT_TRUE(velmora::database::schema::migrate_to(*conn, 60));
            ASSERT_TRUE(conn->execute("INSERT INTO notes(title) VALUES ('packaged')"));
        }
        make_zip(package(), {{"app.db", read_file(old_db)},
                             {"manifest.json", manifest_text({{"dbUserVersion", 60}})}});
    }

    fs::path package() const { return pkg_dir_.path() / "backup.zip"; }

    // The package sealed with "pw", beside it.
    fs::path sealed_package() const {
        const std::string plain = read_file(package());
        auto sealed =
            sync::encrypt_snapshot(std::vector<std::uint8_t>(plain.begin(), plain.end()), "pw");
        // An EXPECT, since ASSERT macros cannot be used in a function that returns a value. If
        // sealing fails, the path is still returned but nothing is written there.
        EXPECT_TRUE(sealed) << sealed.error().display();
        const fs::path container = pkg_dir_.path() / "backup.zip.enc";
        if (sealed) write_file(container, std::string(sealed->begin(), sealed->end()));
        return container;
    }

    test_support::CallOutcome import(nlohmann::json args) {
        test_support::ReplyRecorder recorder;
        auto inv = invoker_.invocation("sync_import_from_file", std::move(args), recorder);
        // Attached by hand so that the "db:reloaded" events of the command land in events_, where
        // the tests count them.
        inv.events = &events_;
        test_support::CallOutcome out;
        out.handled = invoker_.dispatcher().dispatch_command(std::move(inv));
        // Must come before the replies are copied: an answer given after dispatch_command returns
        // would be missed, and the recorder is a local that has to outlive the work.
        invoker_.runtime().wait_idle();
        out.replies = recorder.replies();
        return out;
    }
    nlohmann::json args(const fs::path& source, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json a = {{"sourcePath", source.string()}, {"mode", "overwrite"}};
        // Keys in extra replace the defaults: {"mode", "merge"} turns "overwrite" into "merge",
        // while sourcePath stays.
        a.update(extra);
        return a;
    }

    std::string titles() {
        // One note gives its bare title. A database holding notes of both sides would give both
        // titles joined by "|", so comparing with a single title also rules out a mix.
        return value<std::string>("SELECT group_concat(title, '|') FROM notes");
    }
    // The newest history row: direction, success, error, stats.
    std::string last_history() {
        // COALESCE is needed because || with a NULL operand yields NULL, which would blank the
        // whole line for a successful row. Success reads "import 1 - {...}", failure "import 0
        // <message> {}".
        return value<std::string>(
            "SELECT direction || ' ' || success || ' ' || COALESCE(error, '-') || ' ' || "
            "stats_json "
            "FROM sync_history ORDER BY id DESC LIMIT 1");
    }

    test_support::TempDir pkg_dir_;
    test_support::RecordingEvents events_;
};

TEST_F(ImportCommandTest, RefusedWhileVlMcpHoldsTheDatabaseThenSucceedsAfterItExits) {
    const std::string db = dir_.file("app.db");
    // The MCP handshake, then the test's open pipe as vl-mcp's input.
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
        R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";
    const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    // After the two handshake lines, cat passes on the pipe that the test keeps open. Without it
    // vl-mcp would meet the end of its input straight away and could exit before the import is
    // tried.
    auto mcp = test_support::PeerProcess::start(
        {std::string("/bin/sh"), std::string("-c"),
         "(printf '%s\\n%s\\n' '" + initialize + "' '" + initialized + "'; cat) | '" +
             VELMORA_VL_MCP + "' --db-path '" + db + "' --writable 2>&1"},
        "[vl-mcp] ready");
    ASSERT_TRUE(mcp);
    // Shows that the refusal below happens with a real holder, and that held_open can see it;
    // otherwise the later wait for !held_open could pass without proving anything.
    ASSERT_TRUE(held_open(db));

    const std::string refused =
        test_support::expect_error(import(args(package())), "sync_import_from_file");
    EXPECT_TRUE(refused.starts_with("清理 " + db + "-wal 失败，已中止导入（原数据未受影响）。"))
        << refused;
    EXPECT_EQ(events_.count("db:reloaded"), 0u);
    EXPECT_EQ(titles(), "live");  // reopened, unchanged
    EXPECT_EQ(last_history(), "import 0 " + refused + " {}");
    EXPECT_FALSE(fs::exists(dir_.path() / ".sync-tmp-import-db"));

    mcp.reset();  // its input ends, and vl-mcp with it
    // The exit takes a moment after the reset, and an import begun before the file is let go could
    // be refused again.
    ASSERT_TRUE(test_support::wait_until([&] { return !held_open(db); }));
    auto manifest = test_support::expect_ok(import(args(package())), "sync_import_from_file");
    EXPECT_EQ(manifest["device"], "desk");
    EXPECT_EQ(events_.count("db:reloaded"), 1u);
    EXPECT_EQ(titles(), "packaged");
    // The package was made at schema 60, so 73 shows that the reopen migrated the imported
    // database.
    EXPECT_EQ(value<std::int64_t>("PRAGMA user_version"), 73);
    // The counts are not a tally of the imported notes: titles() has just shown one note, while
    // notesCount is 2.
    EXPECT_EQ(last_history(),
              "import 1 - "
              "{\"notesCount\":2,\"foldersCount\":0,\"tagsCount\":0,\"imagesCount\":1,"
              "\"pdfsCount\":0,\"sourcesCount\":0,\"assetsSize\":5}");
    for (const auto& name : top_names(dir_.path()))
        EXPECT_FALSE(name.starts_with(".sync-tmp-")) << name;
}

TEST_F(ImportCommandTest, FailuresReopenTheDatabaseAndRecordTheRow) {
    const fs::path container = sealed_package();
    write_file(pkg_dir_.path() / "short", "PK");

    struct Case {
        nlohmann::json args;
        std::string message;
    };
    // Messages are compared by their beginning, as the two that end in a colon go on with a
    // detail. The loop then expects the full text in the history row.
    const std::vector<Case> cases = {
        {args(pkg_dir_.path() / "missing.zip"), "IO 错误: "},
        {args(container), "该备份文件已加密，请提供备份密码后再导入"},
        {args(container, {{"backupPassword", "wrong"}}), "备份密码错误，或文件已损坏"},
        {args(pkg_dir_.path() / "short"), "解析 ZIP 失败: "},
    };
    // The cases share one state, so each also relies on the failure before it having left the
    // database open and usable.
    for (const auto& c : cases) {
        const std::string failed =
            test_support::expect_error(import(c.args), "sync_import_from_file");
        EXPECT_TRUE(failed.starts_with(c.message)) << failed;
        EXPECT_EQ(titles(), "live");
        EXPECT_EQ(last_history(), "import 0 " + failed + " {}");
    }
    EXPECT_EQ(events_.count("db:reloaded"), 0u);

    // The sealed package opens with its password; a plain one ignores one.
    test_support::expect_ok(import(args(container, {{"backupPassword", "pw"}})),
                            "sync_import_from_file");
    EXPECT_EQ(titles(), "packaged");
    // This extra note makes the second import visible: had it changed nothing, titles() would
    // still include "after".
    exec("INSERT INTO notes(title) VALUES ('after')");
    test_support::expect_ok(import(args(package(), {{"backupPassword", "ignored"}})),
                            "sync_import_from_file");
    EXPECT_EQ(titles(), "packaged");
    // The four failures added no event, so 2 stands for the two successes. The four failure rows
    // went with the live database at the first success, and that import's own row went at the
    // second, which leaves one row.
    EXPECT_EQ(events_.count("db:reloaded"), 2u);
    // The history lives in the database: the imported one has its own row only.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM sync_history"), 1);
}

// A sealed package is opened where it lies: its import makes no file in
// the data folder or beside the package that the import of the same
// package unsealed does not make (no deciphered copy of it).
TEST_F(ImportCommandTest, ASealedPackageLeavesNoDecipheredCopyOnDisk) {
    // Sealed before the watching starts, so that the container itself is not counted among the
    // names an import makes.
    const fs::path container = sealed_package();
    const std::vector<fs::path> watched = {dir_.path(), pkg_dir_.path()};

    const auto by_plain = names_made(watched, [&] {
        test_support::expect_ok(import(args(package(), {{"mode", "merge"}})),
                                "sync_import_from_file");
    });
    EXPECT_EQ(titles(), "packaged");
    // The first import already left the title "packaged"; without this change the check after the
    // second one would pass even if it did nothing.
    exec("UPDATE notes SET title = 'changed'");
    const auto by_sealed = names_made(watched, [&] {
        test_support::expect_ok(
            import(args(container, {{"backupPassword", "pw"}, {"mode", "merge"}})),
            "sync_import_from_file");
    });
    EXPECT_EQ(titles(), "packaged");
    // The loop below passes trivially when by_sealed is empty, so this checks that the watch
    // catches short-lived names. The loop asks for a subset: the sealed import may make fewer
    // names, but no others.
    EXPECT_TRUE(by_plain.count(".sync-tmp-import-db")) << "the watch sees the import's files";
    for (const auto& name : by_sealed) EXPECT_TRUE(by_plain.count(name)) << name;
}

// A process that opens the database while the import writes it waits for
// the copy and then writes into the new data.
TEST(ImportCopy, AProcessOpeningTheDatabaseDuringTheCopyKeepsItsWrite) {
    test_support::TempDir root;
    const fs::path data = root.path() / "data";
    fs::create_directories(data);
    make_app_db(data / "app.db", {"live"});
    make_app_db(root.path() / "pkg.db", {"packaged"});
    make_zip(root.path() / "p.zip",
             {{"app.db", read_file(root.path() / "pkg.db")}, {"manifest.json", manifest_text()}});

    // Uses the import's copy step as a hook: starts a second process at that moment, waits until
    // it has the database open, then runs the real copy.
    struct Ops : sync::FileOps {
        fs::path db;
        pid_t writer = -1;
        velmora::Result<void> copy_database(sqlite3* source, sqlite3* target) override {
            writer = fork();
            if (writer == 0) {
                // The timeout makes sqlite3 retry for up to 30 seconds on a locked database;
                // without it the INSERT would fail at once as busy.
                execlp("sqlite3", "sqlite3", "-cmd", ".timeout 30000", db.c_str(),
                       "INSERT INTO app_config(key, value) VALUES ('written', 'meanwhile')",
                       nullptr);
                // Reached when execlp fails. _exit keeps the forked child from running the test
                // program's exit handlers, and 127 fails the exit status check below.
                _exit(127);
            }
            // Until the writer has the file open (it then waits for our lock).
            EXPECT_TRUE(test_support::wait_until([&] {
                std::error_code ec;
                for (const auto& fd : fs::directory_iterator(
                         fs::path("/proc") / std::to_string(writer) / "fd", ec)) {
                    if (fs::read_symlink(fd.path(), ec) == db) return true;
                }
                return false;
            }));
            return FileOps::copy_database(source, target);
        }
    } ops;
    ops.db = data / "app.db";
    sync::ImportEnv env;
    env.ops = &ops;
    auto imported = sync::import_snapshot(
        {data, data / "app.db", true}, sync::PackageReader::open_file(root.path() / "p.zip"), env);
    ASSERT_TRUE(imported) << imported.error().display();
    int status = 0;
    // The writer must have ended before the database is read, or its row might not be there yet.
    // Exit status 0 shows that the INSERT went through.
    ASSERT_EQ(waitpid(ops.writer, &status, 0), ops.writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(note_titles(data / "app.db"), std::vector<std::string>{"packaged"});
    auto db = velmora::database::DbHandle::open((data / "app.db").string());
    ASSERT_TRUE(db);
    // The copy replaces the old contents, so finding this row beside the packaged note means that
    // it was written after the copy and not lost under it.
    EXPECT_EQ(test_support::query_value<std::string>(
                  **db, "SELECT value FROM app_config WHERE key = 'written'"),
              "meanwhile");
}

}  // namespace
