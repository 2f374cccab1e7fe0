// A migration run: the marker file, the pointer, the take-over of the
// database, moving across file systems, resuming, archiving what the move
// displaces, and the start-up step around it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "datadir_support.h"
#include "services/data_dir.h"
#include "services/data_dir_copy.h"
#include "services/data_dir_migration.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace velmora::services::data_dir;
using datadir_test::names_in;
using datadir_test::RawDb;
using datadir_test::read_file;
using datadir_test::write_file;
using nlohmann::ordered_json;

namespace {

// A folder on another file system than the temporary folder, so that renames
// between them fail and the copy path runs; none when /dev/shm is missing.
class ShmDir {
  public:
    ShmDir() {
        std::string pattern = "/dev/shm/vl-datadir-XXXXXX";
        // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable
        // string. On failure path_ stays empty, and the test that uses the folder skips itself.
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ShmDir() {
        // The error code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A marker as it stands before the first run: no completed items and no error. The fixed times
// make its JSON the same in every run.
MigrationMarker pending(const fs::path& from, const fs::path& to) {
    MigrationMarker m;
    m.from = from.string();
    m.to = to.string();
    m.status = MigrationStatus::Pending;
    m.started_at = "2024-05-01 10:00:00";
    m.updated_at = "2024-05-01 10:00:00";
    return m;
}

// A WAL database with committed rows still in the log (as after a crash):
// the pages are copied while the writer holds them in its WAL.
void make_crashed_wal_db(const fs::path& folder, int rows) {
    test_support::TempDir scratch;
    // Must stay open until both files are copied: closing the last connection would move the log
    // into the database and delete it. Declared after the folder, it is closed before the folder
    // is removed.
    RawDb db(scratch.path() / "app.db");
    // wal_autocheckpoint=0 stops SQLite from moving pages into app.db by itself, so the rows stay
    // in the log however many are inserted.
    db.exec(
        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE notes(id INTEGER "
        "PRIMARY KEY, body TEXT)");
    for (int i = 0; i < rows; ++i) db.exec("INSERT INTO notes(body) VALUES ('row')");
    fs::create_directories(folder);
    // Only the database and its log are copied. SQLite rebuilds the -shm index from the log when
    // the copy is opened.
    fs::copy_file(scratch.path() / "app.db", folder / "app.db");
    fs::copy_file(scratch.path() / "app.db-wal", folder / "app.db-wal");
    // In a helper function a failed ASSERT leaves only the helper; the calling test goes on with
    // the failure recorded.
    ASSERT_GT(fs::file_size(folder / "app.db-wal"), 0u);
}

class MigrationTest : public ::testing::Test {
  protected:
    // Neither folder exists at the start. Each test creates what it needs, and a source that was
    // never created serves as the unreadable one.
    fs::path home() const { return root_.path() / "home"; }  // the default folder
    fs::path source() const { return root_.path() / "source"; }

    test_support::TempDir root_;
    test_support::RecordingEvents sink_;
};

TEST_F(MigrationTest, MarkerRoundTripAndParseRules) {
    MigrationMarker m = pending("/a", "/b");
    m.completed_items = {"app.db"};
    fs::create_directories(home());
    ASSERT_TRUE(write_migration_marker(home(), m));
    const std::string text = read_file(home() / "migration.json");
    // The file is exactly the marker's JSON with an indent of two, and a missing error is written
    // as null, not left out.
    EXPECT_EQ(text, to_json(m).dump(2));
    EXPECT_NE(text.find("\"last_error\": null"), std::string::npos);
    auto read = read_migration_marker(home());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(to_json(**read).dump(), to_json(m).dump());
    // The marker is written under a temporary name first; a finished write must leave nothing
    // there, because the reader may take that file for a marker.
    EXPECT_FALSE(fs::exists(home() / "migration.json.tmp"));

    // Unknown fields are ignored, and completed_items and last_error may be missing. Refused are a
    // missing updated_at, a repeated "from", an unknown status, a number among the completed items
    // and text that isn't JSON.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"from":"/a","to":"/b","status":"done","started_at":"x","updated_at":"y","extra":1})",
         true},
        {R"({"from":"/a","to":"/b","status":"pending","started_at":"x"})", false},
        {R"({"from":"/a","from":"/c","to":"/b","status":"pending","started_at":"x","updated_at":"y"})",
         false},
        {R"({"from":"/a","to":"/b","status":"paused","started_at":"x","updated_at":"y"})", false},
        {R"({"from":"/a","to":"/b","status":"pending","started_at":"x","updated_at":"y","completed_items":[1]})",
         false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_migration_marker(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(parsed->completed_items.empty());
            EXPECT_FALSE(parsed->last_error);
        }
    }
    // The marker with "from" twice. Reading it from the file must give an error that names the
    // field, not the answer that there is no marker.
    write_file(home() / "migration.json", cases[2].text);
    auto dup = read_migration_marker(home());
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().display(), "迁移 marker 解析失败: duplicate field `from`");
}

TEST_F(MigrationTest, TargetCheckRefusesWhatTheNextStartWouldIgnore) {
    const fs::path target = root_.path() / "new data";
    ResolveInputs plain;
    ResolveInputs env;
    env.env_data_dir = "/srv/env";
    test_support::TempDir program;
    // What counts is portable.txt beside the program's path; the program file itself is never
    // created.
    write_file(program.path() / "portable.txt", "");
    ResolveInputs portable;
    portable.executable = program.path() / "velmora";
    struct Case {
        std::string text;
        const ResolveInputs* inputs;
        std::string error;  // empty: accepted
    } cases[] = {
        {"   ", &plain, "参数无效: 路径不能为空"},
        {"relative/dir", &plain, "参数无效: 请提供绝对路径（如 D:\\MyVL\\ 或 /Users/me/vl/）"},
        {(root_.path() / "a\\b").string(), &plain,
         "参数无效: "
         "路径中含有反斜杠“\\”，下次启动时这样的数据目录会被忽略，请换一个不含反斜杠的路径"},
        {target.string(), &env,
         "参数无效: 当前数据目录由环境变量 VL_DATA_DIR "
         "指定，下次启动时新的数据目录不会生效；请先去掉该环境变量再更改"},
        {target.string(), &portable,
         "参数无效: 当前为便携模式（程序旁有 "
         "portable.txt），下次启动时新的数据目录不会生效；请先移除该文件再更改"},
    };
    // A refusal must have no effect: no pointer is written, and after the loop the target folder
    // must still not exist.
    for (const auto& c : cases) {
        auto checked = check_target_dir(home(), c.text, *c.inputs);
        ASSERT_FALSE(checked) << c.text;
        EXPECT_EQ(checked.error().display(), c.error);
        EXPECT_FALSE(fs::exists(home() / "data_dir.txt")) << c.text;
    }
    EXPECT_FALSE(fs::exists(target));

    // Acceptance does more than check: it creates the folder, tests it with a file that it removes
    // again, and writes the pointer. Blanks around the path are dropped, while the one inside "new
    // data" stays.
    ASSERT_TRUE(check_target_dir(home(), "  " + target.string() + "  ", plain));
    EXPECT_EQ(read_file(home() / "data_dir.txt"), target.string());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(fs::exists(target / ".vl_data_dir_writable_test"));
    // Resolving with the same inputs must now lead to the new folder, which ties the check to what
    // a start really does.
    auto resolved = resolve_data_dir(home(), plain);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->source, DataDirSource::Pointer);
    EXPECT_EQ(resolved->current_dir, target);
}

TEST_F(MigrationTest, PointerRollbackAndSameDir) {
    fs::create_directories(home());
    write_file(home() / "data_dir.txt", "/elsewhere");
    // An existing pointer is overwritten, and the blanks around the path don't reach the file.
    ASSERT_TRUE(rollback_pointer(home(), "  /old/place "));
    EXPECT_EQ(read_file(home() / "data_dir.txt"), "/old/place");
    // Going back to the default folder removes the pointer instead of writing the default into it.
    // The trailing slash must not hide that both are the same folder.
    ASSERT_TRUE(rollback_pointer(home(), home().string() + "/"));
    EXPECT_FALSE(fs::exists(home() / "data_dir.txt"));
    EXPECT_TRUE(clear_pointer_file(home()));  // nothing to clear
    EXPECT_EQ(rollback_pointer(home(), " ").error().display(), "参数无效: 回滚目标路径为空");

    // Existing folders are the same when a link leads to one from the other. Missing ones can only
    // be compared as text: a trailing slash doesn't matter, upper and lower case do.
    fs::create_directory_symlink(home(), root_.path() / "link");
    EXPECT_TRUE(same_dir(home(), root_.path() / "link"));
    EXPECT_TRUE(same_dir("/no/such/dir/", "/no/such/dir"));
    EXPECT_FALSE(same_dir("/no/such/Dir", "/no/such/dir"));
    EXPECT_EQ(normalize_dir_text("C:\\Data\\\\"), "C:/Data");
}

TEST_F(MigrationTest, SourceChecks) {
    auto missing = check_source_readable(source());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "源数据目录不存在：" + source().string() +
                  " —— 如果它在移动硬盘 / 网盘挂载盘上，请先接上（或启动网盘客户端）再重试迁移。");
    // The folder only has to exist and be readable; it needs no app.db to pass.
    fs::create_directories(source() / "vl_assets");
    EXPECT_TRUE(check_source_readable(source()));

