// The data-directory commands through the dispatcher: pointer and marker
// handling, the first-run hint, the recovery notice and the inspection of a
// candidate folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "database/mod.h"
#include "datadir_support.h"
#include "services/data_dir_migration.h"
#include "state_fixture.h"
#include "test_app_handle.h"

namespace fs = std::filesystem;
using datadir_test::RawDb;
using datadir_test::read_file;
using datadir_test::write_file;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// The fixture keeps three places apart: home() is the app data folder, where data_dir.txt and
// migration.json are looked for, data_dir() is the folder of the open database, and elsewhere()
// names a path under the app root. elsewhere() only builds the path, so a test that needs the
// folder must create it.
class DataDirCommands : public test_support::StateCommandTest {
  protected:
    // The variable belongs to the process, so a value inherited from the shell would reach the
    // tests. It is removed before the base set-up runs.
    void SetUp() override {
        ::unsetenv("VL_DATA_DIR");
        StateCommandTest::SetUp();
        invoker_.set_app(&app_);
    }
    fs::path home() const { return app_.app_data(); }
    fs::path data_dir() const { return dir_.path(); }
    fs::path elsewhere(const std::string& name) const { return app_.root() / name; }

    // Runs SQL on the state's own connection. The lock guard ends with this function, so a command
    // called afterwards can take the lock. A failed ASSERT here leaves only this helper; the
    // calling test carries on with the failure recorded.
    void exec(const std::string& sql) {
        auto g = velmora::database::lock_conn(*state_->db);
        ASSERT_TRUE(g.has_value());
        auto r = (*g)->exec_batch(sql);
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }

    test_support::TestAppHandle app_;
};

TEST_F(DataDirCommands, PointerCommands) {
    // A relative path is refused before the pointer is written, so the folder in use stays the
    // default one.
    EXPECT_EQ(error("set_pending_data_dir", {{"newPath", "notes/here"}}),
              "参数无效: 请提供绝对路径（如 D:\\MyVL\\ 或 /Users/me/vl/）");
    EXPECT_FALSE(fs::exists(home() / "data_dir.txt"));
    EXPECT_EQ(ok("get_data_dir_info")["source"], "default");

    const fs::path target = elsewhere("picked");
    EXPECT_TRUE(ok("set_pending_data_dir", {{"newPath", target.string()}}).is_null());
    auto info = ok("get_data_dir_info");
    // Comparing the dumped text makes the key order and the explicit null part of the check, which
    // a comparison of sorted objects would not.
    EXPECT_EQ(info.dump(), ordered({{"defaultDir", home().string()},
                                    {"currentDir", target.string()},
                                    {"source", "pointer"},
                                    {"pendingDir", target.string()},
                                    {"missingDir", nullptr}})
                               .dump());
    EXPECT_TRUE(ok("clear_pending_data_dir").is_null());
    EXPECT_TRUE(ok("clear_pending_data_dir").is_null());  // nothing left to clear
    EXPECT_EQ(ok("get_data_dir_info")["source"], "default");
}

TEST_F(DataDirCommands, RequestingAMoveWritesPointerAndMarker) {
    // The trailing slash makes the text differ while the folder is the same, so a plain string
    // comparison would let this move through. replaceExisting does not override the refusal.
    EXPECT_EQ(error("set_pending_data_dir_with_migration",
                    {{"newPath", data_dir().string() + "/"}, {"replaceExisting", true}}),
              "参数无效: 新数据目录与当前数据目录相同，无需迁移");
    const fs::path target = elsewhere("with wal");
    // There is no app.db here: a lone write-ahead log already counts as existing data, because it
    // can hold committed rows.
    write_file(target / "app.db-wal", "wal only");
    EXPECT_EQ(error("set_pending_data_dir_with_migration",
                    {{"newPath", target.string()}, {"replaceExisting", false}}),
              "参数无效: "
              "目标目录里已有Velmora数据，为避免覆盖，已取消迁移。请选择直接使用该目录的数据，或确"
              "认替换");
    // The refusal has to come before either file is written, or a pointer or marker would remain
    // for a move that was turned down.
    EXPECT_FALSE(fs::exists(home() / "data_dir.txt"));
    EXPECT_FALSE(fs::exists(home() / "migration.json"));

    // The path is given with two spaces before and one after; the pointer and the marker must both
    // hold the trimmed form.
    EXPECT_TRUE(ok("set_pending_data_dir_with_migration",
                   {{"newPath", "  " + target.string() + " "}, {"replaceExisting", true}})
                    .is_null());
    EXPECT_EQ(read_file(home() / "data_dir.txt"), target.string());
    auto marker = ok("get_migration_marker");
    EXPECT_EQ(marker["from"], data_dir().string());
    EXPECT_EQ(marker["to"], target.string());
    EXPECT_EQ(marker["status"], "pending");
    EXPECT_EQ(marker["started_at"], marker["updated_at"]);
    EXPECT_EQ(marker["completed_items"], json::array());
    EXPECT_TRUE(marker["last_error"].is_null());

    EXPECT_TRUE(ok("cancel_pending_migration").is_null());
    EXPECT_TRUE(ok("get_migration_marker").is_null());
    // Cancelling with a marker writes its "from" folder back into the pointer. Merely deleting the
    // pointer would select the default folder, which is not where this database lives.
    EXPECT_EQ(read_file(home() / "data_dir.txt"), data_dir().string());
    // Without a marker the pointer is removed; no pointer is no failure.
    EXPECT_TRUE(ok("cancel_pending_migration").is_null());
    EXPECT_FALSE(fs::exists(home() / "data_dir.txt"));
    EXPECT_TRUE(ok("cancel_pending_migration").is_null());
}

