// write_text_file killed by strace's fault injection at each system call that
// changes a file, and with the disk failing (EIO) at each of its writes, once
// or from then on. The child is this test program again, running only the
// child case. After the next start (util::finish_user_file_writes) the file
// holds its old bytes (with its old modification time) or the new ones, is
// still the same file with its second name and its extended attribute, and
// nothing is left beside it or among the undo records; a write that
// answered an error left the old bytes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "command_invoker.h"
#include "env_guard.h"
#include "test_support.h"
#include "util/user_file.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPathEnv = "VELMORA_WRITE_CHILD_PATH";
constexpr const char* kTextEnv = "VELMORA_WRITE_CHILD_TEXT";
constexpr int kAnsweredNull = 0;
constexpr int kAnsweredError = 3;

// Runs only inside the child: one write_text_file of the bytes of the file
// named by kTextEnv to the path in kPathEnv; the exit code says the answer.
TEST(UserFileWriteChild, WriteTextFile) {
    const char* path = std::getenv(kPathEnv);
    const char* text = std::getenv(kTextEnv);
    if (path == nullptr || text == nullptr) GTEST_SKIP() << "runs as the child of the fault tests";
    test_support::CommandInvoker invoker;
    auto out = invoker.call("write_text_file",
                            {{"path", path}, {"content", test_support::read_file(text)}});
    ::_exit(out.answered_once() && out.answer().ok ? kAnsweredNull : kAnsweredError);
}