    // Missing permission and a missing file have texts of their own. Any other error gets the
    // general text with the system's message in brackets, as the input/output error shows.
    EXPECT_EQ(describe_source_read_error(std::make_error_code(std::errc::permission_denied)),
              "没有读取源数据目录的权限（Permission "
              "denied）。可尝试以管理员身份运行，或检查该目录的访问权限。");
    EXPECT_EQ(
        describe_source_read_error(std::make_error_code(std::errc::no_such_file_or_directory)),
        "源数据目录或其中的文件已不存在（No such file or directory）。");
    EXPECT_EQ(describe_source_read_error(std::make_error_code(std::errc::io_error)),
              "读取源数据目录失败（Input/output error）。");
}

// The whole move across file systems: the WAL's committed rows arrive in the
// target's database, the -wal and -shm files are not carried over as loose
// files, the folder is merged, and the splash gets its progress events.
TEST_F(MigrationTest, MovesAcrossFileSystemsWithoutLosingTheLog) {
    ShmDir shm;
    if (shm.path().empty()) GTEST_SKIP() << "no /dev/shm";
    const fs::path target = shm.path() / "target";
    make_crashed_wal_db(source(), 50);
    // A stale index file beside the log. The target must not receive it, since it describes the
    // source's log.
    write_file(source() / "app.db-shm", std::string(32768, '\0'));
    // A known size, 5,242,880 bytes, so that the byte counts in the events can be checked exactly.
    write_file(source() / "vl_assets" / "images" / "a.png", std::string(5 * 1024 * 1024, 'p'));
    write_file(source() / "vl-mcp.json", "{}");  // not a migration item
    fs::create_directories(home());
    MigrationMarker marker = pending(source(), target);
    // The run gets the marker as an argument, but the file must exist as well to show that a
    // successful run removes it.
    ASSERT_TRUE(write_migration_marker(home(), marker));

    test_support::LogCapture logs;
    auto ran = run_pending_migration(&sink_, home(), marker);
    ASSERT_TRUE(ran) << ran.error().display();

    {
        // The block closes this connection before the check for app.db-shm below, because an open
        // connection to a WAL database can have such a file of its own.
        RawDb moved(target / "app.db");
        EXPECT_EQ(moved.count("SELECT COUNT(*) FROM notes"), 50);
        EXPECT_EQ(moved.count("PRAGMA integrity_check"), 0);  // "ok" reads as 0
    }
    EXPECT_FALSE(fs::exists(target / "app.db-shm"));
    EXPECT_EQ(fs::file_size(target / "vl_assets" / "images" / "a.png"), 5u * 1024 * 1024);
    EXPECT_FALSE(fs::exists(target / "vl-mcp.json"));
    EXPECT_FALSE(fs::exists(home() / "migration.json"));
    EXPECT_TRUE(fs::exists(source() / "vl_assets" / "images" / "a.png"));  // kept in the source
    const std::string readme = read_file(source() / "_MIGRATED_README.txt");
    EXPECT_TRUE(readme.starts_with("本目录的数据已于 "));
    EXPECT_NE(readme.find(" 迁移到：\n" + target.string() +
                          "\n\n确认新目录数据正常后，可手动删除本目录。\n（应用不会自动清理旧数据，"
                          "避免误删。）\n"),
              std::string::npos);
    // No temporary copy may stay among the top-level names of the target.
    for (const auto& name : names_in(target)) {
        EXPECT_EQ(name.find(".vl-migrating"), std::string::npos) << name;
    }

    // Measured in the target, because the source's app.db lacks the rows that are still in its log
    // and may be smaller.
    const std::uint64_t db_size = fs::file_size(target / "app.db");
    const std::uint64_t total = db_size + 5 * 1024 * 1024;
    auto events = datadir_test::payloads(sink_);
    // One event for the database, one for the folder as a whole and one for the large file inside
    // it, between the scan and the end.
    ASSERT_EQ(datadir_test::phases(sink_),
              (std::vector<std::string>{"scan", "copy_file", "copy_dir", "copy_file", "done"}));
    EXPECT_EQ(
        events[0].dump(),
        R"({"phase":"scan","currentFile":"","itemIndex":0,"itemTotal":0,"bytesDone":0,"bytesTotal":0,"message":"正在统计文件大小…"})");
    EXPECT_EQ(events[1]["currentFile"], "app.db");
    EXPECT_EQ(events[1]["itemIndex"], 1);
    EXPECT_EQ(events[1]["itemTotal"], 2);
    EXPECT_EQ(events[1]["message"], "正在复制 app.db");
    EXPECT_EQ(events[2]["currentFile"], "vl_assets");
    EXPECT_EQ(events[2]["itemIndex"], 2);
    // At the start of an item bytesDone holds the bytes of the items before it, here the database
    // alone.
    EXPECT_EQ(events[2]["bytesDone"], db_size);
    // A file inside a folder is reported with its path from the source folder, while the item
    // number stays that of the folder.
    EXPECT_EQ(events[3]["currentFile"], "vl_assets/images/a.png");
    EXPECT_EQ(events[4]["itemIndex"], 2);
    EXPECT_EQ(events[4]["bytesDone"], total);
    EXPECT_EQ(events[4]["bytesTotal"], total);
    // With a database of 8,192 bytes the total is 5,251,072 bytes, which reads as "5.01 MB".
    EXPECT_EQ(events[4]["message"],
              fmt::format("迁移完成：2 项，{:.2f} MB", static_cast<double>(total) / 1024 / 1024));
    for (const auto& e : sink_.all()) EXPECT_EQ(e.window, "migration-splash");
    EXPECT_TRUE(logs.contains("[migration] 扫描完成：2 项，共 "));
}

TEST_F(MigrationTest, RefusesADatabaseAnotherConnectionHolds) {
    make_crashed_wal_db(source(), 3);
    const fs::path target = root_.path() / "target";
    fs::create_directories(home());
    MigrationMarker marker = pending(source(), target);
    ASSERT_TRUE(write_migration_marker(home(), marker));
    RawDb holder(source() / "app.db");
    // The query matters: opening alone takes no lock. After its first read a connection in WAL
    // mode keeps a shared lock on the database until it is closed, and that is what the run has to
    // notice.
    EXPECT_EQ(holder.count("SELECT COUNT(*) FROM notes"), 3);

    auto ran = run_pending_migration(&sink_, home(), marker);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().display().find("正被其他程序占用"), std::string::npos);
    // The refusal comes before anything is copied, so the target has no half-made database that a
    // later run could mistake for a finished one.
    EXPECT_FALSE(fs::exists(target / "app.db"));
    EXPECT_TRUE(fs::exists(source() / "app.db-wal"));  // untouched
}

