// The quick task search (its limits, what it finds and what a hit holds) and
// the overview counts against the local clock, plus the answer of every read
// command when the connection lock is poisoned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reads_fixture.h"

namespace {

using reads_test::Row;
using reads_test::TaskReadsTest;
using Ids = std::vector<std::int64_t>;

TEST_F(TaskReadsTest, SearchLimitsTheHitsAndAnswersBlankQueriesWithoutTheDatabase) {
    for (int i = 0; i < 60; ++i) task({.title = "item " + std::to_string(i)});
    struct Case {
        nlohmann::json payload;
        std::size_t hits;
    };
    const Case cases[] = {
        {{{"query", "item"}}, 20},
        {{{"query", "item"}, {"limit", nullptr}}, 20},
        {{{"query", "item"}, {"limit", 0}}, 0},
        {{{"query", "item"}, {"limit", 7}}, 7},
        {{{"query", "item"}, {"limit", 1000}}, 50},
        {{{"query", "%"}, {"limit", 1000}}, 50},
        {{{"query", "item 5"}}, 11},  // "item 5" and "item 50" to "item 59"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        EXPECT_EQ(ok("search_tasks", c.payload).size(), c.hits);
    }
    EXPECT_EQ(error("search_tasks", {{"query", "item"}, {"limit", -1}}),
              "invalid args `limit` for command `search_tasks`: invalid value: integer `-1`, "
              "expected usize");

    // A blank query is answered before the lock is taken.
    poison_db();
    EXPECT_EQ(ok("search_tasks", {{"query", " \u3000\t"}}), nlohmann::ordered_json::array());
}

TEST_F(TaskReadsTest, SearchFindsDescriptionsDeletedTasksAndSubtasksInListOrder) {
    auto parent = task({.title = "plan trip", .status = 1});
    auto by_text = task(
        {.title = "call", .description = "about the TRIP\nand more", .due_date = "2024-05-01"});
    auto deleted = task({.title = "old trip", .priority = 0, .is_deleted = 1});
    auto sub = task({.title = "book trip hotel", .parent_task_id = parent});
    task({.title = "unrelated", .description = "nothing"});

    auto hits = ok("search_tasks", {{"query", "  trip "}});
    EXPECT_EQ(ids(hits), (Ids{deleted, by_text, sub, parent}));
    EXPECT_EQ(hits[1].dump(), nlohmann::ordered_json({{"id", by_text},
                                                      {"title", "call"},
                                                      {"snippet", "about the TRIP\nand more"},
                                                      {"status", 0},
                                                      {"priority", 1},
                                                      {"dueDate", "2024-05-01"}})
                                  .dump());
    EXPECT_EQ(hits[0]["snippet"], "");
    EXPECT_TRUE(hits[0]["dueDate"].is_null());
}

// Counts against the clock of SQLite's local "now". The rows are written
// relative to today; should the day turn between writing and counting, the
// round is repeated on the new day.
TEST_F(TaskReadsTest, StatsCountOpenDoneUrgentOverdueAndDueTodayTasks) {
    nlohmann::ordered_json stats;
    for (int round = 0; round < 5; ++round) {
        exec("DELETE FROM tasks");
        auto today = value<std::string>("SELECT date('now', 'localtime')");
        auto yesterday = value<std::string>("SELECT date('now', 'localtime', '-1 day')");
        auto tomorrow = value<std::string>("SELECT date('now', 'localtime', '+1 day')");
        auto now = value<std::string>("SELECT datetime('now', 'localtime')");
        task({.due_date = today});                                      // due today only
        task({.due_date = today + " 00:00"});                           // both: the time has passed
        task({.due_date = yesterday});                                  // overdue only
        task({.due_date = tomorrow});                                   // open only
        task({.due_date = "next week"});                                // unreadable: open only
        task({.status = 1, .due_date = yesterday});                     // done only
        task({.status = 2, .due_date = yesterday});                     // nowhere
        task({.priority = 0, .due_date = yesterday, .is_deleted = 1});  // nowhere
        auto parent = task({.status = 1});
        task({.priority = 0, .parent_task_id = parent});  // open and urgent
        stats = ok("get_task_stats", nlohmann::json::array());
        bool same_day = value<std::string>("SELECT date('now', 'localtime')") == today;
        // At the very first second of a day nothing due that day has passed yet.
        if (same_day && now.substr(11) != "00:00:00") break;
    }
    EXPECT_EQ(stats.dump(), nlohmann::ordered_json({{"totalTodo", 6},
                                                    {"totalDone", 2},
                                                    {"urgentTodo", 1},
                                                    {"overdue", 2},
                                                    {"dueToday", 2}})
                                .dump());
}

TEST_F(TaskReadsTest, PoisonedLockIsTheAnswerOfEveryRead) {
    auto id = task({});
    poison_db();
    const std::pair<const char*, nlohmann::json> calls[] = {
        {"get_task", {{"id", id}}},
        {"list_tasks", nlohmann::json::object()},
        {"list_subtasks", {{"parentId", id}}},
        {"search_tasks", {{"query", "task"}}},
        {"get_task_stats", "any"},
    };
    for (const auto& [command, payload] : calls)
        EXPECT_EQ(error(command, payload), "poisoned lock: another task failed inside") << command;
}

}  // namespace
