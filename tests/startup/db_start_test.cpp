/*
 * Checks how a start opens the database and what the user sees when that fails. The fixture gives
 * open_database replaceable dependencies: exit codes and stderr are captured, and dialogs and the
 * browser go through a runner that notes the call and then really starts the program. Shell
 * scripts on a private PATH stand in for zenity, kdialog and xdg-open, so a test picks the user's
 * answer by exit code and reads the arguments back from a file. Tests put the database into a
 * state, call open, then compare handle, exits, stderr, log and files. The last test drives the
 * real zenity on a virtual display.
 */
#include "lib/db_start.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "crash_handler/crash_handler.h"
#include "db_files.h"
#include "test_support.h"

// POSIX leaves this declaration to the program. RealZenity passes it to posix_spawnp so that the
// child inherits the current environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace startup_test;
using velmora::AppError;
using velmora::lib::CommandRunner;
using velmora::lib::DbStartDeps;

// Sets an environment variable for the life of the object.
class EnvOverride {
  public:
    EnvOverride(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid afterwards.
        if (const char* old = std::getenv(name)) saved_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~EnvOverride() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            // A variable that was not set is removed again rather than left empty, since programs
            // can tell the two apart.
            unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> saved_;
};

// The start-failure flag is process-wide and never cleared by the program;
// tests that set it put it back so that tests of the crash handler in the same
// process still see it as they left it.
class FlagRestore {
  public:
    FlagRestore() : saved_(velmora::crash_handler::STARTUP_FAILURE_REPORTED.load()) {}
    ~FlagRestore() { velmora::crash_handler::STARTUP_FAILURE_REPORTED.store(saved_); }

  private:
    bool saved_;
};

// The real runner, with a record of every program it was asked to start.
class RecordingRunner : public CommandRunner {
  public:
    // The call is noted before the program is started, so one that is not installed still appears
    // in the list. DialogAnswersDecideTheBrowser relies on this when it expects "wait zenity"
    // without a zenity on PATH.
    std::optional<int> run_and_wait(const std::vector<std::string>& argv) override {
        record("wait", argv);
        return velmora::lib::system_runner().run_and_wait(argv);
    }
    bool spawn(const std::vector<std::string>& argv) override {
        record("spawn", argv);
        return velmora::lib::system_runner().spawn(argv);
    }

    // Returns a copy made under the lock, so the caller can walk it while another thread records.
    std::vector<std::pair<std::string, std::vector<std::string>>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Gives entries such as "wait zenity" or "spawn xdg-open". It must not take the mutex itself:
    // calls() locks it, and a std::mutex cannot be locked twice by one thread.
    std::vector<std::string> programs() const {
        std::vector<std::string> out;
        for (const auto& [how, argv] : calls()) out.push_back(how + " " + argv.at(0));
        return out;
    }

  private:
    void record(const std::string& how, const std::vector<std::string>& argv) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(how, argv);
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls_;
};

// Waits for a file that a program started without waiting writes.
bool wait_for_file(const fs::path& p) {
    return test_support::wait_until([&] { return fs::exists(p); });
}

// Splits what a stand-in recorded: each argument followed by a line "<<END>>".
std::vector<std::string> recorded_args(const fs::path& p) {
    // Arguments may hold line breaks, as the dialog message does, so a plain line split would not
    // do. "a\n<<END>>\nb\n<<END>>\n" gives "a" and "b"; an empty argument leaves a separator alone
    // and comes back as an empty string.
    std::vector<std::string> out;
    std::string text = read_bytes(p);
    const std::string sep = "\n<<END>>\n";
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find(sep, pos);
        // Text after the last separator is dropped, so the result holds complete arguments and
        // nothing else.
        if (end == std::string::npos) break;
        out.push_back(text.substr(pos, end - pos));
        pos = end + sep.size();
    }
    return out;
}

class DbStartTest : public ::testing::Test {
  protected:
    // Runs after the members are built, so flag_ has already saved the old flag value when it is
    // cleared here.
    void SetUp() override {
        fs::create_directories(bin());
        fs::create_directories(data());
        velmora::crash_handler::STARTUP_FAILURE_REPORTED = false;
        deps_.app_version = "3.5.3";
        deps_.runner = &runner_;
        // The replacement returns, unlike a real exit. open_database therefore comes back to the
        // test, which can check the null handle together with the recorded code.
        deps_.exit = [this](int code) { exits_.push_back(code); };
        deps_.write_stderr = [this](std::string_view text) { stderr_ += text; };
    }