// After a crash during the copy: completed items are skipped but counted,
// the half-written temporary file is started again.
TEST_F(MigrationTest, ResumesAnInterruptedRun) {
    const fs::path target = root_.path() / "target";
    // Plain text is enough for a database here, because the marker lists app.db as completed and
    // the run doesn't open it.
    write_file(source() / "app.db", "db already moved");
    write_file(target / "app.db", "db already moved");
    write_file(source() / "attachments" / "doc.pdf", "pdf");
    // A leftover of the interrupted copy, with other content than the source. The finished file
    // must hold "pdf" and not "half".
    write_file(target / "attachments" / "doc.pdf.vl-migrating", "half");
    fs::create_directories(home());
    MigrationMarker marker = pending(source(), target);
    marker.status = MigrationStatus::InProgress;
    marker.completed_items = {"app.db"};
    ASSERT_TRUE(write_migration_marker(home(), marker));

    auto ran = run_pending_migration(&sink_, home(), marker);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(read_file(target / "app.db"), "db already moved");
    EXPECT_EQ(read_file(target / "attachments" / "doc.pdf"), "pdf");
    EXPECT_FALSE(fs::exists(target / "attachments" / "doc.pdf.vl-migrating"));
    auto events = datadir_test::payloads(sink_);
    // The small file gives no copy_file event of its own, unlike the large image in the test
    // across file systems; only its folder is announced.
    ASSERT_EQ(datadir_test::phases(sink_), (std::vector<std::string>{"scan", "copy_dir", "done"}));
    // The skipped database keeps its place as item 1, so the folder is item 2 just as in an
    // uninterrupted run.
    EXPECT_EQ(events[1]["itemIndex"], 2);
    // "db already moved" is 16 bytes long, so the progress starts where the earlier run had got
    // to.
    EXPECT_EQ(events[1]["bytesDone"], 16);  // the skipped database counts
    // Nothing was set aside: the database group is already complete.
    EXPECT_FALSE(fs::exists(target / "_REPLACED_README.txt"));
}

