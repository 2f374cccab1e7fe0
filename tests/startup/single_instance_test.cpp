// The instance lock probe, the launch's decision between starting and
// handing over, the launch-argument rule and a second launch's append to
// the hand-over file.
#include "lib/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "startup_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using startup_test::read_file;
using velmora::lib::try_instance_lock;

TEST(InstanceLock, SecondOpenFileDescriptionIsRefusedUntilTheFirstCloses) {
    test_support::TempDir dir;
    fs::path lock = dir.path() / "default.lock";
    startup_test::write_file(lock, "left over");

    int first = try_instance_lock(lock);
    ASSERT_GE(first, 0);
    EXPECT_EQ(fs::file_size(lock), 0u) << "every open truncates the lock file";

    // flock belongs to the open file, so even this process's second open is refused.
    EXPECT_EQ(try_instance_lock(lock), -1);

    ::close(first);
    int again = try_instance_lock(lock);
    EXPECT_GE(again, 0);
    ::close(again);
}

TEST(InstanceLock, HeldByAnotherProcessCountsAsHeldUntilItEnds) {
    test_support::TempDir dir;
    fs::path lock = dir.path() / "default.lock";
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = try_instance_lock(lock);
        char c = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);  // hold the lock until told
        ::_exit(0);
    }
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ASSERT_EQ(got, 'y');

    EXPECT_EQ(try_instance_lock(lock), -1);

    (void)!::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    int fd = try_instance_lock(lock);
    EXPECT_GE(fd, 0) << "the lock goes with the process that held it";
    ::close(fd);
    for (int p : {ready[0], ready[1], release[0], release[1]}) ::close(p);
}

TEST(InstanceLock, UnopenableFileCountsAsHeld) {
    test_support::TempDir dir;
    EXPECT_EQ(try_instance_lock(dir.path() / "missing-folder" / "default.lock"), -1);
}