    fs::path bin() const { return tmp_.path() / "bin"; }
    // The space in the name would expose a path that gets split at blanks on its way into a
    // message or an argument.
    fs::path data() const { return tmp_.path() / "data dir"; }
    fs::path db() const { return data() / "app.db"; }
    fs::path args_of(const std::string& program) const { return tmp_.path() / (program + ".args"); }

    // A stand-in on PATH that records its arguments and ends with `code`.
    void stand_in(const std::string& program, int code) {
        const fs::path script = bin() / program;
        write_bytes(script,
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n<<END>>\\n' \"$a\"; done > '" +
                        args_of(program).string() + ".part'\n/bin/mv '" +
                        args_of(program).string() + ".part' '" + args_of(program).string() +
                        "'\nexit " + std::to_string(code) + "\n");
        // Without the execute permission the PATH search could not start the script, and the
        // program would count as not installed.
        fs::permissions(script, fs::perms::owner_all);
    }

    // Only the stand-ins are on PATH (the real zenity is installed here).
    EnvOverride only_stand_ins() { return EnvOverride("PATH", bin().string()); }

    std::unique_ptr<velmora::database::DbHandle> open() {
        return velmora::lib::open_database(db(), deps_);
    }

    // The messages expected by the tests name 73 as the highest supported version, so 80 is
    // refused as too new.
    void make_too_new_db() {
        make_app_db(db(), "mine");
        raw_exec(db(), "PRAGMA user_version = 80");
    }

    // Declared first, so it is built first and destroyed last: the flag goes back to its old value
    // after the other members are gone.
    FlagRestore flag_;
    test_support::TempDir tmp_;
    test_support::LogCapture log_;
    RecordingRunner runner_;
    // Holds a pointer to runner_ and must stay declared after it, so that it is destroyed before
    // its target.
    DbStartDeps deps_;
    std::vector<int> exits_;
    std::string stderr_;
};

TEST_F(DbStartTest, UsableDatabaseIsReturned) {
    make_app_db(db(), "mine");
    auto handle = open();
    ASSERT_TRUE(handle);
    EXPECT_EQ(marker_of(*handle), "mine");
    EXPECT_TRUE(exits_.empty());
    EXPECT_TRUE(stderr_.empty());
}

TEST_F(DbStartTest, TooNewSchemaAsksWithZenityAndLeavesTheFileAlone) {
    make_too_new_db();
    // Taken before the open, so that the later comparison covers whatever the refused open might
    // write.
    const std::string before = read_bytes(db());
    stand_in("zenity", 1);  // "关闭"
    stand_in("xdg-open", 0);
    // The result must be kept in a variable. A discarded temporary would put the old PATH back at
    // the end of this statement, and the real programs would be found.
    auto path = only_stand_ins();

    EXPECT_FALSE(open());
    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_EQ(read_bytes(db()), before);
    // A ".corrupt-" file and the notice are what a recovery leaves behind, as
    // DamagedFilesGoToRecovery shows. Their absence proves that a version that is too new does not
    // lead there.
    EXPECT_TRUE(names_with(data(), ".corrupt-").empty());
    EXPECT_FALSE(fs::exists(data() / ".db_recovery_notice.json"));
    EXPECT_TRUE(velmora::crash_handler::STARTUP_FAILURE_REPORTED.load());
    EXPECT_TRUE(
        log_.contains("数据库打不开但不是文件损坏，拒绝进入恢复流程（数据未被改动）: "
                      "数据库版本(80)高于当前应用支持的版本(73)，请升级应用后再打开"));

    // Built from the same inputs as the message inside open_database, then used to compare both
    // stderr and the dialog text.
    const std::string message = velmora::lib::too_new_schema_message("3.5.3", db(), 80, 73);
    EXPECT_TRUE(
        message.starts_with("你的数据是用更新版本的Velmora保存的，当前安装的 v3.5.3 打不开。"));
    EXPECT_NE(message.find("\n" + db().string() + "\n"), std::string::npos);
    EXPECT_NE(message.find("https://velmora.app/download"), std::string::npos);
    EXPECT_TRUE(message.ends_with("\n\n（数据格式版本 80，当前应用最高支持 73）")) << message;
    EXPECT_EQ(stderr_,
              "\n===== Velmora 无法启动 =====\n" + message + "\n===========================\n");

    // No wait is needed before reading: zenity is run to its end before open returns. The option
    // --no-markup makes zenity show the text literally, so a path with "&" or "<" is not taken for
    // markup.
    EXPECT_EQ(recorded_args(args_of("zenity")),
              (std::vector<std::string>{"--question", "--no-markup", "--title",
                                        "Velmora - 需要升级应用", "--text", message, "--ok-label",
                                        "打开官网下载", "--cancel-label", "关闭"}));
    // Declined: no browser.
    EXPECT_EQ(runner_.programs(), std::vector<std::string>{"wait zenity"});
}