TEST_F(MigrationTest, ArchivesTheTargetsDatabaseGroupUnderOneName) {
    const fs::path target = root_.path() / "target";
    fs::create_directories(source());
    {
        // The block closes the connection before the run, which would otherwise refuse a database
        // in use.
        RawDb db(source() / "app.db");
        db.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY); INSERT INTO notes VALUES (1)");
    }
    // The target's older data, database and log. Both must be set aside under one base name, as
    // the log belongs to that database only.
    write_file(target / "app.db", "old db");
    write_file(target / "app.db-wal", "old wal");
    const std::string stamp = archive_timestamp();
    // Occupies the archive name of the current second, so the run has to find another one and must
    // not overwrite this file.
    write_file(target / ("app.db.before-migrate-" + stamp), "taken");
    fs::create_directories(home());
    MigrationMarker marker = pending(source(), target);
    ASSERT_TRUE(write_migration_marker(home(), marker));

    auto ran = run_pending_migration(&sink_, home(), marker);
    ASSERT_TRUE(ran) << ran.error().display();
    // The name of this second was taken: "-1" goes on the whole base name.
    std::string base = "app.db.before-migrate-" + stamp + "-1";
    // If the clock reached a later second before the run chose its name, that name was free and
    // carries no "-1".
    if (!fs::exists(target / base)) base = "app.db.before-migrate-" + archive_timestamp();
    EXPECT_EQ(read_file(target / base), "old db");
    // The suffix follows the complete base name, as in "app.db.before-migrate-<time>-1-wal".
    // SQLite looks for a log under the database's full name plus "-wal", so the pair still belongs
    // together.
    EXPECT_EQ(read_file(target / (base + "-wal")), "old wal");
    EXPECT_EQ(
        read_file(target / "_REPLACED_README.txt"),
        "迁移前本目录已有Velmora数据，未被删除，已改名保留为：\n" + (target / base).string() +
            "\n\n要找回：关闭应用，先把现在的 app.db（及 -wal / -shm）移到别处，再把它（连同同名的 "
            "-wal / -shm）改回 app.db（及 -wal / -shm），然后重启。\n");
    // One row shows that the source's database took the place, not the old one.
    RawDb moved(target / "app.db");
    EXPECT_EQ(moved.count("SELECT COUNT(*) FROM notes"), 1);
    EXPECT_FALSE(fs::exists(source() / "app.db"));  // same file system: renamed
}

