// The running instance's hand-over watcher: events per line, the bare
// wake-up, the modification-time rule, emptying in place, and no line lost
// to launches that append while the watcher reads.
#include "lib/deliver_watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "startup_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::lib::DeliverMdWatcher;

// Plays both sides of a hand-over in one process: hand_over and append write the file as a launch
// would, tick reads it. Events land in sink_, requests to show the window in shown_.
class DeliverWatcherTest : public ::testing::Test {
  protected:
    fs::path file() const { return dir_.path() / "deliver-md.txt"; }

    // Writes raw bytes, for content that the normal hand-over would not produce, such as stray
    // blanks or invalid UTF-8. It takes no lock.
    void append(std::string_view bytes) {
        int fd = ::open(file().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // Uses the launch side's own functions, so options are filtered out as in a real launch.
    void hand_over(std::vector<std::string> args) {
        velmora::lib::deliver_md_to_running_instance(dir_.path(),
                                                     velmora::lib::md_launch_args(args));
    }

    // Making a watcher empties or creates the file and sets the time that later changes are
    // measured against, so most tests do it before writing. The watcher refers to the fixture's
    // members and must not outlive it.
    DeliverMdWatcher make_watcher() {
        return DeliverMdWatcher(dir_.path(), sink_,
                                [this](std::string_view reason) { shown_.emplace_back(reason); });
    }

    struct timespec mtime() const {
        struct stat st {};
        EXPECT_EQ(::stat(file().c_str(), &st), 0);
        return st.st_mtim;
    }
    void set_mtime(struct timespec time) {
        // The first entry is the access time, the second the modification time; the watcher tests
        // depend on the second.
        struct timespec times[2] = {time, time};
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    }
    // The file is still there, emptied rather than removed.
    void expect_emptied() const {
        // With an error code a missing file fails the expectations instead of throwing; file_size
        // then returns the largest value, not 0.
        std::error_code ec;
        EXPECT_TRUE(fs::is_regular_file(file(), ec));
        EXPECT_EQ(fs::file_size(file(), ec), 0u);
    }

    test_support::TempDir dir_;
    test_support::RecordingEvents sink_;
    std::vector<std::string> shown_;
    test_support::LogCapture log_;
};

TEST_F(DeliverWatcherTest, LinesOfOneCycleBecomeEventsInOrderThenOneShow) {
    DeliverMdWatcher watcher = make_watcher();
    // Three arguments give two lines: "-v" is dropped, and the upper-case extension is accepted.
    hand_over({"notes.md", "-v", "NOTES.TXT"});

    EXPECT_TRUE(watcher.tick());
    EXPECT_EQ(startup_test::opened_files(sink_),
              (std::vector<std::string>{"notes.md", "NOTES.TXT"}));
    EXPECT_EQ(shown_, std::vector<std::string>{"投递 md"});
    EXPECT_TRUE(log_.contains("[deliver] 收到 md: notes.md"));
    EXPECT_TRUE(log_.contains("[deliver] 收到 md: NOTES.TXT"));

    expect_emptied();

    EXPECT_FALSE(watcher.tick()) << "a handled file is not handled again";
    EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(DeliverWatcherTest, BareWakeUpOnlyShowsTheWindow) {
    DeliverMdWatcher watcher = make_watcher();
    // An option alone names no file, yet the launch still has to bring the window up, so the tick
    // counts as handled without an event.
    hand_over({"--start-minimized"});
    EXPECT_TRUE(watcher.tick());
    EXPECT_TRUE(sink_.all().empty());
    EXPECT_EQ(shown_, std::vector<std::string>{"投递 md"});
}

TEST_F(DeliverWatcherTest, LinesAreTrimmedAndRelativePathsStayRelative) {
    DeliverMdWatcher watcher = make_watcher();
    // Four lines, three events: the carriage return goes with the blanks, the line holding a tab
    // vanishes, the ideographic space U+3000 is trimmed too, and the last line counts without a
    // line break.
    append("  doc/a.md \r\n\t\n\u3000b.md\u3000\nlast.md");
    EXPECT_TRUE(watcher.tick());
    EXPECT_EQ(startup_test::opened_files(sink_),
              (std::vector<std::string>{"doc/a.md", "b.md", "last.md"}));
}

TEST_F(DeliverWatcherTest, ContentFromBeforeTheStartIsDropped) {
    append("old.md\n");
    // The old time stands for content left from an earlier run; making the watcher below drops it
    // before the first tick.
    set_mtime({1'000'000'000, 0});
    DeliverMdWatcher watcher = make_watcher();
    expect_emptied();
    EXPECT_FALSE(watcher.tick());
    EXPECT_TRUE(sink_.all().empty());
    EXPECT_TRUE(shown_.empty());

    hand_over({"new.md"});
    EXPECT_TRUE(watcher.tick());
    EXPECT_EQ(startup_test::opened_files(sink_), std::vector<std::string>{"new.md"});
}

TEST_F(DeliverWatcherTest, InvalidUtf8IsReadAsEmptyButStillShows) {
    DeliverMdWatcher watcher = make_watcher();
    // One invalid sequence spoils the whole read, so the valid "a.md" before it gives no event
    // either. The file is still consumed, as the second tick shows.
    append("a.md\n\xff\xfe\n");
    EXPECT_TRUE(watcher.tick());
    EXPECT_TRUE(sink_.all().empty());
    EXPECT_EQ(shown_.size(), 1u);
    EXPECT_FALSE(watcher.tick());
}

TEST_F(DeliverWatcherTest, WatcherStartCreatesTheFileEmpty) {
    DeliverMdWatcher watcher = make_watcher();
    expect_emptied();
    EXPECT_FALSE(watcher.tick());
}

TEST_F(DeliverWatcherTest, EmptyFileCountsOnlyWithALaterModificationTime) {
    DeliverMdWatcher watcher = make_watcher();
    // The time recorded when the watcher was made. Steps of 100 seconds keep the comparison clear
    // of coarse time stamps.
    const struct timespec start = mtime();
    set_mtime({start.tv_sec + 100, 0});  // e.g. a launch whose write failed
    EXPECT_TRUE(watcher.tick());
    EXPECT_TRUE(sink_.all().empty());
    EXPECT_EQ(shown_.size(), 1u);

    // Read anew, because the handled tick moved the time the watcher compares with.
    const struct timespec seen = mtime();  // after the watcher's own emptying
    set_mtime({seen.tv_sec - 100, 0});
    EXPECT_FALSE(watcher.tick()) << "a time set back is no change";
    // The same time is ignored here because the file is empty. With content it counts, as
    // AnAppendInTheTickOfTheWatchersOwnEmptyingCounts shows.
    set_mtime(seen);
    EXPECT_FALSE(watcher.tick()) << "nor is the same time";
    set_mtime({seen.tv_sec + 100, 0});
    EXPECT_TRUE(watcher.tick());
    EXPECT_EQ(shown_.size(), 2u);
    EXPECT_TRUE(sink_.all().empty());
}

TEST_F(DeliverWatcherTest, ContentWithATimeSetBackIsLeftAloneUntilALaterTime) {
    DeliverMdWatcher watcher = make_watcher();
    hand_over({"first.md"});
    ASSERT_TRUE(watcher.tick());
    const struct timespec seen = mtime();

    hand_over({"second.md"});
    // An earlier time hides even real content. The line is not lost: it stays in the file and is
    // delivered, ahead of "third.md", once the time moves past the recorded one.
    set_mtime({seen.tv_sec - 100, 0});
    EXPECT_FALSE(watcher.tick());
    EXPECT_EQ(startup_test::opened_files(sink_), std::vector<std::string>{"first.md"});
    EXPECT_EQ(shown_.size(), 1u);
    EXPECT_EQ(startup_test::read_file(file()), "second.md\n") << "left as it is";

    hand_over({"third.md"});  // a later time: the whole file is read
    set_mtime({seen.tv_sec + 100, 0});
    EXPECT_TRUE(watcher.tick());
    EXPECT_EQ(startup_test::opened_files(sink_),
              (std::vector<std::string>{"first.md", "second.md", "third.md"}));
    expect_emptied();
}

TEST_F(DeliverWatcherTest, AnAppendInTheTickOfTheWatchersOwnEmptyingCounts) {
    // Time stamps are coarse: a launch right after the watcher emptied the
    // file can leave the very time the watcher saw then.
    DeliverMdWatcher watcher = make_watcher();
    hand_over({"first.md"});
    ASSERT_TRUE(watcher.tick());
    const struct timespec seen = mtime();
    hand_over({"same-tick.md"});
    // Forces the equal time stamp that would otherwise depend on timing; the content alone must
    // then make the tick count.
    set_mtime(seen);
    EXPECT_TRUE(watcher.tick());
    EXPECT_EQ(startup_test::opened_files(sink_),
              (std::vector<std::string>{"first.md", "same-tick.md"}));
}

TEST_F(DeliverWatcherTest, AnUnreadableFileIsHandledOnceNotAtEveryTick) {
    // A folder in the file's place: it cannot be emptied or read.
    fs::create_directory(file());
    DeliverMdWatcher watcher = make_watcher();
    EXPECT_FALSE(watcher.tick());
    startup_test::write_file(file() / "x", "");
    // Moves the folder's time forward so that the next tick sees a change. The tick after it must
    // be false, which requires the new time to be remembered although reading failed.
    set_mtime({mtime().tv_sec + 100, 0});
    EXPECT_TRUE(watcher.tick());
    EXPECT_FALSE(watcher.tick());
    EXPECT_TRUE(sink_.all().empty());
    EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(DeliverWatcherTest, WaitsForALaunchThatIsStillWritingTheFileItOpened) {
    DeliverMdWatcher watcher = make_watcher();
    // A launch that opened the file and took its lock, with its line not yet written.
    int writer = ::open(file().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    ASSERT_GE(writer, 0);
    // A flock belongs to the open file description, so the watcher's own open of the file
    // conflicts with this one even within the same process.
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    // Half of the launch's output is already there. A watcher that ignored the lock would deliver
    // this line and return early.
    ASSERT_EQ(::write(writer, "early.md\n", 9), 9);

    std::atomic<bool> done{false};
    // The tick is expected to block on the lock, so it needs a thread of its own while the test
    // goes on writing.
    std::thread reader([&] {
        watcher.tick();
        done = true;
    });
    // The kernel lists a descriptor waiting for a lock held elsewhere with
    // "->" in /proc/locks; the watcher's wait shows there as such a line for
    // the file's inode.
    struct stat st {};
    ASSERT_EQ(::fstat(writer, &st), 0);
    // The colon before and the blank after pin the whole number: inode 23 must not match a line
    // for inode 123.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    auto watcher_waits = [&] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        }
        return false;
    };
    // Also stops when the tick has returned, so a watcher that does not wait fails the next check
    // at once instead of running into the timeout.
    EXPECT_TRUE(test_support::wait_until([&] { return watcher_waits() || done; }));
    EXPECT_FALSE(done) << "the watcher must not read while a launch writes";
    ASSERT_EQ(::write(writer, "late.md\n", 8), 8);
    ::close(writer);
    reader.join();

    EXPECT_EQ(startup_test::opened_files(sink_), (std::vector<std::string>{"early.md", "late.md"}));
}

TEST_F(DeliverWatcherTest, ConcurrentLaunchesLoseNoLine) {
    constexpr int kLaunchers = 6;
    constexpr int kLaunchesEach = 60;
    DeliverMdWatcher watcher = make_watcher();

    // A starting gate: the children block reading the pipe, and the parent lets them go by closing
    // its write end, which they see as end of file.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kLaunchers; ++c) {
        // All forks happen before the poller thread exists. A fork copies just the calling thread,
        // so a lock held by another one would stay locked in the child.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child gives up its own copy of the write end first, or the end of file would never
        // arrive. It leaves through _exit, which skips the fixture's destructors and the rest of
        // the test run.
        if (pid == 0) {
            ::close(go[1]);
            char byte;
            (void)!::read(go[0], &byte, 1);  // start together
            for (int i = 0; i < kLaunchesEach; ++i) {
                std::vector<std::string> args = {fmt::format("c{}-{}-a.md", c, i), "-v",
                                                 fmt::format("c{}-{}-b.md", c, i)};
                velmora::lib::deliver_md_to_running_instance(dir_.path(),
                                                             velmora::lib::md_launch_args(args));
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(go[0]);

    std::atomic<bool> launches_done{false};
    std::thread poller([&] {
        while (!launches_done) watcher.tick();
    });
    ::close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    launches_done = true;
    poller.join();
    // Collects lines that were appended after the poller's last tick but before the final child
    // ended.
    watcher.tick();

    std::vector<std::string> opened = startup_test::opened_files(sink_);
    // A multiset keeps duplicates, so a count of 1 rules out both a lost and a repeated line. The
    // expected total is 2 * 6 * 60 = 720.
    std::multiset<std::string> got(opened.begin(), opened.end());
    EXPECT_EQ(opened.size(), static_cast<std::size_t>(2 * kLaunchers * kLaunchesEach));
    for (int c = 0; c < kLaunchers; ++c)
        for (int i = 0; i < kLaunchesEach; ++i)
            for (const char* side : {"a", "b"})
                EXPECT_EQ(got.count(fmt::format("c{}-{}-{}.md", c, i, side)), 1u);

    // The two lines of one launch arrive together and in order.
    for (std::size_t k = 0; k + 1 < opened.size(); ++k) {
        if (opened[k].ends_with("-a.md")) {
            // Cuts the 5 characters of "-a.md": "c0-3-a.md" becomes "c0-3" and then "c0-3-b.md",
            // which must come next even with other launches writing.
            std::string b = opened[k].substr(0, opened[k].size() - 5) + "-b.md";
            EXPECT_EQ(opened[k + 1], b);
        }
    }
}

TEST_F(DeliverWatcherTest, LoopPollsUntilStopped) {
    // The watcher empties the file when it is made, before its task runs: a
    // hand-over after that point is served however late the task starts.
    hand_over({"before.md"});
    // Made by hand as a named object because it is moved into the polling call below. From that
    // move on it must not be used here.
    velmora::lib::DeliverMdWatcher watcher(dir_.path(), sink_,
                                           [this](std::string_view r) { shown_.emplace_back(r); });
    hand_over({"loop.md"});
    std::jthread task([&watcher](std::stop_token stop) {
        velmora::lib::watch_deliver_md(std::move(watcher), 5ms, stop);
    });
    ASSERT_TRUE(test_support::wait_until([&] {
        return !startup_test::opened_files(sink_).empty();
    })) << "no open-md-file event";
    task.request_stop();
    // Joined before shown_ is read, since the task's thread appends to that plain vector.
    task.join();
    EXPECT_EQ(startup_test::opened_files(sink_), std::vector<std::string>{"loop.md"});
    EXPECT_FALSE(shown_.empty());
}

}  // namespace
