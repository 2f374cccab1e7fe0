// Snapshot runs killed with SIGKILL (tests/snapshot_backup/kill/snapshot_child
// is the program's side), then a start: the start-up clean-up of temporary
// names, the database open and the repair of unfinished history rows.
// An import killed at any file operation, halfway through the copy into the
// live file included, leaves the old database or the new one, never a mix;
// a push killed during its upload leaves a row that the start closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <sstream>

#include "db_helpers.h"
#include "import_support.h"
#include "package_maker.h"
#include "peer_process.h"
#include "services/sync_cleanup.h"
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

// What a start finds: the temporary names removed, the database opened (a
// hot journal rolled back) and unfinished rows closed.
struct Started {
    std::vector<std::string> titles;
    std::string integrity;
    std::int64_t repaired = -1;
    std::vector<std::string> leftovers;
};

Started start_again(const fs::path& data) {
    Started out;
    sync::cleanup_orphan_temp_files(data);
    auto db = velmora::database::DbHandle::open((data / "app.db").string());
    if (!db) {
        ADD_FAILURE() << db.error().display();
        return out;
    }
    out.integrity = test_support::query_value<std::string>(**db, "PRAGMA integrity_check");
    out.repaired = velmora::services::sync_scheduler::close_unfinished_history(**db).value_or(-1);
    db->reset();
    out.titles = note_titles(data / "app.db");
    for (const auto& name : top_names(data))
        if (name.starts_with(".sync-tmp-")) out.leftovers.push_back(name);
    return out;
}

TEST(ImportKill, AKilledImportLeavesTheOldOrTheNewDatabase) {
    test_support::TempDir root;
    const fs::path seed = root.path() / "seed";
    fs::create_directories(seed);
    make_app_db(seed / "app.db", {"live"});
    write_file(seed / "vl_assets/old.bin", "OLD");
    write_file(seed / "settings.json", "{\"old\":true}");
    // A packaged database of many pages, so that a copy cut short is partial.
    make_app_db(root.path() / "pkg.db",
                std::vector<std::string>(2000, std::string(300, 'p')) /* titles */);
    const fs::path package = root.path() / "p.zip";
    make_zip(package, {{"app.db", read_file(root.path() / "pkg.db")},
                       {"vl_assets/new.bin", "NEW"},
                       {"vl_assets/sub/x.bin", "X"},
                       {"settings.json", "{\"new\":true}"},
                       {"manifest.json", manifest_text()}});
    const std::vector<std::string> old_titles = {"live"};
    const std::vector<std::string> new_titles = note_titles(root.path() / "pkg.db");

    auto fresh = [&](const std::string& name) {
        const fs::path dir = root.path() / name;
        fs::copy(seed, dir, fs::copy_options::recursive);
        return dir;
    };
    // The reference run counts the calls of each operation.
    const fs::path reference = fresh("reference");
    std::istringstream counts(
        child_output({VELMORA_SNAPSHOT_CHILD, "count", reference.string(), package.string()}));
    EXPECT_EQ(note_titles(reference / "app.db"), new_titles);
    std::vector<std::pair<std::string, int>> points;
    std::string op;
    int calls = 0;
    while (counts >> op >> calls)
        for (int nth = 1; nth <= calls; ++nth) points.emplace_back(op, nth);
    ASSERT_TRUE(std::count_if(points.begin(), points.end(),
                              [](const auto& p) { return p.first == "copy_database"; }) == 1);

    int old_seen = 0, new_seen = 0, run = 0;
    for (const auto& [at, nth] : points) {
        SCOPED_TRACE(at + " #" + std::to_string(nth));
        const fs::path data = fresh("run-" + std::to_string(run++));
        auto child =
            test_support::PeerProcess::start({VELMORA_SNAPSHOT_CHILD, "import", data.string(),
                                              package.string(), at, std::to_string(nth)},
                                             "stopped");
        ASSERT_TRUE(child) << "the child stops at that call";
        ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
        child.reset();
        if (at == "copy_database") {
            EXPECT_TRUE(fs::exists(data / "app.db-journal")) << "killed halfway through the copy";
        }

        const Started started = start_again(data);
        EXPECT_EQ(started.integrity, "ok");
        EXPECT_EQ(started.repaired, 0) << "an import writes its row only when it has ended";
        EXPECT_TRUE(started.leftovers.empty());
        if (started.titles == old_titles) {
            ++old_seen;
        } else {
            EXPECT_EQ(started.titles, new_titles) << "the old database or the new one";
            ++new_seen;
        }
        if (at == "copy_database") {
            EXPECT_EQ(started.titles, old_titles) << "the copy rolled back";
        }
        fs::remove_all(data);
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

TEST(ImportKill, APushKilledDuringItsUploadLeavesARowTheNextStartCloses) {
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