// The start-up step with a host that records what it was asked to do.
class FakeHost : public MigrationHost {
  public:
    std::expected<void, std::string> open_splash() override {
        // Set before the error is returned, so it records the attempt and not the success.
        opened = true;
        if (splash_error) return std::unexpected(*splash_error);
        return {};
    }
    void close_splash() override { closed = true; }
    // The pauses are only noted, in milliseconds and in order; the tests don't wait.
    void pause(std::chrono::milliseconds d) override { pauses.push_back(d.count()); }
    // Runs the work on the calling thread, so everything is finished and can be checked when the
    // start-up step returns.
    void run_blocking(const std::function<void()>& work) override { work(); }
    velmora::state::EventSink* events() override { return &sink; }

    std::optional<std::string> splash_error;
    bool opened = false, closed = false;
    std::vector<long> pauses;
    test_support::RecordingEvents sink;
};

// A run killed after the database landed in the target but before the marker
// recorded it: the next run recognises its own copy (the source's bytes, no
// log beside it) and neither sets it aside nor copies it again. A file with a
// log of its own beside it is the target's older data and is set aside.
TEST_F(MigrationTest, RecognisesItsOwnDatabaseCopyFromAnInterruptedRun) {
    // With a log beside it both app.db and app.db-wal are set aside, hence two archived files;
    // without one there are none.
    struct Case {
        bool target_has_wal;
        std::size_t archived;  // files named app.db.before-migrate-*
    } cases[] = {{false, 0}, {true, 2}};
    for (const auto& c : cases) {
        test_support::TempDir root;
        const fs::path from = root.path() / "source", to = root.path() / "target",
                       home = root.path() / "home";
        fs::create_directories(from);
        {
            // Closed at the end of the block, so the file is complete before it is copied and both
            // copies have the same bytes.
            RawDb db(from / "app.db");
            db.exec(
                "CREATE TABLE notes(id INTEGER PRIMARY KEY); INSERT INTO notes VALUES (1), (2)");
        }
        write_file(from / "attachments" / "doc.pdf", "pdf");
        fs::create_directories(to);
        fs::copy_file(from / "app.db", to / "app.db");
        // The log is empty: its presence alone makes the file count as older data, even though the
        // database has the source's bytes.
        if (c.target_has_wal) write_file(to / "app.db-wal", "");
        fs::create_directories(home);
        MigrationMarker marker = pending(from, to);
        // In progress with no completed items is the state a run leaves when it is killed between
        // placing the database and recording it.
        marker.status = MigrationStatus::InProgress;
        ASSERT_TRUE(write_migration_marker(home, marker));

        test_support::LogCapture logs;
        // A null sink is allowed: the run then works without reporting progress.
        auto ran = run_pending_migration(nullptr, home, marker);
        ASSERT_TRUE(ran) << ran.error().display();
        std::size_t archived = 0;
        for (const auto& name : names_in(to))
            archived += name.starts_with("app.db.before-migrate-");
        EXPECT_EQ(archived, c.archived) << c.target_has_wal;
        EXPECT_EQ(fs::exists(to / "_REPLACED_README.txt"), c.archived > 0);
        EXPECT_EQ(logs.contains("与源数据库完全相同（上次迁移已复制完成），记为已完成"),
                  c.archived == 0);
        RawDb moved(to / "app.db");
        // Both cases must end with the source's two rows, whether the copy was kept or made again.
        EXPECT_EQ(moved.count("SELECT COUNT(*) FROM notes"), 2);
        EXPECT_EQ(read_file(to / "attachments" / "doc.pdf"), "pdf");
    }
}

