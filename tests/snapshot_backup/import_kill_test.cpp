// Snapshot runs killed with SIGKILL (tests/snapshot_backup/kill/snapshot_child
// is the program's side), then a start: the finishing or undoing of an
// import cut short, the start-up clean-up of temporary names, the database
// open and the repair of unfinished history rows. An import killed at any
// step, in either mode, leaves the old data folder or the new one in full
// (database, asset folders and settings together), never a mix, and no
// leftovers; a push killed during its upload leaves a row that the start
// closes.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <sstream>

#include "db_helpers.h"
#include "import_support.h"
#include "lib/startup_cleanup.h"
#include "package_maker.h"
#include "peer_process.h"
#include "services/sync_cleanup.h"
#include "services/sync_container.h"
#include "services/sync_scheduler.h"

namespace {

using namespace import_test;
using test_support::read_file;
using test_support::write_file;
namespace sync = velmora::services::sync;

std::string child_output(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& a : argv) command += "'" + a + "' ";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    if (!pipe) return out;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The exit status of a command line run by the shell (-1 when it did not end).
int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

// The data folder as the user sees it: the notes of its database, every
// file of its asset folders, settings.json.
struct Folder {
    std::vector<std::string> titles;
    std::map<std::string, std::string> files;
    std::string settings;
    bool operator==(const Folder&) const = default;
};

Folder folder_of(const fs::path& data) {
    Folder out;
    out.titles = note_titles(data / "app.db");
    for (const char* root : {"vl_assets", "pdfs", "sources"}) {
        for (auto& [rel, bytes] : tree(data / root))
            out.files[std::string(root) + "/" + rel] = bytes;
    }
    std::error_code ec;
    if (fs::exists(data / "settings.json", ec)) out.settings = read_file(data / "settings.json");
    return out;
}

// What a start finds, after the steps it runs before anything else: an
// import that was cut short finished or undone, the temporary names
// removed, the database opened (a hot journal rolled back) and unfinished
// rows closed.
struct Started {
    Folder folder;
    std::string integrity;
    std::int64_t repaired = -1;
    std::vector<std::string> leftovers;
    std::vector<std::string> folder_backups;
    std::vector<std::string> database_backups;
};

Started start_again(const fs::path& data) {
    Started out;
    velmora::lib::recover_snapshot_import(data);
    velmora::lib::cleanup_sync_temp_files(data);
    auto db = velmora::database::DbHandle::open((data / "app.db").string());
    if (!db) {
        ADD_FAILURE() << db.error().display();
        return out;
    }
    out.integrity = test_support::query_value<std::string>(**db, "PRAGMA integrity_check");
    out.repaired = velmora::services::sync_scheduler::close_unfinished_history(**db).value_or(-1);
    db->reset();
    out.folder = folder_of(data);
    for (const auto& name : top_names(data)) {
        if (name.starts_with(".sync-") || sync::is_partial_database_backup(name))
            out.leftovers.push_back(name);
        if (name.find(".bak-") != std::string::npos && !name.starts_with("app.db"))
            out.folder_backups.push_back(name);
        else if (name.starts_with("app.db.bak-") && !sync::is_partial_database_backup(name))
            out.database_backups.push_back(name);
    }
    return out;
}

constexpr const char* kEarlierBackups[] = {
    "app.db.bak-20240101-000001", "app.db.bak-20240101-000002", "app.db.bak-20240101-000003"};

// A data folder whose notes have images and a package that brings other
// notes, changed and new images, a PDF and settings; the outcome of an
// import without a kill in each mode.
class ImportKill : public ::testing::Test {
  protected:
    void SetUp() override {
        seed_ = root_.path() / "seed";
        fs::create_directories(seed_);
        make_app_db(seed_ / "app.db", {"live"});
        write_file(seed_ / "vl_assets/images/old.png", "OLD");
        write_file(seed_ / "vl_assets/images/shared.png", "SHARED");
        write_file(seed_ / "vl_assets/images/changed.png", "LIVE VERSION");
        write_file(seed_ / "pdfs/old.pdf", "OLD PDF");
        write_file(seed_ / "settings.json", "{\"old\":true}");
        // The three backups that earlier imports kept.
        for (const char* name : kEarlierBackups) fs::copy(seed_ / "app.db", seed_ / name);
        // A packaged database of many pages, so that a copy cut short is partial.
        make_app_db(root_.path() / "pkg.db",
                    std::vector<std::string>(2000, std::string(300, 'p')) /* titles */);
        package_ = root_.path() / "p.zip";
        std::string big(200'000, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
        make_zip(package_, {{"app.db", read_file(root_.path() / "pkg.db")},
                            {"vl_assets/images/new.png", "NEW"},
                            {"vl_assets/images/shared.png", "SHARED"},
                            {"vl_assets/images/changed.png", "PACKAGE VERSION"},
                            {"vl_assets/video/big.bin", big},
                            {"pdfs/new.pdf", "NEW PDF"},
                            {"settings.json", "{\"new\":true}"},
                            {"manifest.json", manifest_text()}});
        old_ = folder_of(seed_);
    }

    fs::path fresh(const std::string& name) {
        const fs::path dir = root_.path() / name;
        fs::remove_all(dir);
        fs::copy(seed_, dir, fs::copy_options::recursive);
        return dir;
    }

    // The data folder after an import of `mode` that ran to its end.
    Folder reference(const std::string& mode) {
        const fs::path data = fresh("reference-" + mode);
        EXPECT_EQ(run_shell(VELMORA_SNAPSHOT_CHILD " run " + quoted(data) + " " + quoted(package_) +
                            " " + mode),
                  0);
        const Started started = start_again(data);
        EXPECT_TRUE(started.leftovers.empty());
        fs::remove_all(data);
        return started.folder;
    }

    // Starts again after a kill and checks that the folder is the old one or
    // the new one in full; counts which.
    void check_after_kill(const fs::path& data, const Folder& new_folder, int& old_seen,
                          int& new_seen) {
        const Started started = start_again(data);
        EXPECT_EQ(started.integrity, "ok");
        EXPECT_EQ(started.repaired, 0) << "an import writes its row only when it has ended";
        EXPECT_TRUE(started.leftovers.empty()) << ::testing::PrintToString(started.leftovers);
        if (started.folder == old_) {
            ++old_seen;
            EXPECT_TRUE(started.folder_backups.empty())
                << "an undone import puts its folders back: "
                << ::testing::PrintToString(started.folder_backups);
            EXPECT_EQ(
                started.database_backups,
                std::vector<std::string>(std::begin(kEarlierBackups), std::end(kEarlierBackups)))
                << "an undone import leaves no backup of its own and pushes none out";
        } else {
            EXPECT_EQ(started.folder, new_folder) << "the old folder or the new one in full";
            EXPECT_EQ(started.database_backups,
                      (std::vector<std::string>{kEarlierBackups[1], kEarlierBackups[2],
                                                "app.db.bak-20250301-140509"}));
            ++new_seen;
        }
        fs::remove_all(data);
    }

    test_support::TempDir root_;
    fs::path seed_, package_;
    Folder old_;
};

// Killed at every file operation of the import, in both modes (and halfway
// through the copy into the live database file).
TEST_F(ImportKill, AtEachFileOperationTheNextStartShowsTheOldOrTheNewFolder) {
    for (const std::string mode : {"overwrite", "merge"}) {
        SCOPED_TRACE(mode);
        const Folder new_folder = reference(mode);
        ASSERT_NE(new_folder, old_);
        EXPECT_EQ(new_folder.titles, note_titles(root_.path() / "pkg.db"));
        // A merge keeps the user's file under the package's name.
        EXPECT_EQ(new_folder.files.at("vl_assets/images/changed.png"),
                  mode == "merge" ? "LIVE VERSION" : "PACKAGE VERSION");
        EXPECT_EQ(new_folder.files.count("vl_assets/images/old.png"), mode == "merge" ? 1u : 0u);

        // The reference run counts the calls of each operation.
        const fs::path counted = fresh("counted");
        std::istringstream counts(child_output(
            {VELMORA_SNAPSHOT_CHILD, "count", counted.string(), package_.string(), mode}));
        std::vector<std::pair<std::string, int>> points;
        std::string op;
        int calls = 0;
        while (counts >> op >> calls)
            for (int nth = 1; nth <= calls; ++nth) points.emplace_back(op, nth);
        ASSERT_EQ(std::count_if(points.begin(), points.end(),
                                [](const auto& p) { return p.first == "copy_database"; }),
                  1);

        int old_seen = 0, new_seen = 0, run = 0;
        for (const auto& [at, nth] : points) {
            SCOPED_TRACE(at + " #" + std::to_string(nth));
            const fs::path data = fresh("run-" + std::to_string(run++));
            auto child =
                test_support::PeerProcess::start({VELMORA_SNAPSHOT_CHILD, "import", data.string(),
                                                  package_.string(), mode, at, std::to_string(nth)},
                                                 "stopped");
            ASSERT_TRUE(child) << "the child stops at that call";
            ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
            child.reset();
            if (at == "copy_database") {
                EXPECT_TRUE(fs::exists(data / "app.db-journal"))
                    << "killed halfway through the copy";
            }
            const int before = old_seen;
            check_after_kill(data, new_folder, old_seen, new_seen);
            if (at == "copy_database") {
                EXPECT_EQ(old_seen, before + 1) << "the copy rolled back";
            }
        }
        EXPECT_GT(old_seen, 0);
        EXPECT_GT(new_seen, 0);
    }
}

// Killed by strace at the entry of every rename and unlink the import makes
// (the journal's writes, the swaps, the merged files, SQLite's own journal
// at the commit), and in the middle of the files it writes, in both modes.
TEST_F(ImportKill, AtEachSystemCallTheNextStartShowsTheOldOrTheNewFolder) {
    ASSERT_EQ(run_shell("command -v strace >/dev/null"), 0)
        << "strace is missing (scripts/install-deps.sh installs it)";
    const std::vector<std::string> calls = {"rename", "renameat", "renameat2",
                                            "unlink", "unlinkat", "rmdir"};
    for (const std::string mode : {"overwrite", "merge"}) {
        SCOPED_TRACE(mode);
        const Folder new_folder = reference(mode);

        const fs::path traced = fresh("traced");
        const fs::path trace = root_.path() / "trace";
        ASSERT_EQ(run_shell("strace -f -qq -o " + quoted(trace) +
                            " -e trace=" + fmt::format("{}", fmt::join(calls, ",")) + " " +
                            VELMORA_SNAPSHOT_CHILD " run " + quoted(traced) + " " +
                            quoted(package_) + " " + mode),
                  0);
        fs::remove_all(traced);
        std::map<std::string, int> counted;
        {
            std::istringstream lines(read_file(trace));
            for (std::string line; std::getline(lines, line);) {
                for (const auto& call : calls)
                    if (line.find(" " + call + "(") != std::string::npos ||
                        line.starts_with(call + "("))
                        ++counted[call];
            }
        }
        ASSERT_GT(counted["rename"] + counted["renameat"] + counted["renameat2"], 0);

        // The kill points: the nth call of each, and the second write into
        // each file the import fills (a staged file, the staged database,
        // the database backup, the rollback journal, the live database).
        std::vector<std::pair<std::string, std::string>> points;  // label, strace arguments
        for (const auto& [call, n] : counted) {
            for (int nth = 1; nth <= n; ++nth) {
                points.emplace_back(call + " #" + std::to_string(nth),
                                    "-e trace=" + call + " -e inject=" + call +
                                        ":signal=KILL:when=" + std::to_string(nth));
            }
        }
        for (const char* file :
             {".sync-tmp-import-assets/vl_assets/video/big.bin", ".sync-tmp-import-db",
              "app.db.bak-20250301-140509.tmp", "app.db-journal", "app.db"}) {
            points.emplace_back(std::string("second write of ") + file,
                                std::string("-P {}/") + file +
                                    " -e trace=write,pwrite64 -e inject=write,pwrite64:signal="
                                    "KILL:when=2");
        }

        int old_seen = 0, new_seen = 0, run = 0;
        for (const auto& [label, args] : points) {
            SCOPED_TRACE(label);
            const fs::path data = fresh("strace-" + std::to_string(run++));
            std::string strace_args = args;
            if (auto at = strace_args.find("{}"); at != std::string::npos)
                strace_args.replace(at, 2, data.string());
            const int rc = run_shell("strace -f -qq -o /dev/null " + strace_args + " " +
                                     VELMORA_SNAPSHOT_CHILD " run " + quoted(data) + " " +
                                     quoted(package_) + " " + mode + " 2>/dev/null");
            EXPECT_EQ(rc, 128 + SIGKILL) << "the import was killed there";
            check_after_kill(data, new_folder, old_seen, new_seen);
        }
        EXPECT_GT(old_seen, 0);
        EXPECT_GT(new_seen, 0);
    }
}

// An export killed by strace at each of its renames and at writes spread
// over its run, plain and sealed: after the next start nothing of it lies
// beside the target, which holds the earlier backup or the new one whole.
TEST(ExportKill, TheNextStartRemovesWhatAKilledExportLeftBesideItsTarget) {
    ASSERT_EQ(run_shell("command -v strace >/dev/null"), 0)
        << "strace is missing (scripts/install-deps.sh installs it)";
    test_support::TempDir root;
    const fs::path seed = root.path() / "seed";
    fs::create_directories(seed);
    make_app_db(seed / "app.db", std::vector<std::string>(500, std::string(200, 'n')));
    for (int i = 0; i < 20; ++i)
        write_file(seed / "vl_assets" / fmt::format("{}.bin", i), std::string(20'000, 'a' + i));
    const fs::path out = root.path() / "out";
    const fs::path target = out / "backup.zip";
    const std::string earlier = "an earlier backup";

    for (const std::string form : {"plain", "sealed"}) {
        SCOPED_TRACE(form);
        const fs::path traced = root.path() / "traced";
        fs::remove_all(traced);
        fs::copy(seed, traced, fs::copy_options::recursive);
        const fs::path trace = root.path() / "trace";
        // Over an earlier backup, as each run below: a new file takes other steps.
        write_file(root.path() / "traced.zip", earlier);
        const std::string run_args =
            " export " + quoted(traced) + " " + quoted(root.path() / "traced.zip") + " " + form;
        ASSERT_EQ(run_shell("strace -f -qq -o " + quoted(trace) +
                            " -e trace=rename,renameat,renameat2,write " + VELMORA_SNAPSHOT_CHILD +
                            run_args),
                  0);
        std::map<std::string, int> counted;
        {
            std::istringstream lines(read_file(trace));
            for (std::string line; std::getline(lines, line);)
                for (const char* call : {"rename", "renameat", "renameat2", "write"})
                    if (line.find(std::string(" ") + call + "(") != std::string::npos ||
                        line.starts_with(std::string(call) + "("))
                        ++counted[call];
        }
        ASSERT_GT(counted["write"], 10);
        std::vector<std::pair<std::string, int>> points;
        for (const auto& [call, n] : counted) {
            if (call == "write") {
                for (int k = 1; k <= 10; ++k) points.emplace_back(call, n * k / 11);
            } else {
                for (int nth = 1; nth <= n; ++nth) points.emplace_back(call, nth);
            }
        }
        for (const auto& [call, nth] : points) {
            SCOPED_TRACE(call + " #" + std::to_string(nth));
            const fs::path data = root.path() / "data";
            fs::remove_all(data);
            fs::remove_all(out);
            fs::copy(seed, data, fs::copy_options::recursive);
            fs::create_directories(out);
            write_file(target, earlier);
            const int rc = run_shell(
                "strace -f -qq -o /dev/null -e trace=" + call + " -e inject=" + call +
                ":signal=KILL:when=" + std::to_string(nth) + " " + VELMORA_SNAPSHOT_CHILD +
                " export " + quoted(data) + " " + quoted(target) + " " + form + " 2>/dev/null");
            EXPECT_EQ(rc, 128 + SIGKILL) << "the export was killed there";
            const Started started = start_again(data);
            EXPECT_TRUE(started.leftovers.empty()) << ::testing::PrintToString(started.leftovers);
            EXPECT_EQ(top_names(out), std::vector<std::string>{"backup.zip"});
            if (read_file(target) != earlier) {
                // Killed after its rename: the new package, whole.
                auto opened = sync::PackageReader::open_file(target);
                if (form == "sealed") {
                    auto bytes = sync::open_sealed_archive(target, "pw", root.path());
                    ASSERT_TRUE(bytes) << bytes.error().display();
                    opened = sync::PackageReader::open(std::move(*bytes));
                }
                ASSERT_TRUE(opened) << opened.error().display();
                EXPECT_TRUE(sync::read_package_manifest(*opened, "no manifest"));
            }
        }
    }
}

TEST(PushKill, APushKilledDuringItsUploadLeavesARowTheNextStartCloses) {
    test_support::TempDir root;
    const fs::path data = root.path() / "data";
    fs::create_directories(data);
    make_app_db(data / "app.db", {"a", "b"});
    write_file(data / "vl_assets/a.bin", std::string(4096, 'a'));

    // A server that takes the connection and never answers.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/dav";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(VELMORA_SNAPSHOT_CHILD, VELMORA_SNAPSHOT_CHILD, "push", data.c_str(), url.c_str(),
              nullptr);
        _exit(127);
    }
    // The upload has begun once the connection arrives.
    pollfd p{listener, POLLIN, 0};
    const bool connected =
        ::poll(&p, 1, static_cast<int>(test_support::kEventDeadline.count() * 1000)) == 1;
    int conn = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (conn >= 0) ::close(conn);
    ::close(listener);
    ASSERT_TRUE(connected) << "the push reached its upload";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const Started started = start_again(data);
    EXPECT_EQ(started.repaired, 1);
    EXPECT_TRUE(started.leftovers.empty());
    auto db = velmora::database::DbHandle::open((data / "app.db").string());
    ASSERT_TRUE(db);
    EXPECT_EQ(
        test_support::query_value<std::string>(
            **db,
            "SELECT direction || '|' || success || '|' || (finished_at = started_at) || '|' "
            "|| error || '|' || stats_json FROM sync_history"),
        "push|0|1|" + std::string(velmora::services::sync_scheduler::kUnfinishedError) + "|{}");
}

}  // namespace