TEST_F(DataDirCommands, RetryAndMarkerErrors) {
    EXPECT_EQ(error("retry_pending_migration"), "未找到: 没有待重试的迁移记录");
    using namespace velmora::services::data_dir;
    // Start and update times lie thirty minutes apart, so the checks after the retry can tell
    // which of them was kept and which was renewed.
    MigrationMarker m;
    m.from = data_dir().string();
    m.to = elsewhere("t").string();
    m.status = MigrationStatus::Crashed;
    m.started_at = "2024-01-01 09:00:00";
    m.updated_at = "2024-01-01 09:30:00";
    m.completed_items = {"app.db", "vl_assets"};
    m.last_error = "disk full";
    ASSERT_TRUE(write_migration_marker(home(), m));

    EXPECT_TRUE(ok("retry_pending_migration").is_null());
    auto marker = ok("get_migration_marker");
    // A retry resets the status and the error and renews updated_at, but keeps started_at and the
    // list of completed items.
    EXPECT_EQ(marker["status"], "pending");
    EXPECT_EQ(marker["started_at"], "2024-01-01 09:00:00");
    EXPECT_NE(marker["updated_at"], "2024-01-01 09:30:00");
    EXPECT_EQ(marker["completed_items"], json({"app.db", "vl_assets"}));
    EXPECT_TRUE(marker["last_error"].is_null());
    // This test never wrote a pointer itself, so the retry must have set it from the marker's
    // "to".
    EXPECT_EQ(read_file(home() / "data_dir.txt"), m.to);

    // This is valid JSON but not a valid marker: "from" is a number and the other fields are
    // absent. rfind with position 0 tests for a prefix, which leaves the parser's own wording
    // after it open.
    write_file(home() / "migration.json", "{\"from\": 1}");
    EXPECT_EQ(error("get_migration_marker").rfind("迁移 marker 解析失败: ", 0), 0u);
    EXPECT_EQ(error("cancel_pending_migration").rfind("迁移 marker 解析失败: ", 0), 0u);
    // A marker that cannot be read is kept on cancel, since its "from" folder, needed to restore
    // the pointer, is unknown.
    EXPECT_TRUE(fs::exists(home() / "migration.json"));
}

TEST_F(DataDirCommands, FirstRunHint) {
    EXPECT_EQ(ok("get_first_run_data_hint"), true);
    // A row marked as deleted still counts as data: this single one turns the hint off, and only
    // its real removal brings the hint back.
    exec("INSERT INTO tasks (title, is_deleted) VALUES ('gone', 1)");
    EXPECT_EQ(ok("get_first_run_data_hint"), false);
    exec("DELETE FROM tasks");
    EXPECT_EQ(ok("get_first_run_data_hint"), true);

    // A pointer to a missing folder: the default is used, but no hint.
    write_file(home() / "data_dir.txt", elsewhere("vanished").string());
    EXPECT_EQ(ok("get_first_run_data_hint"), false);
    // Were the pointer left in place, the false answers below could come from it and not from the
    // dismissal.
    fs::remove(home() / "data_dir.txt");

    EXPECT_TRUE(ok("dismiss_first_run_data_hint").is_null());
    EXPECT_EQ(ok("get_first_run_data_hint"), false);
    // Asked a second time, because reading the hint must not use up the dismissal.
    EXPECT_EQ(ok("get_first_run_data_hint"), false);
}

