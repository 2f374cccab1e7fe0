// One task as the UI reads it: every field under its name and in its place,
// the derived counts and the links, the strict reading of damaged rows, and
// the answer for a missing or deleted task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reads_fixture.h"

namespace {

using reads_test::Row;
using reads_test::TaskReadsTest;

// The key order is part of the answer, so the test compares the joined names as one string. A
// missing UUID leaves its key out altogether, whereas other empty fields, such as the description,
// stay in as null.
TEST_F(TaskReadsTest, BareTaskHasEveryFieldInOrderAndTheUuidOnlyWhenStored) {
    auto id = task({.title = "bare"});
    // Cleared explicitly, so the first half holds whatever value the insert left in the column.
    exec("UPDATE tasks SET stable_uuid = NULL WHERE id = ?1", id);
    auto bare = ok("get_task", {{"id", id}});

    std::string keys;
    // `ordered_json` yields its keys in the order they were written; the plain `json` type would
    // sort them and hide a misplaced field.
    for (const auto& [key, value] : bare.items()) keys += (keys.empty() ? "" : " ") + key;
    EXPECT_EQ(keys,
              "id title description priority important status due_date completed_at created_at "
              "updated_at remind_before_minutes reminded_at repeat_kind repeat_interval "
              "repeat_weekdays repeat_until repeat_count repeat_done_count source_batch_id "
              "category_id parent_task_id kanban_stage project_id start_date is_deleted "
              "subtask_done subtask_total attachment_count snooze_until links");
    EXPECT_EQ(bare["title"], "bare");
    EXPECT_TRUE(bare["description"].is_null());
    // Flags are stored as integers but answered as JSON booleans, so a 0 here would fail the
    // comparison.
    EXPECT_EQ(bare["important"], false);
    EXPECT_EQ(bare["is_deleted"], false);
    EXPECT_EQ(bare["repeat_kind"], "none");
    EXPECT_EQ(bare["kanban_stage"], "todo");
    EXPECT_EQ(bare["subtask_done"], 0);
    EXPECT_EQ(bare["subtask_total"], 0);
    EXPECT_EQ(bare["attachment_count"], 0);
    EXPECT_EQ(bare["links"], nlohmann::ordered_json::array());

    exec("UPDATE tasks SET stable_uuid = 'u-1' WHERE id = ?1", id);
    auto with_uuid = ok("get_task", {{"id", id}});
    // The bare task has 30 keys and the UUID adds one. Asserting the size first also keeps the
    // step of 24 below from running past the end of a shorter object.
    ASSERT_EQ(with_uuid.size(), 31u);
    auto it = with_uuid.begin();
    // Index 24 is the place right after `start_date`, which held `is_deleted` while the UUID was
    // absent.
    std::advance(it, 24);
    EXPECT_EQ(it.key(), "stable_uuid");
    EXPECT_EQ(it.value(), "u-1");
}

TEST_F(TaskReadsTest, CountsLiveSubtasksAttachmentsAndLinksInIdOrder) {
    // A stored 2 must also read as true: the flag is tested for being nonzero, not for being 1.
    auto id = task({.title = "parent", .important = 2});
    task({.status = 1, .parent_task_id = id});
    // Abandoned sub-tasks raise the total but not the done count. With the deleted one left out of
    // both, the answer is 1 of 2.
    task({.status = 2, .parent_task_id = id});
    task({.status = 1, .parent_task_id = id, .is_deleted = 1});
    auto other = task({.title = "other"});
    attachment(id);
    attachment(id);
    attachment(other);
    auto l1 = link(id, "url", "https://example.org");
    // Written between the links of `id`, so a reader that forgot to filter by task would show it
    // in the middle.
    link(other, "note", "7");
    auto l2 = link(id, "path", "/tmp/a.txt");
    auto l3 = link(id, "note", "3");

    auto t = ok("get_task", {{"id", id}});
    EXPECT_EQ(t["important"], true);
    EXPECT_EQ(t["subtask_done"], 1);
    EXPECT_EQ(t["subtask_total"], 2);
    EXPECT_EQ(t["attachment_count"], 2);
    ASSERT_EQ(t["links"].size(), 3u);
    EXPECT_EQ(reads_test::TaskReadsTest::ids(t["links"]), (std::vector<std::int64_t>{l1, l2, l3}));
    // Comparing the dumped text also fixes the key order and shows that an unset label is answered
    // as null instead of being left out.
    EXPECT_EQ(t["links"][0].dump(), nlohmann::ordered_json({{"id", l1},
                                                            {"task_id", id},
                                                            {"kind", "url"},
                                                            {"target", "https://example.org"},
                                                            {"label", nullptr}})
                                        .dump());
}

// A deleted task and an id that was never stored give the same message, so a caller cannot tell
// them apart. An id sent as text is refused before any lookup, even when it holds only digits.
TEST_F(TaskReadsTest, MissingOrDeletedTaskIsNamedInTheAnswer) {
    auto id = task({.is_deleted = 1});
    EXPECT_EQ(error("get_task", {{"id", id}}), "任务 " + std::to_string(id) + " 不存在");
    EXPECT_EQ(error("get_task", {{"id", 9999}}), "任务 9999 不存在");
    EXPECT_EQ(error("get_task", {{"id", "1"}}),
              "invalid args `id` for command `get_task`: invalid type: string \"1\", expected i64");
}

// A row whose stored values do not fit the record fails the whole read, in
// the single reader and in the list, rather than giving a half-filled task.
TEST_F(TaskReadsTest, DamagedRowFailsTheWholeRead) {
    struct Case {
        const char* what;
        const char* damage;
    };
    // SQLite keeps a value that it cannot convert to the column's type, so these updates succeed
    // and the mismatch shows only on reading. Each statement takes the row id as its single
    // parameter.
    const Case cases[] = {
        {"text in a number", "UPDATE tasks SET priority = 'high' WHERE id = ?1"},
        {"beyond 32 bits", "UPDATE tasks SET remind_before_minutes = 3000000000 WHERE id = ?1"},
        {"fraction in a whole number", "UPDATE tasks SET repeat_interval = 1.5 WHERE id = ?1"},
        {"text that is not UTF-8", "UPDATE tasks SET title = CAST(X'C328' AS TEXT) WHERE id = ?1"},
        {"bytes in a text", "UPDATE tasks SET due_date = X'00' WHERE id = ?1"},
        {"text in a flag", "UPDATE tasks SET important = 'yes' WHERE id = ?1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM tasks");
        // A readable row stands beside the damaged one, so the list check proves that one bad row
        // fails the whole list instead of being skipped.
        task({.title = "sound"});
        auto damaged = task({.title = "damaged"});
        exec(c.damage, damaged);
        // `rfind` with position 0 matches only at the start, so this tests the prefix and leaves
        // the wording of the database error open.
        EXPECT_EQ(error("get_task", {{"id", damaged}}).rfind("数据库错误: ", 0), 0u);
        EXPECT_EQ(error("list_tasks").rfind("数据库错误: ", 0), 0u);
    }
}

}  // namespace
