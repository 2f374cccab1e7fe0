// The trash's automatic purge: its setting through the two commands, one
// pass against a clock of the test's own, and the task's waits and its
// resilience to failing passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/app_config.h"
#include "services/trash.h"
#include "trash_fixture.h"

namespace fs = std::filesystem;
namespace trash = velmora::services::trash;
using namespace std::chrono_literals;

namespace {

// Drives the purge with a time the test controls. now_ is a text stamp that clock() hands to the
// code under test, and shifted() derives deletion times from it or moves it forward, so a period
// of weeks passes at once. Settings are planted and read back as raw text, while passes run
// against the invoker's state. The last tests run the whole task, with waits that are recorded or
// stopped in place of real ones.
class AutoPurge : public trash_test::CommandTest {
  protected:
    // `now` moved by an SQLite modifier such as "-31 days".
    std::string shifted(const std::string& modifier) {
        // Counts from the current now_, so moves add up once now_ itself is changed. With the
        // starting value, "-31 days" gives 2024-05-01 12:00:00, in the same format.
        return value<std::string>("SELECT datetime(?1, ?2)", now_, modifier);
    }

    // The first function reads now_ at the time of the call, so later changes to it are seen. The
    // second ends a wait at once, and its true means carry on.
    trash::Clock clock() {
        return {[this] { return now_; },
                [](std::chrono::seconds, std::stop_token) { return true; }};
    }

    void set(const std::string& key, const std::string& text) {
        ASSERT_TRUE(velmora::database::app_config::set_value(*state_->db, key, text));
    }
    std::optional<std::string> stored(const std::string& key) {
        // A failed read comes back as none, just like a key that is not stored.
        return velmora::database::app_config::get_value(*state_->db, key).value_or(std::nullopt);
    }

    std::int64_t pass() {
        auto deleted = trash::run_auto_purge(invoker_.states(), clock());
        EXPECT_TRUE(deleted) << deleted.error().display();
        // A failed pass gives -1, which no expected count equals, so the caller's own check fails
        // too.
        return deleted.value_or(-1);
    }

    std::string now_ = "2024-06-01 12:00:00";
};

TEST_F(AutoPurge, FirstReadStartsTheCountAndLaterReadsKeepIt) {
    auto first = ok("get_trash_auto_purge");
    EXPECT_EQ(first["days"], 30);
    ASSERT_TRUE(stored(trash::kSinceKey));
    EXPECT_EQ(first["since"], *stored(trash::kSinceKey));
    EXPECT_EQ(first.dump().find("\"days\""), 1u);  // days first, then since
    // The first read stored its start time; a second read that began anew would keep pushing the
    // purge back.
    EXPECT_EQ(ok("get_trash_auto_purge")["since"], first["since"]);
    EXPECT_FALSE(stored(trash::kDaysKey));  // reading writes no days

    // A blank since counts as none; an odd days value as 30.
    set(trash::kSinceKey, "  ");
    set(trash::kDaysKey, "15");
    // Called directly rather than as a command, so that the stored time can be compared with now_
    // exactly.
    auto read = trash::get_auto_purge(*state_->db, clock());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->days, 30u);
    EXPECT_EQ(read->since, now_);
    EXPECT_EQ(stored(trash::kSinceKey), now_);
    set(trash::kDaysKey, " 7 ");
    EXPECT_EQ(ok("get_trash_auto_purge")["days"], 7);
}

TEST_F(AutoPurge, SettingAcceptsOnlyTheFixedChoices) {
    // 15 is a valid number and fails on the list of choices; -7 and 7.5 already fail while the
    // argument is decoded. The refusal of 15 leaves both keys unwritten.
    EXPECT_EQ(error("set_trash_auto_purge", {{"days", 15}}),
              "参数无效: 自动清理天数只能是 [0, 7, 30, 90] 之一");
    EXPECT_FALSE(stored(trash::kDaysKey));
    EXPECT_FALSE(stored(trash::kSinceKey));
    EXPECT_EQ(error("set_trash_auto_purge", {{"days", -7}}),
              "invalid args `days` for command `set_trash_auto_purge`: invalid value: integer "
              "`-7`, expected u32");
    EXPECT_EQ(error("set_trash_auto_purge", {{"days", 7.5}}),
              "invalid args `days` for command `set_trash_auto_purge`: invalid type: floating "
              "point `7.5`, expected u32");

    set(trash::kSinceKey, "2020-01-01 00:00:00");
    auto answer = ok("set_trash_auto_purge", {{"days", 7}});
    EXPECT_EQ(answer["days"], 7);
    EXPECT_EQ(stored(trash::kDaysKey), "7");
    EXPECT_EQ(stored(trash::kSinceKey), answer["since"].get<std::string>());
    // Setting the days also replaces an existing start time.
    EXPECT_NE(answer["since"], "2020-01-01 00:00:00");

    // The same value again restarts the count.
    auto again = trash::set_auto_purge(*state_->db, 7, clock());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->since, now_);
    EXPECT_EQ(stored(trash::kSinceKey), now_);
}