TEST_F(DataDirCommands, HintIsFalseWithANoticeWithoutTouchingTheDatabase) {
    write_file(data_dir() / ".db_recovery_notice.json", R"({"error":"e","at":"t"})");
    // With the database poisoned, the answer has to come from the notice file alone, so that file
    // must be looked at before the connection is used.
    poison_db();
    EXPECT_EQ(ok("get_first_run_data_hint"), false);
}

TEST_F(DataDirCommands, RecoveryNotice) {
    EXPECT_TRUE(ok("get_db_recovery_notice").is_null());
    EXPECT_TRUE(ok("dismiss_db_recovery_notice").is_null());
    const fs::path notice = data_dir() / ".db_recovery_notice.json";
    // The file has its keys in another order and no restoredFrom; the reply has a fixed order and
    // fills the gap with null.
    write_file(notice, R"({"at":"2024-01-01 00:00:00","error":"数据库错误: file is not a database",
                          "archivedPath":"/d/app.db.corrupt-20240101-000000"})");
    EXPECT_EQ(ok("get_db_recovery_notice").dump(),
              ordered({{"archivedPath", "/d/app.db.corrupt-20240101-000000"},
                       {"restoredFrom", nullptr},
                       {"error", "数据库错误: file is not a database"},
                       {"at", "2024-01-01 00:00:00"}})
                  .dump());
    EXPECT_TRUE(ok("get_db_recovery_notice").is_object());  // still there
    EXPECT_TRUE(ok("dismiss_db_recovery_notice").is_null());
    EXPECT_FALSE(fs::exists(notice));
    EXPECT_TRUE(ok("get_db_recovery_notice").is_null());

    // A notice with nothing but an error is answered with null, as if there were none, yet the
    // file is not deleted.
    write_file(notice, R"({"error":"e"})");
    EXPECT_TRUE(ok("get_db_recovery_notice").is_null());
    EXPECT_TRUE(fs::exists(notice));
}

// Lists the inspection folders of this process that are still in the temporary directory; an unset
// or empty TMPDIR means /tmp. The process id keeps parallel test runs out of the result, and the
// closing underscore keeps id 42 from matching names made by id 421.
std::vector<std::string> own_scratch_folders() {
    std::vector<std::string> out;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path root = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
    const std::string prefix = "vl_inspect_" + std::to_string(::getpid()) + "_";
    for (const auto& e : fs::directory_iterator(root)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
    }
    return out;
}

TEST_F(DataDirCommands, InspectionCountsInACopyAndLeavesTheFolderAsItWas) {
    const fs::path folder = elsewhere("candidate");
    fs::create_directories(folder);
    {
        // Closing the last connection normally moves the log into app.db and deletes it. The two
        // files are therefore copied while this connection is open and put back after the block
        // has closed it.
        RawDb db(folder / "app.db");
        // With automatic checkpoints off, commits stay in the log for as long as the connection is
        // open.
        db.exec(
            "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
            "CREATE TABLE notes(id INTEGER PRIMARY KEY, is_deleted INTEGER)");
        db.exec("INSERT INTO notes(is_deleted) VALUES (0),(0),(1),(1)");
        // The last live note is only in the write-ahead log when copied.
        db.exec("INSERT INTO notes(is_deleted) VALUES (0)");
        fs::copy_file(folder / "app.db", elsewhere("app.db.copy"));
        fs::copy_file(folder / "app.db-wal", elsewhere("app.db-wal.copy"));
    }
    fs::remove(folder / "app.db-shm");
    fs::rename(elsewhere("app.db.copy"), folder / "app.db");
    fs::rename(elsewhere("app.db-wal.copy"), folder / "app.db-wal");
    // Both files get the same known time, so the expected modifiedAt does not depend on which of
    // them is read.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, (folder / "app.db").c_str(), times, 0);
    ::utimensat(AT_FDCWD, (folder / "app.db-wal").c_str(), times, 0);
    const auto db_size = fs::file_size(folder / "app.db");
    const auto wal_size = fs::file_size(folder / "app.db-wal");
    const std::string db_bytes = read_file(folder / "app.db");

    auto result = ok("inspect_data_dir", {{"path", "  " + folder.string() + "  "}});
    EXPECT_EQ(result["hasDb"], true);
    // Two live notes from the first insert and one from the second make 3; the two rows with
    // is_deleted 1 are left out.
    EXPECT_EQ(result["noteCount"], 3);
    EXPECT_EQ(result["sizeBytes"], db_size + wal_size);
    std::time_t t = 1700000000;
    std::tm tm{};
    // The expected text is built in local time like the reply, so the check holds in any time
    // zone.
    localtime_r(&t, &tm);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(result["modifiedAt"], expected);

    // Opening a write-ahead database in place would normally add an app.db-shm file, so an
    // unchanged list of names shows that the work was done on a copy.
    EXPECT_EQ(datadir_test::names_in(folder), (std::vector<std::string>{"app.db", "app.db-wal"}));
    EXPECT_EQ(read_file(folder / "app.db"), db_bytes);
    EXPECT_EQ(fs::file_size(folder / "app.db-wal"), wal_size);
    EXPECT_EQ(fs::last_write_time(folder / "app.db"), fs::last_write_time(folder / "app.db-wal"));
    EXPECT_TRUE(own_scratch_folders().empty());
}