// The calls that change a file (a kill before each), and those that write
// (where a failing disk answers EIO). The program writes the user's files
// and their undo records at given offsets only: plain writes are left out,
// being the test program's own output and, under the sanitizers, their
// run-time's, whose number varies from run to run.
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

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class UserFileFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(run_shell("command -v strace >/dev/null"), 0) << "strace is missing";
        env_.set("XDG_DATA_HOME", (dir_.path() / "home").string());
        fs::create_directories(folder_);
        // Longer and shorter than the old text, Chinese included.
        test_support::write_file(longer_, std::string(20'000, 'n') + "新的正文\n");
        test_support::write_file(shorter_, "新的短文本\n");
    }

    // The file as it was before each run: absent, or with its old text, a
    // mode, a second name, an attribute and a time in the past.
    void set_up_file(bool existing) {
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        fs::remove_all(velmora::util::user_write_records_dir());
        if (!existing) return;
        test_support::write_file(file_, old_text_);
        ::chmod(file_.c_str(), 0640);
        fs::create_hard_link(file_, second_);
        xattrs_ = ::setxattr(file_.c_str(), "user.velmora-test", "keep", 4, 0) == 0;
        const timespec old_times[2] = {{1'577'880'000, 0}, {1'577'880'000, 0}};
        ::utimensat(AT_FDCWD, file_.c_str(), old_times, 0);
        struct stat st {};
        ::stat(file_.c_str(), &st);
        inode_ = st.st_ino;
    }

    std::string child_command(const fs::path& text) {
        env_.set(kPathEnv, file_.string());
        env_.set(kTextEnv, text.string());
        return quoted(fs::read_symlink("/proc/self/exe")) +
               " --gtest_filter=UserFileWriteChild.WriteTextFile";
    }

    // The run's answer (kAnsweredNull, kAnsweredError), or 128 + the signal.
    int run(const std::string& strace_args, const fs::path& text) {
        return run_shell("strace -f -qq -o /dev/null " + strace_args + " " + child_command(text) +
                         " >/dev/null 2>&1");
    }

    // How often a whole run makes each of `calls`.
    std::map<std::string, int> count_calls(const std::vector<std::string>& calls,
                                           const fs::path& text) {
        const fs::path log = dir_.path() / "strace.log";
        std::string list;
        for (const auto& call : calls) list += (list.empty() ? "" : ",") + call;
        EXPECT_EQ(run_shell("strace -f -qq -o " + quoted(log) + " -e trace=" + list + " " +
                            child_command(text) + " >/dev/null 2>&1"),
                  kAnsweredNull);
        std::map<std::string, int> counted;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            for (const auto& call : calls)
                if (line.find(" " + call + "(") != std::string::npos ||
                    line.starts_with(call + "("))
                    ++counted[call];
        }
        return counted;
    }

    // What the next start finds. Counts the old and the new text.
    void check_after_start(bool existing, const std::string& new_text, int answer) {
        velmora::util::finish_user_file_writes();
        EXPECT_EQ(names_in(velmora::util::user_write_records_dir()), std::vector<std::string>{})
            << "undo records left";
        if (!existing) {
            const auto names = names_in(folder_);
            if (names.empty()) {
                EXPECT_NE(answer, kAnsweredNull) << "answered null without writing";
                ++old_seen_;
                return;
            }
            EXPECT_EQ(names, std::vector<std::string>{file_.filename().string()});
            EXPECT_TRUE(test_support::read_file(file_) == new_text);
            EXPECT_NE(answer, kAnsweredError) << "answered an error, yet wrote";
            ++new_seen_;
            return;
        }
        EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"second-name.md", "笔记.md"}));
        struct stat st {};
        ASSERT_EQ(::stat(file_.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, inode_);
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (xattrs_) {
            char value[8] = {};
            EXPECT_EQ(::getxattr(file_.c_str(), "user.velmora-test", value, sizeof value), 4);
        }
        const std::string now = test_support::read_file(file_);
        EXPECT_TRUE(now == test_support::read_file(second_));
        if (now == old_text_) {
            EXPECT_NE(answer, kAnsweredNull) << "answered null, yet the old text is there";
            EXPECT_EQ(st.st_mtim.tv_sec, 1'577'880'000) << "the old text with a new time";
            ++old_seen_;
        } else {
            EXPECT_TRUE(now == new_text) << now.size() << " bytes, neither old nor new";
            EXPECT_NE(answer, kAnsweredError) << "answered an error, yet wrote";
            ++new_seen_;
        }
    }

    test_support::ScopedUmask umask_;
    test_support::TempDir dir_;
    test_support::EnvGuard env_;
    const fs::path folder_ = dir_.path() / "notes";
    const fs::path file_ = folder_ / "笔记.md";
    const fs::path second_ = folder_ / "second-name.md";
    const fs::path longer_ = dir_.path() / "longer.txt";
    const fs::path shorter_ = dir_.path() / "shorter.txt";
    const std::string old_text_ = std::string(9'000, 'o') + "旧的正文\n";
    bool xattrs_ = false;
    ino_t inode_ = 0;
    int old_seen_ = 0;
    int new_seen_ = 0;
};

struct Case {
    const char* what;
    bool existing;
    bool longer;
};
constexpr Case kCases[] = {
    {"over a file, longer", true, true},
    {"over a file, shorter", true, false},
    {"a new file", false, true},
};

TEST_F(UserFileFaults, AKillAtEachStepLeavesTheOldBytesOrTheNew) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const fs::path& text = c.longer ? longer_ : shorter_;
        const std::string new_text = test_support::read_file(text);
        set_up_file(c.existing);
        const auto counted = count_calls(kChangingCalls, text);
        EXPECT_GT(counted.count("fdatasync") + counted.count("fsync"), 0u);
        old_seen_ = new_seen_ = 0;
        for (const auto& [call, n] : counted) {
            for (int nth = 1; nth <= n; ++nth) {
                SCOPED_TRACE(fmt::format("killed at {} #{}", call, nth));
                set_up_file(c.existing);
                const int rc =
                    run(fmt::format("-e trace={0} -e inject={0}:signal=KILL:when={1}", call, nth),
                        text);
                EXPECT_EQ(rc, 128 + SIGKILL);
                check_after_start(c.existing, new_text, rc);
            }
        }
        EXPECT_GT(old_seen_, 0);
        EXPECT_GT(new_seen_, 0);
    }
}

TEST_F(UserFileFaults, AFailingDiskLeavesTheOldBytes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const fs::path& text = c.longer ? longer_ : shorter_;
        const std::string new_text = test_support::read_file(text);
        set_up_file(c.existing);
        const auto counted = count_calls(kWritingCalls, text);
        old_seen_ = new_seen_ = 0;
        for (const auto& [call, n] : counted) {
            for (int nth = 1; nth <= n; ++nth) {
                // One error, then a disk that works again: the write puts
                // the old bytes back at once. Every write failing from then
                // on: the next start does.
                for (const bool from_then_on : {false, true}) {
                    SCOPED_TRACE(
                        fmt::format("EIO at {} #{}{}", call, nth, from_then_on ? "+" : ""));
                    set_up_file(c.existing);
                    const int rc =
                        run(fmt::format("-e trace={0} -e inject={0}:error=EIO:when={1}{2}", call,
                                        nth, from_then_on ? "+" : ""),
                            text);
                    ASSERT_TRUE(rc == kAnsweredNull || rc == kAnsweredError) << rc;
                    if (!from_then_on && c.existing && rc == kAnsweredError) {
                        EXPECT_TRUE(test_support::read_file(file_) == old_text_)
                            << "not put back at once";
                    }
                    check_after_start(c.existing, new_text, rc);
                }
            }
        }
        EXPECT_GT(old_seen_, 0);
    }
}

}  // namespace