// Earlier versions removed the marker before renaming its replacement into
// place, and a crash between the two left only migration.json.tmp: that file
// is then the marker, and the start resumes the move from it. Beside a
// marker, or cut short, the temporary file is ignored.
TEST_F(MigrationTest, AMarkerLeftOnlyUnderItsTemporaryNameResumes) {
    const fs::path target = root_.path() / "target";
    const fs::path temp = home() / "migration.json.tmp";
    write_file(source() / "vl_assets" / "a.png", "png");
    fs::create_directories(home());
    MigrationMarker marker = pending(source(), target);
    marker.status = MigrationStatus::InProgress;

    // With both files present migration.json wins, although the temporary file is complete and
    // readable.
    write_file(home() / "migration.json", to_json(pending("/c", "/d")).dump(2));
    write_file(temp, to_json(marker).dump(2));
    EXPECT_EQ(read_migration_marker(home()).value()->from, "/c");
    fs::remove(home() / "migration.json");
    // A temporary file cut short counts as no marker, without an error: value() would throw if the
    // reader had failed. A broken migration.json, by contrast, is an error.
    write_file(temp, R"({"from": "/a", "to)");
    EXPECT_FALSE(read_migration_marker(home()).value());

    write_file(temp, to_json(marker).dump(2));
    auto read = read_migration_marker(home());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(to_json(**read).dump(), to_json(marker).dump());
    FakeHost host;
    run_startup_migration(host, home());
    EXPECT_EQ(read_file(target / "vl_assets" / "a.png"), "png");
    // The temporary file must go as well. If it stayed, the next start would take it for a marker
    // and run the finished move again.
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(home() / "migration.json"));
}