TEST_F(DataDirCommands, InspectionOfFoldersWithoutAUsableDatabase) {
    const fs::path dev_only = elsewhere("dev");
    // dev-app.db is enough for hasDb, but its one byte is not in sizeBytes: size, time and note
    // count are left empty without an app.db.
    write_file(dev_only / "dev-app.db", "x");
    const fs::path text_db = elsewhere("text");
    write_file(text_db / "app.db", "this is not a database");
    struct Case {
        fs::path folder;
        std::string expected;
    } cases[] = {
        {elsewhere("missing"),
         R"({"hasDb":false,"noteCount":null,"sizeBytes":0,"modifiedAt":null})"},
        {dev_only, R"({"hasDb":true,"noteCount":null,"sizeBytes":0,"modifiedAt":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok("inspect_data_dir", {{"path", c.folder.string()}}).dump(), c.expected);
    }
    auto text = ok("inspect_data_dir", {{"path", text_db.string()}});
    EXPECT_EQ(text["hasDb"], true);
    EXPECT_TRUE(text["noteCount"].is_null());
    // The text is 22 characters long. Size and time come from the file itself, so they are known
    // even when the notes cannot be counted.
    EXPECT_EQ(text["sizeBytes"], 22);
    EXPECT_TRUE(text["modifiedAt"].is_string());
    EXPECT_EQ(datadir_test::names_in(text_db), std::vector<std::string>{"app.db"});
    EXPECT_FALSE(fs::exists(elsewhere("missing")));
    EXPECT_TRUE(own_scratch_folders().empty());
}

// Reading the live database file (the inspection of the folder the program
// runs on, the read check when a move is requested) must not drop the locks
// the program's own connection holds on it, as closing any descriptor of the
// file in this process would: another process must still be refused when it
// tries to take the database over.
TEST_F(DataDirCommands, ReadingTheLiveDatabaseKeepsTheConnectionsLocks) {
    // The write makes the live connection use the database file and its log before another process
    // tries to take them over.
    exec("INSERT INTO app_config (key, value) VALUES ('k', 'v')");
    // This must run as a separate process, because POSIX file locks do not conflict within one
    // process. Leaving write-ahead mode needs the file exclusively, so the shell ends with an
    // error while the connection still holds its lock.
    const std::string take_over = "sqlite3 -batch '" + (data_dir() / "app.db").string() +
                                  "' 'PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=DELETE;' "
                                  ">/dev/null 2>&1";

    auto result = ok("inspect_data_dir", {{"path", data_dir().string()}});
    EXPECT_EQ(result["noteCount"], 0);
    EXPECT_NE(std::system(take_over.c_str()), 0) << "taken over after the inspection";

    ok("set_pending_data_dir_with_migration",
       {{"newPath", elsewhere("moved").string()}, {"replaceExisting", false}});
    EXPECT_NE(std::system(take_over.c_str()), 0) << "taken over after the read check";
    // A successful switch to DELETE mode would have removed the log.
    EXPECT_TRUE(fs::exists(data_dir() / "app.db-wal"));
}

}  // namespace
