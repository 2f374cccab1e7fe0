// The database change watcher on a real database file: writes by other
// connections (in this process and from the sqlite3 program) give one event
// per cycle, writes through the shared connection none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "database/mod.h"
#include "db_helpers.h"
#include "lib/data_version_watcher.h"
#include "startup_support.h"
#include "state/app_state.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using velmora::lib::DataVersionWatcher;

// Gives each test a fresh database in its own directory and an AppState holding it. The state is
// not registered here, so a test can build the watcher before or after register_state(). Members
// are destroyed in reverse order, so dir_ goes last, after app_ and states_ have let go of the
// database.
class DataVersionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = velmora::database::DbHandle::open(path());
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        app_ = std::make_shared<velmora::state::AppState>();
        app_->db = std::move(*opened);
    }

    std::string path() const { return dir_.file("app.db"); }
    void register_state() { states_.manage(app_); }

    // Checks each event while counting it: a wrong name or a non-null payload fails the test even
    // when the count is right.
    std::size_t changes() const {
        std::size_t n = 0;
        for (const auto& e : sink_.all()) {
            EXPECT_EQ(e.name, "db:external-changed");
            EXPECT_TRUE(e.payload.is_null());
            ++n;
        }
        return n;
    }

    // A write of someone else: a connection of its own on the same file.
    void write_elsewhere(const std::string& key, int commits = 1) {
        auto other = vl_core::sql::Connection::open(path(), vl_core::sql::kOpenReadWriteCreate);
        ASSERT_TRUE(other.has_value());
        // Outside a transaction each execute is a commit of its own, so commits = 5 writes the key
        // five times, with the values "0" to "4".
        for (int i = 0; i < commits; ++i) {
            auto r =
                other->execute("INSERT OR REPLACE INTO app_config (key, value) VALUES (?1, ?2)",
                               key, std::to_string(i));
            ASSERT_TRUE(r.has_value()) << r.error().message;
        }
    }

    void write_here(const std::string& key) {
        auto guard = velmora::database::lock_conn(*app_->db);
        ASSERT_TRUE(guard.has_value());
        auto r = (*guard)->execute(
            "INSERT OR REPLACE INTO app_config (key, value) VALUES (?1, 'v')", key);
        ASSERT_TRUE(r.has_value());
    }

    test_support::TempDir dir_;
    std::shared_ptr<velmora::state::AppState> app_;
    velmora::state::StateRegistry states_;
    test_support::RecordingEvents sink_;
};

TEST_F(DataVersionTest, OtherConnectionsWriteGivesExactlyOneEvent) {
    register_state();
    DataVersionWatcher watcher(states_, sink_);
    EXPECT_NE(watcher.last_seen(), 0);
    EXPECT_FALSE(watcher.tick());

    write_elsewhere("theme");
    EXPECT_TRUE(watcher.tick());
    // The tick before stored the new value, so without a further write there is nothing to report.
    EXPECT_FALSE(watcher.tick());
    EXPECT_EQ(changes(), 1u);
}

TEST_F(DataVersionTest, SharedConnectionsOwnWritesNeverCount) {
    register_state();
    DataVersionWatcher watcher(states_, sink_);
    write_here("a");
    EXPECT_FALSE(watcher.tick());
    write_here("b");
    write_here("c");
    EXPECT_FALSE(watcher.tick());
    EXPECT_EQ(changes(), 0u);
}

TEST_F(DataVersionTest, SeveralCommitsBetweenCyclesGiveOneEvent) {
    register_state();
    DataVersionWatcher watcher(states_, sink_);
    write_elsewhere("k", 5);
    write_elsewhere("j", 3);
    // Eight commits lie between the two readings, five for "k" and three for "j". A tick only
    // tells whether the value moved since the last one, so they make one event.
    EXPECT_TRUE(watcher.tick());
    EXPECT_FALSE(watcher.tick());
    EXPECT_EQ(changes(), 1u);
}

TEST_F(DataVersionTest, WriteBySqliteProgramInAnotherProcess) {
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3";
    register_state();
    DataVersionWatcher watcher(states_, sink_);
    // The path is a mkdtemp name: no characters the shell would interpret.
    std::string command = "sqlite3 '" + path() +
                          "' \"INSERT OR REPLACE INTO app_config (key, value) VALUES "
                          "('theme', 'dark')\"";
    // std::system returns after the program has ended, so the commit is done before the tick;
    // status 0 shows that the write succeeded.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(watcher.tick());
    EXPECT_FALSE(watcher.tick());
    EXPECT_EQ(changes(), 1u);
}

TEST_F(DataVersionTest, StateRegisteredAfterTheStartGivesOneEvent) {
    DataVersionWatcher watcher(states_, sink_);
    EXPECT_EQ(watcher.last_seen(), 0);
    EXPECT_FALSE(watcher.tick()) << "no AppState: the cycle is skipped";
    // last_seen() is still 0 and a real reading is not, so the next tick reports a change although
    // nobody wrote to the file.
    register_state();
    EXPECT_TRUE(watcher.tick());
    EXPECT_FALSE(watcher.tick());
    EXPECT_EQ(changes(), 1u);
}

TEST_F(DataVersionTest, LockFailureSkipsTheCycleSilently) {
    register_state();
    DataVersionWatcher watcher(states_, sink_);
    test_support::poison_lock(*app_->db);
    EXPECT_FALSE(velmora::lib::read_data_version(*app_->db).has_value());
    // A real change is made, so that the false from tick() comes from the failed lock and not from
    // an unchanged file.
    write_elsewhere("theme");
    EXPECT_FALSE(watcher.tick());
    EXPECT_EQ(changes(), 0u);
}

TEST_F(DataVersionTest, LoopEmitsUntilStopped) {
    register_state();
    // The first reading is taken here, before the task's thread runs: a
    // write right after it is reported however late that thread starts.
    DataVersionWatcher watcher(states_, sink_);
    // The lambda holds its own copy of the watcher with the first reading in it, so the thread
    // does not use the test's object.
    std::jthread task(
        [watcher](std::stop_token stop) { velmora::lib::watch_data_version(watcher, 5ms, stop); });
    write_elsewhere("theme");
    EXPECT_TRUE(test_support::wait_until([&] { return !sink_.all().empty(); }))
        << "no event for the write";
    task.request_stop();
    task.join();
    // Counted after the join, when no cycle can add an event any more; one write stays one event
    // however many 5 ms cycles ran.
    EXPECT_EQ(changes(), 1u);
}

}  // namespace
