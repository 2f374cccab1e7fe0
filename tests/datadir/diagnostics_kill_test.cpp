// The diagnostics archive killed by strace's fault injection at each system
// call that changes a file: after the next start the desktop holds nothing
// of it or the whole archive, for its owner alone, and no undo record is
// left. The child is this test program again, running only the child case.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "command_invoker.h"
#include "env_guard.h"
#include "state/app_handle.h"
#include "test_support.h"
#include "util/user_file.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Tells the child which root folder to work below. The child case skips itself when the variable
// is unset.
constexpr const char* kRootEnv = "VELMORA_DIAGNOSTICS_CHILD_ROOT";

// The platform folders below one root that parent and child share.
class FoldersBelow : public velmora::state::AppHandle {
  public:
    // Every folder is derived from the root alone, so the logs the parent writes are the ones the
    // child packs, and the parent finds the child's archive on the same desktop.
    explicit FoldersBelow(fs::path root) : root_(std::move(root)) {}
    std::string app_version() const override { return "3.5.3"; }
    std::expected<fs::path, std::string> app_data_dir() const override {
        return root_ / "app-data";
    }
    std::expected<fs::path, std::string> app_log_dir() const override {
        return root_ / "app-data" / "logs";
    }
    std::expected<fs::path, std::string> desktop_dir() const override { return root_ / "Desktop"; }
    std::expected<fs::path, std::string> download_dir() const override {
        return root_ / "Downloads";
    }

  private:
    fs::path root_;
};

// Runs only inside the child: one export_diagnostics.
TEST(DiagnosticsKillChild, Export) {
    const char* root = std::getenv(kRootEnv);
    if (root == nullptr) GTEST_SKIP() << "runs as the child of the kill test";
    FoldersBelow app(root);
    test_support::CommandInvoker invoker;
    invoker.set_app(&app);
    // The result leaves through _exit as 0 for exactly one successful answer and 3 otherwise, so
    // the parent reads it from the exit status and no fixture clean-up or gtest report runs in
    // between.
    auto out = invoker.call("export_diagnostics");
    ::_exit(out.answered_once() && out.answer().ok ? 0 : 3);
}

// Gives the exit status of the shell, or -1 when no shell could be started or a signal ended the
// shell itself.
int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The names of the archive's entries; none when it is no whole archive.
std::vector<std::string> entries_of(const fs::path& archive) {
    int err = 0;
    // ZIP_CHECKCONS makes libzip compare the headers with the central directory, so a damaged
    // archive fails to open here and its empty name list then fails the comparison in the test.
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    std::vector<std::string> names;
    if (za == nullptr) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    zip_discard(za);
    return names;
}

// Serves twice: joined with commas as strace's filter for the counting run, and as the names
// searched for in its trace. A call that the counting run never makes gets no kill of its own.
const std::vector<std::string> kChangingCalls = {
    "pwrite64", "copy_file_range", "fsync",  "fdatasync", "ftruncate", "fallocate",
    "rename",   "renameat2",       "unlink", "unlinkat",  "fchmod",    "utimensat"};

TEST(DiagnosticsKill, AKillAtEachStepLeavesNothingOrTheWholeArchive) {
    ASSERT_EQ(run_shell("command -v strace >/dev/null"), 0) << "strace is missing";
    test_support::ScopedUmask umask;
    test_support::TempDir root;
    test_support::EnvGuard env;
    // Both variables are set in this process because the children started through the shell
    // inherit its environment.
    env.set("XDG_DATA_HOME", (root.path() / "home").string());
    env.set(kRootEnv, root.path().string());
    const fs::path desktop = root.path() / "Desktop";
    write_file(root.path() / "app-data" / "logs" / "velmora.log", std::string(40'000, 'l'));
    write_file(root.path() / "app-data" / "crash" / "crash-1.log", "crash record\n");
    // The link is resolved here, in the parent: inside the shell command /proc/self would mean the
    // process that reads it, not this test program.
    const std::string child = "'" + fs::read_symlink("/proc/self/exe").string() +
                              "' --gtest_filter=DiagnosticsKillChild.Export >/dev/null 2>&1";
    // Each round starts with an empty desktop and no undo records. Without this an archive from
    // the round before would be counted as the result of the current one. The log and crash files
    // stay, as they are the same input for every round.
    auto set_up = [&] {
        fs::remove_all(desktop);
        fs::create_directories(desktop);
        fs::remove_all(velmora::util::user_write_records_dir());
    };

    // First an undisturbed export, which must succeed. It shows how often each call is made and so
    // how many kill points there are.
    set_up();
    const fs::path trace = root.path() / "trace";
    std::string list;
    for (const auto& call : kChangingCalls) list += (list.empty() ? "" : ",") + call;
    ASSERT_EQ(run_shell("strace -f -qq -o '" + trace.string() + "' -e trace=" + list + " " + child),
              0);
    std::map<std::string, int> counted;
    std::ifstream in(trace);
    // With -f strace may put the process id first, as in "1234 rename(", hence the search for a
    // leading space; the second test covers lines without an id. The "(" keeps "unlink" from
    // matching "unlinkat(", and a "<... fsync resumed>" line isn't counted a second time.
    for (std::string line; std::getline(in, line);)
        for (const auto& call : kChangingCalls)
            if (line.find(" " + call + "(") != std::string::npos || line.starts_with(call + "("))
                ++counted[call];
    // An empty count would let the loops below run zero rounds and prove nothing.
    ASSERT_FALSE(counted.empty());

    int nothing_seen = 0;
    int archive_seen = 0;
    // A call counted three times gives three rounds, killed at its first, second and third use.
    for (const auto& [call, n] : counted) {
        for (int nth = 1; nth <= n; ++nth) {
            SCOPED_TRACE(fmt::format("killed at {} #{}", call, nth));
            set_up();
            const int rc = run_shell(fmt::format("strace -f -qq -o /dev/null -e trace={0} "
                                                 "-e inject={0}:signal=KILL:when={1} ",
                                                 call, nth) +
                                     child);
            // The shell reports a command ended by a signal as 128 plus its number, so 137 here.
            // An exit status of 0 would mean that the nth call was never reached and the export
            // ran to its end.
            EXPECT_EQ(rc, 128 + SIGKILL);
            // The recovery runs in this process, on the records folder that the killed child used.
            velmora::util::finish_user_file_writes();  // the next start
            EXPECT_TRUE(!fs::exists(velmora::util::user_write_records_dir()) ||
                        fs::is_empty(velmora::util::user_write_records_dir()));
            std::vector<fs::path> left;
            for (const auto& e : fs::directory_iterator(desktop)) left.push_back(e.path());
            if (left.empty()) {
                ++nothing_seen;
                continue;
            }
            // More than one file means that a temporary or partial file stayed beside the archive.
            // The assertion ends the whole test, not just this round.
            ASSERT_EQ(left.size(), 1u) << left.front() << " and more";
            // The comparison covers the order too: the information first, then the logs, then the
            // crash records.
            EXPECT_EQ(
                entries_of(left.front()),
                (std::vector<std::string>{"info.txt", "logs/velmora.log", "crash/crash-1.log"}))
                << left.front();
            EXPECT_EQ(test_support::mode_of(left.front()), 0600u);
            ++archive_seen;
        }
    }
    // Both outcomes must occur at least once. Otherwise an export that never leaves an archive
    // after a kill would pass every round.
    EXPECT_GT(nothing_seen, 0);
    EXPECT_GT(archive_seen, 0);
}

}  // namespace
