// A write-back killed by strace's fault injection at each system call that
// changes a file (the database's and the outside file's), or with the disk
// failing from each write on: after the next start the outside file holds
// its old bytes or the new ones, a write-back without force takes the file
// as it is (no conflict for the bytes the program wrote itself) and writes
// the note, and a change made outside after the kill is still a conflict.
// The child is this test program again, running only the child case.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_invoker.h"
#include "db_helpers.h"
#include "env_guard.h"
#include "services/source_writeback.h"
#include "state/app_state.h"
#include "test_support.h"
#include "util/user_file.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr const char* kDataEnv = "VELMORA_WRITEBACK_CHILD_DATA";
constexpr const char* kNoteEnv = "VELMORA_WRITEBACK_CHILD_NOTE";
constexpr int kWroteIt = 0;
constexpr int kDidNot = 3;
constexpr std::int64_t kOldTime = 1'577'880'000;  // the file's time at the last write-back

// The note's text and what the outside file held at the last write-back.
const std::string kNewText = std::string(12'000, 'n') + "\n新的正文\n";
const std::string kOldText = std::string(7'000, 'o') + "\n旧的正文\n";

struct Opened {
    std::shared_ptr<velmora::state::AppState> state;
    std::unique_ptr<test_support::CommandInvoker> invoker;
};

Opened open_program(const fs::path& data) {
    Opened o;
    o.state = std::make_shared<velmora::state::AppState>();
    o.state->data_dir = data.string();
    auto db = velmora::database::DbHandle::open((data / "app.db").string());
    EXPECT_TRUE(db.has_value()) << db.error().display();
    if (db) o.state->db = std::move(*db);
    o.invoker = std::make_unique<test_support::CommandInvoker>();
    o.invoker->states().manage(o.state);
    return o;
}

// One write-back without force; its answer's "kind", or the failure text.
std::string write_back(Opened& program, std::int64_t note) {
    auto out = program.invoker->call("write_back_source_md", {{"noteId", note}, {"force", false}});
    if (!out.answered_once()) return "<no answer>";
    if (!out.answer().ok) return out.answer().error();
    return out.answer().value()["kind"].get<std::string>();
}

// Runs only inside the child: one write-back of the note in the data folder,
// the command's body on this thread, so that strace counts each call of the
// run once (it counts per thread).
TEST(WriteBackKillChild, WriteBack) {
    const char* data = std::getenv(kDataEnv);
    const char* note = std::getenv(kNoteEnv);
    if (data == nullptr || note == nullptr) GTEST_SKIP() << "runs as the child of the kill test";
    auto db = velmora::database::DbHandle::open((fs::path(data) / "app.db").string());
    if (!db) ::_exit(kDidNot);
    auto result = velmora::services::source_writeback::write_back_source_md(
        **db, data, std::stoll(note), false);
    const bool wrote =
        result && std::holds_alternative<velmora::services::source_writeback::WriteBackOk>(*result);
    ::_exit(wrote ? kWroteIt : kDidNot);
}

const std::vector<std::string> kChangingCalls = {
    "pwrite64", "copy_file_range", "fsync",  "fdatasync", "ftruncate", "fallocate",
    "rename",   "renameat2",       "unlink", "unlinkat",  "utimensat"};
const std::vector<std::string> kWritingCalls = {"pwrite64",  "copy_file_range", "fsync",
                                                "fdatasync", "ftruncate",       "fallocate"};

int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

void set_mtime(const fs::path& file, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class WriteBackKill : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(run_shell("command -v strace >/dev/null"), 0) << "strace is missing";
        env_.set("XDG_DATA_HOME", (dir_.path() / "home").string());
        // A note written back before: the file holds that text, and its
        // time is the one stored.
        fs::create_directories(seed_ / "data");
        write_file(seed_ / "outside" / "笔记.md", kOldText);
        set_mtime(seed_ / "outside" / "笔记.md", kOldTime);
        Opened program = open_program(seed_ / "data");
        note_ = test_support::exec_sql(
            *program.state->db,
            "INSERT INTO notes (title, content, source_file_path, source_file_type, "
            "last_writeback_mtime) VALUES ('笔记', ?1, ?2, 'md', ?3)",
            kNewText, (live_ / "outside" / "笔记.md").string(), kOldTime);
        env_.set(kDataEnv, (live_ / "data").string());
        env_.set(kNoteEnv, std::to_string(note_));
    }

    // The seed (or a saved state) as the live folders, with no undo record.
    // Copied with the files' times, which the write-back compares.
    void restore(const fs::path& from) {
        fs::remove_all(live_);
        ASSERT_EQ(run_shell("cp -a " + quoted(from) + " " + quoted(live_)), 0);
        fs::remove_all(velmora::util::user_write_records_dir());
    }
    void save(const fs::path& to) {
        fs::remove_all(to);
        ASSERT_EQ(run_shell("cp -a " + quoted(live_) + " " + quoted(to)), 0);
    }

    std::string child_command() const {
        return quoted(fs::read_symlink("/proc/self/exe")) +
               " --gtest_filter=WriteBackKillChild.WriteBack >/dev/null 2>&1";
    }

    std::map<std::string, int> count_calls(const std::vector<std::string>& calls) {
        const fs::path log = dir_.path() / "strace.log";
        std::string list;
        for (const auto& call : calls) list += (list.empty() ? "" : ",") + call;
        restore(seed_);
        EXPECT_EQ(run_shell("strace -f -qq -o " + quoted(log) + " -e trace=" + list + " " +
                            child_command()),
                  kWroteIt);
        std::map<std::string, int> counted;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            for (const auto& call : calls)
                if (line.find(" " + call + "(") != std::string::npos ||
                    line.starts_with(call + "("))
                    ++counted[call];
        return counted;
    }

    test_support::ScopedUmask umask_;
    test_support::TempDir dir_;
    test_support::EnvGuard env_;
    const fs::path seed_ = dir_.path() / "seed";
    const fs::path live_ = dir_.path() / "live";
    const fs::path md_ = live_ / "outside" / "笔记.md";
    std::int64_t note_ = 0;
};

TEST_F(WriteBackKill, AWriteBackAfterAKillTellsItsOwnBytesFromAnOutsideChange) {
    const auto counted = count_calls(kChangingCalls);
    ASSERT_GT(counted.count("pwrite64"), 0u);
    int old_seen = 0;
    int new_seen = 0;
    for (const auto& [call, n] : counted) {
        for (int nth = 1; nth <= n; ++nth) {
            SCOPED_TRACE(fmt::format("killed at {} #{}", call, nth));
            restore(seed_);
            const int rc = run_shell(fmt::format("strace -f -qq -o /dev/null -e trace={0} "
                                                 "-e inject={0}:signal=KILL:when={1} ",
                                                 call, nth) +
                                     child_command());
            EXPECT_EQ(rc, 128 + SIGKILL);
            // The next start.
            velmora::util::finish_user_file_writes();
            const std::string after_kill = read_file(md_);
            ASSERT_TRUE(after_kill == kOldText || after_kill == kNewText)
                << after_kill.size() << " bytes, neither old nor new";
            ++(after_kill == kOldText ? old_seen : new_seen);
            const fs::path kept = dir_.path() / "after-kill";
            save(kept);

            {
                Opened program = open_program(live_ / "data");
                EXPECT_EQ(write_back(program, note_), "ok");
            }
            EXPECT_TRUE(read_file(md_) == kNewText);

            // Changed outside after the kill: the user's text wins.
            restore(kept);
            write_file(md_, "改在外面");
            set_mtime(md_, kOldTime + 3'600);
            {
                Opened program = open_program(live_ / "data");
                EXPECT_EQ(write_back(program, note_), "conflict");
            }
            EXPECT_EQ(read_file(md_), "改在外面");
        }
    }
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

// The disk failing at each write of a write-back and from then on, so that
// not even the old bytes could be put back: the next write-back of the
// program, still running, finishes that first and is no conflict either.
TEST_F(WriteBackKill, AWriteBackAfterAFailingDiskIsNoConflict) {
    const auto counted = count_calls(kWritingCalls);
    for (const auto& [call, n] : counted) {
        for (int nth = 1; nth <= n; ++nth) {
            SCOPED_TRACE(fmt::format("EIO from {} #{} on", call, nth));
            restore(seed_);
            const int rc = run_shell(fmt::format("strace -f -qq -o /dev/null -e trace={0} "
                                                 "-e inject={0}:error=EIO:when={1}+ ",
                                                 call, nth) +
                                     child_command());
            ASSERT_TRUE(rc == kWroteIt || rc == kDidNot) << rc;
            const std::string after = read_file(md_);
            ASSERT_TRUE(after == kOldText || after == kNewText || rc == kDidNot)
                << "answered ok with " << after.size() << " bytes";
            {
                Opened program = open_program(live_ / "data");
                EXPECT_EQ(write_back(program, note_), "ok");
            }
            EXPECT_TRUE(read_file(md_) == kNewText);
        }
    }
}

}  // namespace