TEST_F(MigrationTest, SameFolderThroughALinkOnlyRemovesTheMarker) {
    write_file(source() / "app.db", "db");
    fs::create_directory_symlink(source(), root_.path() / "alias");
    fs::create_directories(home());
    // The two paths differ as text and meet only through the link, so comparing strings wouldn't
    // notice. Moving a folder onto itself could set its own database aside as the target's.
    MigrationMarker marker = pending(source(), root_.path() / "alias");
    ASSERT_TRUE(write_migration_marker(home(), marker));
    ASSERT_TRUE(run_pending_migration(&sink_, home(), marker));
    EXPECT_FALSE(fs::exists(home() / "migration.json"));
    // The folder stays as it was, with no archive and no readme added.
    EXPECT_EQ(names_in(source()), std::vector<std::string>{"app.db"});
    // One event only: the run ends before the scan.
    ASSERT_EQ(datadir_test::payloads(sink_).size(), 1u);
    EXPECT_EQ(datadir_test::payloads(sink_)[0]["message"], "数据目录未变化，无需迁移");
}

TEST_F(MigrationTest, StartupStepRecordsFailuresAndRollsThePointerBack) {
    const fs::path target = root_.path() / "target";
    fs::create_directories(home());
    // The pointer already names the target before the move runs, as an accepted target check
    // leaves it. A failure therefore has to decide whether it may stay.
    write_file(home() / "data_dir.txt", target.string());

    // An unreadable source: nothing moved, so the pointer goes back.
    ASSERT_TRUE(write_migration_marker(home(), pending(source(), target)));
    FakeHost host;
    run_startup_migration(host, home());
    EXPECT_TRUE(host.opened && host.closed);
    EXPECT_EQ(host.pauses, (std::vector<long>{300, 6000}));
    EXPECT_EQ(datadir_test::phases(host.sink).back(), "error");
    // The marker stays on disk with its new status and error, which keeps the failure known to
    // later starts.
    auto marker = read_migration_marker(home()).value();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->status, MigrationStatus::Crashed);
    EXPECT_NE(marker->last_error.value_or("").find("源数据目录不存在"), std::string::npos);
    // No item had been moved, so the pointer returns to the marker's "from" folder.
    EXPECT_EQ(read_file(home() / "data_dir.txt"), source().string());

    // A crashed marker is left alone.
    FakeHost again;
    // Only a pending or interrupted move is run at a start. A failed one isn't tried again until a
    // new pending marker is written, as is done next.
    run_startup_migration(again, home());
    EXPECT_FALSE(again.opened);

    // No splash window: the run does not start and the failure is recorded.
    MigrationMarker retry = pending(source(), target);
    ASSERT_TRUE(write_migration_marker(home(), retry));
    FakeHost no_window;
    no_window.splash_error = "no display";
    // The window is opened before the move, so this error is recorded in place of the missing
    // source folder.
    run_startup_migration(no_window, home());
    marker = read_migration_marker(home()).value();
    EXPECT_EQ(marker->last_error, "splash 窗口创建失败: no display");
}