TEST_F(AutoPurge, NotesAreDueFromTheLaterOfTheirDeletionAndTheSetting) {
    set(trash::kDaysKey, "30");
    set(trash::kSinceKey, shifted("-400 days"));
    // Deleted 31 days ago and the setting 400 days old: the later of the two is 31 days back, past
    // the limit of 30. The next note, at 29 days, stays.
    auto due = trashed("31 days", shifted("-31 days"));
    auto young = trashed("29 days", shifted("-29 days"));
    auto undated = trashed("no deletion time", shifted("-1 days"));
    exec("UPDATE notes SET deleted_at = NULL WHERE id = ?1", undated);  // counts from since
    auto hidden = trashed("hidden", shifted("-60 days"));
    // Hidden and encrypted notes are purged like the others.
    exec("UPDATE notes SET is_hidden = 1, is_encrypted = 1 WHERE id = ?1", hidden);
    auto live = note("live");
    // Gives the note an image folder, to check that its files go along with the row.
    write_file(data_dir() / "vl_assets/images" / std::to_string(due) / "a.png");

    test_support::LogCapture log;
    // The three are due, undated and hidden.
    EXPECT_EQ(pass(), 3);
    EXPECT_FALSE(row_exists(due));
    EXPECT_FALSE(row_exists(undated));
    EXPECT_FALSE(row_exists(hidden));
    EXPECT_TRUE(row_exists(young));
    EXPECT_TRUE(row_exists(live));
    EXPECT_FALSE(fs::exists(data_dir() / "vl_assets/images" / std::to_string(due)));
    EXPECT_TRUE(log.contains("回收站自动清理：删除满 30 天的 3 篇笔记已永久删除"));

    log.clear();
    // A pass that deletes nothing reports 0 and writes no log entry.
    EXPECT_EQ(pass(), 0);
    EXPECT_FALSE(log.contains("回收站自动清理"));
}

TEST_F(AutoPurge, SwitchingThePurgeOnGivesOldNotesTheFullPeriod) {
    auto old = trashed("old", shifted("-40 days"));
    set(trash::kDaysKey, "0");
    EXPECT_EQ(pass(), 0);  // off: nothing, however old
    // Stores now_ as the start. The note is 40 days old, but the later time counts, so its 30 days
    // begin here.
    ASSERT_TRUE(trash::set_auto_purge(*state_->db, 30, clock()));
    EXPECT_EQ(pass(), 0);

    now_ = shifted("+29 days");
    EXPECT_EQ(pass(), 0);
    EXPECT_TRUE(row_exists(old));
    // Moves from 2024-06-30 to 2024-07-01, exactly 30 days after the setting: reaching the limit
    // is enough.
    now_ = shifted("+1 days");
    EXPECT_EQ(pass(), 1);
    EXPECT_FALSE(row_exists(old));
}

TEST_F(AutoPurge, APassWithoutStateDeletesNothing) {
    velmora::state::StateRegistry empty;
    // An empty registry is answered with a success of 0, not with an error.
    auto deleted = trash::run_auto_purge(empty, clock());
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 0);
}

// The task's waits and passes as they happen, against a clock that records
// them and stops the task at the third long wait.
TEST_F(AutoPurge, TaskWaitsAMinuteThenSixHoursAfterEachPassAndSurvivesFailures) {
    std::vector<std::string> events;
    int now_calls = 0;
    trash::Clock recording{[&]() -> std::string {
                               // A pass may ask for the time more than once, so repeated calls in
                               // a row are recorded as one event.
                               if (events.empty() || events.back() != "pass")
                                   events.push_back("pass");
                               // The first pass breaks down inside.
                               if (++now_calls == 1) throw std::runtime_error("clock broke");
                               return now_;
                           },
                           [&](std::chrono::seconds d, std::stop_token) {
                               events.push_back("wait " + std::to_string(d.count()));
                               // The third event is the first long wait, so the lock is poisoned
                               // after the pass that threw and before the second one.
                               if (events.size() == 3) poison_db();  // the later passes fail
                               // False ends the task. At the third 21600-second wait the count is
                               // 3, which gives three passes in all.
                               return std::count(events.begin(), events.end(), "wait 21600") < 3;
                           }};
    test_support::LogCapture log;
    trash::auto_purge_task(invoker_.states(), recording);
    EXPECT_EQ(events, (std::vector<std::string>{"wait 60", "pass", "wait 21600", "pass",
                                                "wait 21600", "pass", "wait 21600"}));
    EXPECT_TRUE(log.contains("回收站自动清理任务异常: clock broke"));
    EXPECT_TRUE(
        log.contains("回收站自动清理失败: " + velmora::AppError::poisoned_lock().display()));
    // Passes two and three fail with an error that is returned; the first threw and is logged
    // under a different text.
    EXPECT_EQ(log.count("回收站自动清理失败"), 2u);
}

TEST_F(AutoPurge, TaskEndsOnAStopRequestDuringTheFirstWait) {
    std::stop_source stop;
    // Requested before the task starts, so the system clock's wait must notice it at once and not
    // sit out the minute. The empty log shows that nothing was reported.
    stop.request_stop();
    test_support::LogCapture log;
    trash::auto_purge_task(invoker_.states(), trash::Clock::system(), stop.get_token());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
