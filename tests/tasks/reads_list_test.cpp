// The task list and the sub-task list: the order, each filter of the query
// record alone and together, the category tree (a loop in it included), the
// day view with and without overdue tasks, and the counts and links of the
// listed tasks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reads_fixture.h"

namespace {

using reads_test::Row;
using reads_test::TaskReadsTest;
using Ids = std::vector<std::int64_t>;

// Later keys only break ties in earlier ones: status, then priority, then due text with undated
// tasks last, then the most recent change. So `low`, with priority 2, still precedes `done`, whose
// priority is 0 but whose status is 1. The times and ids are chosen so that insertion order alone
// would not give the expected list.
TEST_F(TaskReadsTest, ListsTopLevelLiveTasksByStatusPriorityDueAndRecentChange) {
    auto done = task({.priority = 0, .status = 1});
    auto abandoned = task({.priority = 0, .status = 2});
    auto low = task({.priority = 2});
    auto no_due_older = task({.priority = 0, .updated_at = "2024-03-01 10:00:00"});
    auto due_later = task({.priority = 0, .due_date = "2024-05-02"});
    auto no_due_newer = task({.priority = 0, .updated_at = "2024-03-02 10:00:00"});
    auto due_earlier = task({.priority = 0, .due_date = "2024-05-01 09:00"});
    auto normal = task({});
    // Both unnamed rows have priority 0 and status 0, so they would land near the front of the
    // list if the top-level or the deleted filter were dropped.
    task({.priority = 0, .parent_task_id = due_earlier});
    task({.priority = 0, .is_deleted = 1});

    const Ids expected = {due_earlier, due_later, no_due_newer, no_due_older,
                          normal,      low,       done,         abandoned};
    // A missing argument, null, an empty object and a positional array of seven nulls must all
    // read as "no filter". The array needs one entry for each field of the query record; a shorter
    // one is refused, as the bad-query test shows.
    EXPECT_EQ(ids(ok("list_tasks")), expected);
    EXPECT_EQ(listed(nullptr), expected);
    EXPECT_EQ(listed(nlohmann::json::object()), expected);
    EXPECT_EQ(listed(nlohmann::json::array(
                  {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})),
              expected);
}

// The filters narrow one shared set of rows, and the expected ids keep the list order. `in_text`
// has status 1, so it comes last wherever it matches, even behind `other` with priority 2.
TEST_F(TaskReadsTest, FiltersByStatusPriorityAndKeyword) {
    auto abc = task({.title = "abc", .priority = 0});
    auto in_text = task({.title = "x", .description = "see ABC here", .status = 1});
    // Two characters or more between "a" and "c" tell the wildcards apart: `a%c` finds this title,
    // while `a_c`, which allows exactly one character there, does not.
    auto wild = task({.title = "a long c"});
    auto other = task({.title = "zzz", .priority = 2});
    // A sub-task that matches every filter is still never listed.
    task({.title = "abc", .priority = 0, .parent_task_id = abc});

    struct Case {
        const char* what;
        nlohmann::json query;
        Ids expected;
    };
    // The keyword behaves as a LIKE pattern with its wildcards left active, and it is trimmed
    // before use. Escaping `_` or `%` in the reader would change the last two results, and a blank
    // keyword must mean no filter rather than a search for spaces.
    const Case cases[] = {
        {"status", {{"status", 1}}, {in_text}},
        {"priority", {{"priority", 2}}, {other}},
        {"status and priority", {{"status", 0}, {"priority", 0}}, {abc}},
        {"keyword in title or description, ASCII case ignored",
         {{"keyword", "abc"}},
         {abc, in_text}},
        {"keyword trimmed, ideographic space too", {{"keyword", "\u3000 abc \t"}}, {abc, in_text}},
        {"keyword of spaces filters nothing", {{"keyword", "   "}}, {abc, wild, other, in_text}},
        {"underscore is any one character", {{"keyword", "a_c"}}, {abc, in_text}},
        {"percent is any run", {{"keyword", "a%c"}}, {abc, wild, in_text}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listed(c.query), c.expected);
    }
}

// A category filter has to follow children of children: `child` holds no task of its own, yet the
// task in `grandchild` must still be found from `root`.
TEST_F(TaskReadsTest, CategoryTakesItsWholeSubtreeAndEndsOnALoop) {
    auto root = category("root");
    auto child = category("child", root);
    auto grandchild = category("grandchild", child);
    auto elsewhere = category("elsewhere");
    auto loop_a = category("loop a");
    auto loop_b = category("loop b", loop_a);
    // The loop can only be closed once both rows exist, because `loop_b` needs the id of `loop_a`
    // first. Afterwards each is the parent of the other, so a walk that did not remember visited
    // categories would go round without end.
    exec("UPDATE task_categories SET parent_id = ?1 WHERE id = ?2", loop_b, loop_a);

    auto in_root = task({.category_id = root});
    auto in_grandchild = task({.category_id = grandchild});
    auto in_elsewhere = task({.category_id = elsewhere});
    auto in_loop_a = task({.category_id = loop_a});
    auto in_loop_b = task({.category_id = loop_b});
    auto none = task({});

    EXPECT_EQ(listed({{"category_id", root}}), (Ids{in_root, in_grandchild}));
    EXPECT_EQ(listed({{"category_id", child}}), (Ids{in_grandchild}));
    // Starting at `loop_b`, the walk reaches `loop_a` and then meets `loop_b` again. Each task
    // must come back once, in list order, whichever category the walk began with.
    EXPECT_EQ(listed({{"category_id", loop_b}}), (Ids{in_loop_a, in_loop_b}));
    EXPECT_EQ(listed({{"uncategorized", true}}), (Ids{none}));
    // False is the same as leaving the field out: all six tasks come back, not just the five that
    // have a category.
    EXPECT_EQ(listed({{"uncategorized", false}}).size(), 6u);
    // When both fields are given, the category wins and `uncategorized` is ignored. Combining them
    // with AND would give an empty list.
    EXPECT_EQ(listed({{"category_id", elsewhere}, {"uncategorized", true}}), (Ids{in_elsewhere}));
}

// A task belongs to a day by its due date or by its completion date. Each unnamed row misses the
// view for a different reason: abandoned, finished on another day, due a day later, or without any
// date.
TEST_F(TaskReadsTest, DayViewTakesDueAndCompletedTasksAndOptionallyOverdueOpenOnes) {
    auto due_evening = task({.due_date = "2024-05-10 18:00"});
    // Due weeks earlier but completed on the viewed day, so only the completion date can bring it
    // in.
    auto completed_that_day =
        task({.status = 1, .due_date = "2024-04-01", .completed_at = "2024-05-10 09:30:00"});
    task({.status = 2, .due_date = "2024-05-10"});
    auto overdue_open = task({.due_date = "2024-05-01"});
    // Its due date has passed, but it is already done, so `include_overdue` must not pull it in.
    task({.status = 1, .due_date = "2024-05-01", .completed_at = "2024-05-02 10:00:00"});
    task({.due_date = "2024-05-11"});
    task({});

    EXPECT_EQ(listed({{"day", "2024-05-10"}}), (Ids{due_evening, completed_that_day}));
    EXPECT_EQ(listed({{"day", " 2024-05-10 "}, {"include_overdue", false}}),
              (Ids{due_evening, completed_that_day}));
    // The overdue task comes first because it shares status and priority with `due_evening` and
    // has the earlier due date; overdue rows get no group of their own.
    EXPECT_EQ(listed({{"day", "2024-05-10"}, {"include_overdue", true}}),
              (Ids{overdue_open, due_evening, completed_that_day}));
    // Abandoned tasks stay out of a day view even when asked for by status.
    EXPECT_EQ(listed({{"day", "2024-05-10"}, {"status", 2}}), Ids{});

    const auto all = ids(ok("list_tasks"));
    EXPECT_EQ(all.size(), 7u);
    // Without a day there is nothing to be overdue against, so the flag alone filters nothing. A
    // day made of blanks is trimmed and counts as no day, which gives the full list as well.
    EXPECT_EQ(listed({{"include_overdue", true}}), all);
    EXPECT_EQ(listed({{"day", "  "}, {"include_overdue", true}}), all);
}

TEST_F(TaskReadsTest, ListedTasksCarryTheirOwnCountsAndLinks) {
    EXPECT_EQ(ok("list_tasks"), nlohmann::ordered_json::array());

    // The explicit change time puts `first` ahead. `second` is the second row written, so it gets
    // 2024-01-01 07:58:00, two minutes before the fixture's base time.
    auto first = task({.title = "first", .updated_at = "2024-02-02 00:00:00"});
    auto second = task({.title = "second"});
    task({.status = 1, .parent_task_id = first});
    task({.parent_task_id = first});
    task({.status = 1, .parent_task_id = second});
    attachment(second);
    // The links are written in turns for the two tasks, so the answer is right only if each link
    // is matched to its task by id and not by its place in the result.
    auto s1 = link(second, "url", "https://a");
    auto f1 = link(first, "note", "1");
    auto s2 = link(second, "path", "/b");

    auto list = ok("list_tasks");
    // An assertion rather than an expectation, since the lines below index `list[0]` and `list[1]`
    // and rely on this order.
    ASSERT_EQ(ids(list), (Ids{first, second}));
    EXPECT_EQ(list[0]["subtask_done"], 1);
    EXPECT_EQ(list[0]["subtask_total"], 2);
    EXPECT_EQ(list[0]["attachment_count"], 0);
    EXPECT_EQ(ids(list[0]["links"]), (Ids{f1}));
    EXPECT_EQ(list[1]["subtask_done"], 1);
    EXPECT_EQ(list[1]["subtask_total"], 1);
    EXPECT_EQ(list[1]["attachment_count"], 1);
    EXPECT_EQ(ids(list[1]["links"]), (Ids{s1, s2}));
}

TEST_F(TaskReadsTest, BadQueryIsAnArgumentError) {
    struct Case {
        nlohmann::json query;
        std::string reason;
    };
    // The number 3000000000 is a valid integer but exceeds the 32-bit maximum of 2147483647, so it
    // is reported as a bad value and not as a bad type. The two-entry array shows that the
    // positional form must be complete.
    const Case cases[] = {
        {{{"status", "x"}}, "invalid type: string \"x\", expected i32"},
        {{{"priority", 3000000000LL}}, "invalid value: integer `3000000000`, expected i32"},
        {{{"uncategorized", 1}}, "invalid type: integer `1`, expected a boolean"},
        {nlohmann::json::array({0, nullptr}),
         "invalid length 2, expected struct TaskQuery with 7 elements"},
        {"open", "invalid type: string \"open\", expected struct TaskQuery"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.dump());
        EXPECT_EQ(error("list_tasks", {{"query", c.query}}),
                  "invalid args `query` for command `list_tasks`: " + c.reason);
    }
}

// Within a status the oldest creation time comes first, and equal times keep the order of writing.
// `done` is the oldest row of all, yet comes last because status is compared before time.
TEST_F(TaskReadsTest, SubtasksComeOldestFirstWithinStatusWithoutTheirOwnCountsOrLinks) {
    auto parent = task({.title = "parent"});
    auto done = task({.status = 1, .created_at = "2024-01-01 07:00:00", .parent_task_id = parent});
    auto open_late = task({.created_at = "2024-01-03 00:00:00", .parent_task_id = parent});
    auto open_early = task({.created_at = "2024-01-02 00:00:00", .parent_task_id = parent});
    auto open_early_twin = task({.created_at = "2024-01-02 00:00:00", .parent_task_id = parent});
    task({.parent_task_id = parent, .is_deleted = 1});
    // This row and the link below give `open_early` something to report. The sub-task list still
    // answers zero counts and no links, while the attachment count is real.
    task({.status = 1, .parent_task_id = open_early});
    link(open_early, "url", "https://a");
    attachment(open_early);

    auto list = ok("list_subtasks", {{"parentId", parent}});
    ASSERT_EQ(ids(list), (Ids{open_early, open_early_twin, open_late, done}));
    EXPECT_EQ(list[0]["subtask_done"], 0);
    EXPECT_EQ(list[0]["subtask_total"], 0);
    EXPECT_EQ(list[0]["attachment_count"], 1);
    EXPECT_EQ(list[0]["links"], nlohmann::ordered_json::array());
    EXPECT_EQ(list[0]["parent_task_id"], parent);

    EXPECT_EQ(ok("list_subtasks", {{"parentId", done}}), nlohmann::ordered_json::array());
    // Deleting the parent does not hide its sub-tasks here: the reader checks the deleted flag of
    // the sub-tasks themselves, not that of the parent.
    exec("UPDATE tasks SET is_deleted = 1 WHERE id = ?1", parent);
    EXPECT_EQ(ids(ok("list_subtasks", {{"parentId", parent}})).size(), 4u);
}

}  // namespace