TEST_F(MigrationTest, FailureAfterAnItemKeepsThePointerOnTheTarget) {
    // Source and target are on one file system, so the database is renamed into the target and is
    // gone from the source when the next item fails.
    const fs::path target = root_.path() / "target";
    fs::create_directories(source());
    {
        RawDb db(source() / "app.db");
        db.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY)");
    }
    write_file(source() / "vl_assets" / "x.png", "x");
    // The database goes first and succeeds; then this file blocks the folder of the same name, so
    // the run fails with one item done.
    write_file(target / "vl_assets", "a file where the folder must go");
    fs::create_directories(home());
    write_file(home() / "data_dir.txt", target.string());
    ASSERT_TRUE(write_migration_marker(home(), pending(source(), target)));

    test_support::LogCapture logs;
    FakeHost host;
    run_startup_migration(host, home());
    auto marker = read_migration_marker(home()).value();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->status, MigrationStatus::Crashed);
    // The finished item is recorded, so a retry can skip it.
    EXPECT_EQ(marker->completed_items, std::vector<std::string>{"app.db"});
    // Rolling back here would make the next start open a folder that no longer has its database.
    EXPECT_EQ(read_file(home() / "data_dir.txt"), target.string());
    EXPECT_TRUE(logs.contains("[migration] 已迁移 1 项后失败，指针保持指向新目录 " +
                              target.string() + "，等用户在界面里重试"));
    EXPECT_TRUE(fs::exists(target / "app.db"));
}

// The fields error and at are required, archivedPath and restoredFrom may be missing or null, and
// unknown fields are ignored. A missing "at", a repeated field, a number as path or text cut short
// all give no notice.
TEST(RecoveryNoticeFile, ReadingRules) {
    test_support::TempDir dir;
    struct Case {
        const char* text;
        bool present;
    } cases[] = {
        {R"({"archivedPath":"/d/app.db.corrupt-1","restoredFrom":null,"error":"e","at":"t"})",
         true},
        {R"({"error":"e","at":"t","other":1})", true},
        {R"({"archivedPath":"/a","error":"e"})", false},
        {R"({"error":"e","error":"f","at":"t"})", false},
        {R"({"archivedPath":3,"error":"e","at":"t"})", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so every result comes from the current text alone.
        write_file(dir.path() / ".db_recovery_notice.json", c.text);
        auto notice = read_recovery_notice(dir.path());
        EXPECT_EQ(notice.has_value(), c.present) << c.text;
    }
    write_file(dir.path() / ".db_recovery_notice.json", cases[0].text);
    // Reading and writing back gives the same text: the null for restoredFrom is kept and the
    // fields stay in order.
    EXPECT_EQ(to_json(*read_recovery_notice(dir.path())).dump(),
              R"({"archivedPath":"/d/app.db.corrupt-1","restoredFrom":null,"error":"e","at":"t"})");
}

}  // namespace