TEST_F(DbStartTest, AcceptingInZenityOpensTheDownloadPage) {
    make_too_new_db();
    stand_in("zenity", 0);
    // Present so that asking it would be possible; the list of calls below shows that it is left
    // alone once zenity has answered.
    stand_in("kdialog", 0);
    stand_in("xdg-open", 0);
    auto path = only_stand_ins();

    EXPECT_FALSE(open());
    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_EQ(runner_.programs(), (std::vector<std::string>{"wait zenity", "spawn xdg-open"}));
    // The browser is started without waiting for it, so its argument file can appear after open
    // has returned.
    ASSERT_TRUE(wait_for_file(args_of("xdg-open")));
    EXPECT_EQ(recorded_args(args_of("xdg-open")),
              std::vector<std::string>{"https://velmora.app/download"});
}

// With no zenity on PATH the runner reports that it could not start it, and the question moves on
// to kdialog, whose exit code 0 means yes.
TEST_F(DbStartTest, WithoutZenityKdialogAsks) {
    make_too_new_db();
    stand_in("kdialog", 0);  // "Yes"
    stand_in("xdg-open", 0);
    auto path = only_stand_ins();

    EXPECT_FALSE(open());
    EXPECT_EQ(exits_, std::vector<int>{1});
    const std::string message = velmora::lib::too_new_schema_message("3.5.3", db(), 80, 73);
    EXPECT_EQ(recorded_args(args_of("kdialog")),
              (std::vector<std::string>{"--title", "Velmora - 需要升级应用", "--yes-label",
                                        "打开官网下载", "--no-label", "关闭", "--warningyesno",
                                        message}));
    ASSERT_TRUE(wait_for_file(args_of("xdg-open")));
    EXPECT_EQ(recorded_args(args_of("xdg-open")),
              std::vector<std::string>{"https://velmora.app/download"});
}

TEST_F(DbStartTest, DialogAnswersDecideTheBrowser) {
    struct Case {
        // An empty value means that the program is not installed; a number is the code it exits
        // with.
        std::optional<int> zenity, kdialog;
        bool accepted;
    } cases[] = {
        {1, 0, false},                        // zenity ran: kdialog is not asked
        {5, std::nullopt, false},             // any other zenity end declines
        {std::nullopt, 1, false},             // kdialog "No"
        {std::nullopt, std::nullopt, false},  // neither program: declined
    };
    auto path = only_stand_ins();
    for (const auto& c : cases) {
        fs::remove_all(bin());
        fs::create_directories(bin());
        if (c.zenity) stand_in("zenity", *c.zenity);
        if (c.kdialog) stand_in("kdialog", *c.kdialog);
        // A fresh recorder for each case, since the list of calls has no way to be cleared.
        RecordingRunner runner;
        EXPECT_EQ(velmora::lib::ask_to_download("message", runner), c.accepted);
        std::vector<std::string> expected{"wait zenity"};
        // kdialog is tried only if zenity could not be started, not if it declined. With {5,
        // nullopt} zenity ran and ended with 5, so the list stays at "wait zenity".
        if (!c.zenity) expected.push_back("wait kdialog");
        EXPECT_EQ(runner.programs(), expected);
    }
}