// A process that holds the instance lock until it is told to end: at once,
// after a pause (a killed process whose teardown takes a moment), or when
// the test drops it. It may also be killed outright.
class LockHolder {
  public:
    explicit LockHolder(const fs::path& lock) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(command_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(command_[1]);
            int fd = try_instance_lock(lock);
            char c = fd >= 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            char order = 0;
            if (::read(command_[0], &order, 1) == 1 && order == 'p') ::usleep(300'000);
            ::_exit(0);
        }
        ::close(command_[0]);
        char got = 0;
        holding_ = ::read(ready[0], &got, 1) == 1 && got == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~LockHolder() {
        ::close(command_[1]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool holding() const { return holding_; }
    void end_after_a_pause() { (void)!::write(command_[1], "p", 1); }
    void kill() { ::kill(pid_, SIGKILL); }

  private:
    pid_t pid_ = -1;
    int command_[2] = {-1, -1};
    bool holding_ = false;
};

using velmora::lib::LaunchRole;
using velmora::lib::probe_instance;
// Long enough that a probe that waited for it would not end within the test.
constexpr std::chrono::minutes kNoEnd{10};

TEST(LaunchProbe, AFreeLockStartsWithoutAskingAndIsLeftFree) {
    test_support::TempDir dir;
    fs::path lock = dir.path() / "default.lock";
    int asked = 0;
    EXPECT_EQ(probe_instance(lock, [&] { return ++asked, true; }), LaunchRole::Start);
    EXPECT_EQ(asked, 0);
    int fd = try_instance_lock(lock);
    EXPECT_GE(fd, 0) << "the set-up step takes the lock again";
    ::close(fd);
}

TEST(LaunchProbe, AnInstanceThatAnswersGetsTheHandOverAtOnce) {
    test_support::TempDir dir;
    fs::path lock = dir.path() / "default.lock";
    LockHolder holder(lock);
    ASSERT_TRUE(holder.holding());
    int asked = 0;
    EXPECT_EQ(probe_instance(
                  lock, [&] { return ++asked, true; }, kNoEnd),
              LaunchRole::HandOver);
    EXPECT_EQ(asked, 1);
}

TEST(LaunchProbe, AHolderThatDiesWhileTheLaunchStartsLeavesTheLaunchToStart) {
    // The instance goes away just as the launch asks it (killed, or ending
    // with a pause while the kernel tears it down): it never answers, and
    // the launch starts once the lock is free instead of handing over.
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "ending after a pause");
        test_support::TempDir dir;
        fs::path lock = dir.path() / "default.lock";
        LockHolder holder(lock);
        ASSERT_TRUE(holder.holding());
        auto dying = [&] {
            if (killed) {
                holder.kill();
            } else {
                holder.end_after_a_pause();
            }
            return false;
        };
        EXPECT_EQ(probe_instance(lock, dying, kNoEnd), LaunchRole::Start);
        int fd = try_instance_lock(lock);
        EXPECT_GE(fd, 0);
        ::close(fd);
    }
}

TEST(LaunchProbe, ALiveHolderThatNeverAnswersGetsTheHandOverAfterTheWait) {
    test_support::TempDir dir;
    fs::path lock = dir.path() / "default.lock";
    LockHolder holder(lock);
    ASSERT_TRUE(holder.holding());
    EXPECT_EQ(probe_instance(
                  lock, [] { return false; }, std::chrono::milliseconds(100)),
              LaunchRole::HandOver);
    EXPECT_EQ(try_instance_lock(lock), -1) << "the holder still has it";
}

TEST(LaunchProbe, ALockFileThatCannotBeOpenedHandsOverWithoutWaiting) {
    test_support::TempDir dir;
    int asked = 0;
    EXPECT_EQ(
        probe_instance(
            dir.path() / "missing-folder" / "default.lock", [&] { return ++asked, false; }, kNoEnd),
        LaunchRole::HandOver);
    EXPECT_EQ(asked, 0);
}

TEST(LaunchArgs, QualifyingArgumentsInOrderAndUnchanged) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"notes.md", "-v", "NOTES.TXT"}, {"notes.md", "NOTES.TXT"}},
        {{"-x.md"}, {}},
        {{"a.MarkDown"}, {"a.MarkDown"}},
        {{"a.md.bak"}, {}},
        {{"--start-minimized"}, {}},
        {{"doc/a.md", "b.markdown", "c.txt"}, {"doc/a.md", "b.markdown", "c.txt"}},
        {{"md", ".md"}, {".md"}},
        // Full Unicode lower-casing: KELVIN SIGN lower-cases to "k".
        {{"A.MAR\u212ADOWN"}, {"A.MAR\u212ADOWN"}},
        {{"\xff\xfe.md"}, {"\xff\xfe.md"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(velmora::lib::md_launch_args(c.args), c.expected) << c.args.front();
        auto first = velmora::lib::next_md_launch_arg(c.args);
        if (c.expected.empty()) {
            EXPECT_FALSE(first.has_value()) << c.args.front();
        } else {
            EXPECT_EQ(first, c.expected.front());
        }
    }
}

TEST(HandOver, AppendsOneLinePerFileOrABareWakeUp) {
    test_support::TempDir dir;
    fs::path file = dir.path() / "deliver-md.txt";

    velmora::lib::deliver_md_to_running_instance(
        dir.path(),
        velmora::lib::md_launch_args(std::vector<std::string>{"notes.md", "-v", "NOTES.TXT"}));
    EXPECT_EQ(read_file(file), "notes.md\nNOTES.TXT\n");

    velmora::lib::deliver_md_to_running_instance(dir.path(), std::vector<std::string>{});
    EXPECT_EQ(read_file(file), "notes.md\nNOTES.TXT\n\n") << "later launches only append";

    // The paths of a hand-over are the owner's alone, whatever the umask.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HandOver, MissingFolderIsIgnoredSilently) {
    test_support::TempDir dir;
    fs::path home = dir.path() / "missing";
    velmora::lib::deliver_md_to_running_instance(home, std::vector<std::string>{"a.md"});
    EXPECT_FALSE(fs::exists(home));
}

TEST(SingleInstanceCallback, OnlyShowsTheMainWindow) {
    std::vector<std::string> reasons;
    velmora::lib::single_instance_callback(
        [&](std::string_view reason) { reasons.emplace_back(reason); },
        std::vector<std::string>{"velmora", "a.md"}, "/tmp");
    EXPECT_EQ(reasons, std::vector<std::string>{"双开唤回"});
}

}  // namespace