TEST_F(DbStartTest, DamagedFilesGoToRecovery) {
    struct Case {
        // The SQLite file header fills bytes 0 to 99. Damage at 0 destroys the signature, so the
        // file is no database at all; damage at 100 leaves the header readable and hits the first
        // page's b-tree, which reads as malformed.
        std::size_t garbage_offset;
        std::string error;
    } cases[] = {
        {0, "数据库错误: file is not a database"},
        {100, "数据库错误: database disk image is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The folder is wiped for each case, otherwise the second would find the first one's
        // ".corrupt-" file and the count of one would fail.
        fs::remove_all(data());
        fs::create_directories(data());
        log_.clear();
        make_app_db(db(), "damaged");
        write_garbage(db(), c.garbage_offset);

        auto handle = open();
        // Recovery counts as a successful start: there is a handle, no exit code, and the notice
        // file carries the error that led to it.
        ASSERT_TRUE(handle);
        EXPECT_TRUE(exits_.empty());
        EXPECT_TRUE(log_.contains("数据库打开失败: " + c.error + "（进入恢复流程）"));
        EXPECT_EQ(names_with(data(), ".corrupt-").size(), 1u)
            << ::testing::PrintToString(names_with(data(), ".corrupt-"));
        auto notice = nlohmann::json::parse(read_bytes(data() / ".db_recovery_notice.json"));
        EXPECT_EQ(notice["error"], c.error);
    }
    // Checked after the loop, so it covers both cases: recovery asks the user nothing.
    EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(DbStartTest, FailedRecoveryIsReportedAndEndsTheStart) {
    make_corrupt_db(db());
    // Replaces the recovery step with one that fails without touching the disk. The database that
    // is still there at the end then shows that open_database does not remove it either.
    deps_.recover =
        [](const fs::path&,
           const AppError&) -> velmora::Result<std::unique_ptr<velmora::database::DbHandle>> {
        return velmora::fail(AppError::custom("无法移走损坏的数据库文件 x: busy"));
    };
    EXPECT_FALSE(open());
    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_TRUE(
        log_.contains("数据库恢复失败，已放弃（数据未改动）: 无法移走损坏的数据库文件 x: busy"));
    EXPECT_EQ(stderr_,
              velmora::lib::startup_failure_banner(
                  "数据库文件损坏，自动恢复也没能进行：\n无法移走损坏的数据库文件 x: busy\n\n"
                  "你的数据库文件没有被删除，仍在：\n" +
                  db().string() + "\n\n请先不要删除这个目录。"));
    EXPECT_TRUE(fs::exists(db()));
}

// A lock held by another connection is no corruption. The database is put in
// rollback-journal mode first: in WAL mode an exclusive writer does not keep
// readers out, and the open only reads a database at the current version.
// The open fails at once, without the 5 s busy wait, because its first
// statement (the journal mode) runs before the busy timeout is set.
TEST_F(DbStartTest, LockedDatabaseGetsTheGenericReportAndNoDialog) {
    make_app_db(db(), "mine");
    raw_exec(db(), "PRAGMA journal_mode = DELETE");
    // This connection has to live past the open below, because its transaction is what holds the
    // lock.
    auto holder = vl_core::sql::Connection::open(db().string(), vl_core::sql::kOpenReadWriteCreate);
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(holder->exec_batch("BEGIN EXCLUSIVE").has_value());
    const std::string before = read_bytes(db());

    EXPECT_FALSE(open());
    ASSERT_TRUE(holder->exec_batch("ROLLBACK").has_value());

    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_TRUE(runner_.calls().empty());
    EXPECT_TRUE(names_with(data(), ".corrupt-").empty());
    EXPECT_EQ(read_bytes(db()), before);
    // Rebuilds the error that SQLite reports for a held lock, so the expected banner goes through
    // the same message function as the real one.
    const AppError locked = AppError::database({SQLITE_BUSY, "database is locked"});
    EXPECT_EQ(stderr_, velmora::lib::startup_failure_banner(
                           velmora::lib::open_failure_message(locked, db())));
    EXPECT_NE(
        stderr_.find("数据库错误: database is locked\n\n你的笔记没有被删除，数据库仍保存在：\n" +
                     db().string() + "\n"),
        std::string::npos);
    EXPECT_TRUE(stderr_.find("app.db.before-upgrade-…") != std::string::npos);
}

// The table separates damage to the file from trouble around it. SQLITE_CORRUPT_VTAB is an
// extended code, 267, whose low byte 11 is SQLITE_CORRUPT, so it counts; the short read has the
// low byte of SQLITE_IOERR and does not. The custom error with SQLite's own wording is expected to
// be false, so the text must not decide.
TEST(IsCorruption, OnlyCorruptAndNotADatabaseCount) {
    using vl_core::sql::Error;
    struct Case {
        AppError error;
        bool expected;
    } cases[] = {
        {AppError::database({SQLITE_CORRUPT, "malformed"}), true},
        {AppError::database({SQLITE_NOTADB, "not a database"}), true},
        {AppError::database({SQLITE_CORRUPT_VTAB, "vtab"}), true},
        {AppError::database({SQLITE_BUSY, "locked"}), false},
        {AppError::database({SQLITE_IOERR_SHORT_READ, "short read"}), false},
        {AppError::database({SQLITE_FULL, "full"}), false},
        {AppError::database(Error::no_rows()), false},
        {AppError::schema_too_new(80, 73), false},
        {AppError::custom("file is not a database"), false},
        {AppError::io_errno(EIO), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velmora::lib::is_corruption(c.error), c.expected) << c.error.debug();
    }
}

TEST(PrintStartupFailure, SetsTheFlagAndWritesTheBanner) {
    // Must come before the flag is cleared, or the cleared value would be the one restored.
    FlagRestore restore;
    velmora::crash_handler::STARTUP_FAILURE_REPORTED = false;
    std::string out;
    velmora::lib::print_startup_failure("原因", [&](std::string_view t) { out += t; });
    EXPECT_TRUE(velmora::crash_handler::STARTUP_FAILURE_REPORTED.load());
    EXPECT_EQ(out, "\n===== Velmora 无法启动 =====\n原因\n===========================\n");
}

// Full path on PATH for a program, or empty.
fs::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // The bound is inclusive so that an empty last entry is still tried. "/a:/b" gives "/a" with
    // end 2, "/b" with end 5, then pos 6 ends the loop. An empty entry, or no PATH at all, makes
    // the candidate relative to the current folder.
    for (std::size_t pos = 0; pos <= dirs.size();) {
        std::size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(pos, end - pos)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return {};
}

// The real zenity on a virtual display, closed with Escape as a user would
// close it without choosing the download.
TEST(RealZenity, EscapeDeclines) {
    for (const char* program : {"xvfb-run", "zenity", "xdotool"}) {
        if (find_program(program).empty()) GTEST_SKIP() << program << " is not installed";
    }
    test_support::TempDir tmp;
    const fs::path info = tmp.path() / "display";
    const fs::path stop = tmp.path() / "stop";
    // The shell inside xvfb-run writes the display and its authority file to "display", then idles
    // until "stop" exists. The virtual display lasts as long as this shell does.
    const std::string script = "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '" +
                               info.string() + ".part' && /bin/mv '" + info.string() + ".part' '" +
                               info.string() + "'; while [ ! -e '" + stop.string() +
                               "' ]; do sleep 0.1; done";
    std::vector<std::string> argv{"xvfb-run", "-a", "sh", "-c", script};
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which must not change or go away before the
    // spawn.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t server = 0;
    // Started directly rather than by a runner: the display must run beside the test, and its
    // process id is needed to wait for its end.
    ASSERT_EQ(posix_spawnp(&server, "xvfb-run", nullptr, nullptr, args.data(), environ), 0);
    // Creating the file ends the shell's loop and with it xvfb-run; the wait then collects the
    // child, so nothing is left running.
    auto stop_server = [&] {
        write_bytes(stop, "");
        int status = 0;
        ::waitpid(server, &status, 0);
    };
    if (!test_support::wait_until([&] { return fs::exists(info); })) {
        stop_server();
        FAIL() << "the virtual display did not start";
    }
    std::string lines = read_bytes(info);
    std::string display = lines.substr(0, lines.find('\n'));
    std::string xauthority = lines.substr(lines.find('\n') + 1);
    // Cuts the final line break. If XAUTHORITY was empty, nothing but "\n" is left, the search
    // gives npos, npos + 1 wraps to 0 and the whole string is erased.
    xauthority.erase(xauthority.find_last_not_of('\n') + 1);
    // Set before the threads start, because the programs they and the dialog call launch take
    // their environment from this process.
    EnvOverride d("DISPLAY", display);
    EnvOverride x("XAUTHORITY", xauthority);

    // Presses Escape once the dialog is visible, as a user closing it would;
    // a watchdog takes the display away should that never happen, which
    // ends zenity and xdotool too.
    const fs::path found = tmp.path() / "found";
    std::thread closer([&] {
        velmora::lib::system_runner().run_and_wait(
            {"sh", "-c",
             "w=$(xdotool search --sync --onlyvisible --name 'Velmora - 需要升级应用' | head -n 1)"
             " && [ -n \"$w\" ] && echo \"$w\" > '" +
                 found.string() + "' && xdotool windowfocus --sync \"$w\" key Escape 2>/dev/null"});
    });
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        if (!test_support::wait_until([&] { return done.load(); }, std::chrono::seconds(60)))
            write_bytes(stop, "");
    });

    RecordingRunner runner;
    bool accepted = velmora::lib::ask_to_download(
        velmora::lib::too_new_schema_message("3.5.3", "/data/app.db", 80, 73), runner);
    // Has to precede the joins. Otherwise the watchdog would sit out its 60 seconds before its
    // thread could be joined.
    done = true;
    closer.join();
    watchdog.join();
    stop_server();

    // The file is written once xdotool has found the window. Without this check a zenity that
    // failed at once would also look like a declined dialog.
    EXPECT_TRUE(fs::exists(found)) << "the dialog never showed";
    EXPECT_FALSE(accepted);
    EXPECT_EQ(runner.programs(), std::vector<std::string>{"wait zenity"});
}

}  // namespace
