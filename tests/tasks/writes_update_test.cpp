// Editing a task: each field and clear flag as a change of stored columns
// (every other column left as it was), the reminder re-armed where the due
// time moves, an input that gives nothing, and refused values.
#include <gtest/gtest.h>

#include "writes_fixture.h"

namespace {

using tasks_writes_test::json;
using tasks_writes_test::TaskWritesTest;

// Edits a fully filled task through update_task and compares the whole row before and after, so a
// column changed by accident shows as well as the intended one. filled_task builds the starting
// row and row() takes the snapshot. updated_at is left out of that snapshot and watched through
// age and touched instead. Every group of edits also checks the wake-up, which depends on whether
// the command succeeded and not on whether a column changed.
class UpdateTask : public TaskWritesTest {
  protected:
    // The base set-up comes first because the inserts need its database. What exec returns for an
    // INSERT serves as the new row's id, and the foreign keys on category and project make real
    // rows necessary.
    void SetUp() override {
        TaskWritesTest::SetUp();
        category_ = exec("INSERT INTO task_categories (name) VALUES ('c1')");
        other_category_ = exec("INSERT INTO task_categories (name) VALUES ('c2')");
        project_ = exec("INSERT INTO projects (name) VALUES ('p1')");
        other_project_ = exec("INSERT INTO projects (name) VALUES ('p2')");
    }

    // A task with every editable column filled and its reminder already sent.
    std::int64_t filled_task() {
        // Values are set away from empty so that clearing them is visible. "important" is not
        // given, and the case that sets it expects 1.
        auto id = create(json{{"title", "old"},
                              {"description", "desc"},
                              {"priority", 2},
                              {"due_date", "2030-01-01 08:00"},
                              {"remind_before_minutes", 10},
                              {"repeat_kind", "weekly"},
                              {"repeat_interval", 2},
                              {"repeat_weekdays", "1"},
                              {"repeat_until", "2030-12-31"},
                              {"repeat_count", 5},
                              {"category_id", category_},
                              {"project_id", project_},
                              {"start_date", "2029-01-01"}});
        // Written by SQL to imitate a task already in progress. The markers 'R' and 'S' only need
        // to be non-null, so that re-arming the reminder shows as null; a done count of 2 makes a
        // reset to 0 visible.
        exec(
            "UPDATE tasks SET reminded_at = 'R', snooze_until = 'S', repeat_done_count = 2, "
            "kanban_stage = 'doing' WHERE id = ?1",
            id);
        // Has to follow the other writes, so that touched() reports the edit under test and not
        // the preparation.
        age(id);
        return id;
    }

    // The stored columns other than updated_at, as one object.
    json row(std::int64_t id) {
        // SQLite builds the object, so a NULL column becomes JSON null and a flag appears as a
        // number: expected values use nullptr and 1, not true. The identity and creation columns
        // are included to catch an edit that rewrites them. A new column of the table is not
        // compared until it is added here.
        return json::parse(value<std::string>(
            "SELECT json_object('title', title, 'description', description, 'priority', "
            "priority, 'important', important, 'due_date', due_date, 'remind_before_minutes', "
            "remind_before_minutes, 'reminded_at', reminded_at, 'snooze_until', snooze_until, "
            "'repeat_kind', repeat_kind, 'repeat_interval', repeat_interval, 'repeat_weekdays', "
            "repeat_weekdays, 'repeat_until', repeat_until, 'repeat_count', repeat_count, "
            "'repeat_done_count', repeat_done_count, 'category_id', category_id, 'project_id', "
            "project_id, 'start_date', start_date, 'status', status, 'kanban_stage', "
            "kanban_stage, 'completed_at', completed_at, 'is_deleted', is_deleted, "
            "'parent_task_id', parent_task_id, 'source_batch_id', source_batch_id, "
            "'stable_uuid', stable_uuid, 'created_at', created_at) FROM tasks WHERE id = ?1",
            id));
    }

    std::int64_t category_ = 0, other_category_ = 0, project_ = 0, other_project_ = 0;
};

TEST_F(UpdateTask, EachFieldChangesItsColumnsAndNothingElse) {
    struct Case {
        const char* what;
        json input;
        json changed;  // the columns that differ afterwards
    };
    // The table pins down how fields interact. A clear flag set to true beats a value beside it,
    // which is then not written: 424242 names no category, yet no foreign key error follows.
    // Changing or clearing the due date, or setting an offset, empties reminded_at and
    // snooze_until; clearing the offset leaves both. The done count falls from 2 to 0 when the
    // repeat kind becomes "none" or the repeat count is cleared, but stays 2 for "daily" or a new
    // count of 9.
    const Case cases[] = {
        {"title kept untrimmed", {{"title", " 新标题 "}}, {{"title", " 新标题 "}}},
        {"empty description", {{"description", ""}}, {{"description", ""}}},
        {"same priority still writes", {{"priority", 2}}, json::object()},
        {"priority", {{"priority", 0}}, {{"priority", 0}}},
        {"important", {{"important", true}}, {{"important", 1}}},
        {"due date re-arms the reminder",
         {{"due_date", "2031-02-03 09:30"}, {"clear_due_date", false}},
         {{"due_date", "2031-02-03 09:30"}, {"reminded_at", nullptr}, {"snooze_until", nullptr}}},
        {"clear_due_date wins over due_date",
         {{"due_date", "2031-02-03"}, {"clear_due_date", true}},
         {{"due_date", nullptr}, {"reminded_at", nullptr}, {"snooze_until", nullptr}}},
        {"new offset re-arms the reminder",
         {{"remind_before_minutes", 30}},
         {{"remind_before_minutes", 30}, {"reminded_at", nullptr}, {"snooze_until", nullptr}}},
        {"negative offset",
         {{"remind_before_minutes", -15}},
         {{"remind_before_minutes", -15}, {"reminded_at", nullptr}, {"snooze_until", nullptr}}},
        {"clearing the offset keeps the reminder state",
         {{"remind_before_minutes", 30}, {"clear_remind_before_minutes", true}},
         {{"remind_before_minutes", nullptr}}},
        {"due date and offset together",
         {{"due_date", "2031-01-01"}, {"remind_before_minutes", 5}},
         {{"due_date", "2031-01-01"},
          {"remind_before_minutes", 5},
          {"reminded_at", nullptr},
          {"snooze_until", nullptr}}},
        {"daily keeps the done count", {{"repeat_kind", "daily"}}, {{"repeat_kind", "daily"}}},
        {"none resets the done count",
         {{"repeat_kind", "none"}},
         {{"repeat_kind", "none"}, {"repeat_done_count", 0}}},
        {"interval", {{"repeat_interval", 4}}, {{"repeat_interval", 4}}},
        {"interval one", {{"repeat_interval", 1}}, {{"repeat_interval", 1}}},
        {"weekdays as given", {{"repeat_weekdays", " 2 , 4 "}}, {{"repeat_weekdays", " 2 , 4 "}}},
        {"clear weekdays",
         {{"repeat_weekdays", "3"}, {"clear_repeat_weekdays", true}},
         {{"repeat_weekdays", nullptr}}},
        {"until", {{"repeat_until", "2032-01-01"}}, {{"repeat_until", "2032-01-01"}}},
        {"clear until", {{"clear_repeat_until", true}}, {{"repeat_until", nullptr}}},
        {"count keeps the done count", {{"repeat_count", 9}}, {{"repeat_count", 9}}},
        {"clear count resets the done count",
         {{"repeat_count", 9}, {"clear_repeat_count", true}},
         {{"repeat_count", nullptr}, {"repeat_done_count", 0}}},
        {"none and clear count together",
         {{"repeat_kind", "none"}, {"clear_repeat_count", true}},
         {{"repeat_kind", "none"}, {"repeat_count", nullptr}, {"repeat_done_count", 0}}},
        {"category and project",
         {{"category_id", other_category_}, {"project_id", other_project_}},
         {{"category_id", other_category_}, {"project_id", other_project_}}},
        {"clear category",
         {{"category_id", 424242}, {"clear_category_id", true}},
         {{"category_id", nullptr}}},
        {"clear project",
         {{"project_id", 424242}, {"clear_project_id", true}},
         {{"project_id", nullptr}}},
        {"start date", {{"start_date", "x"}}, {{"start_date", "x"}}},
        {"clear start date",
         {{"start_date", "x"}, {"clear_start_date", true}},
         {{"start_date", nullptr}}},
        {"false flags let the values through",
         {{"start_date", "y"}, {"clear_start_date", false}, {"clear_project_id", false}},
         {{"start_date", "y"}}},
    };
    for (const Case& c : cases) {
        // A fresh task per case, so that no edit carries over into the next one.
        auto id = filled_task();
        json expected = row(id);
        // Lays the listed columns over the earlier snapshot. For the offset case,
        // remind_before_minutes goes from 10 to 30 and the two reminder columns to null, while the
        // rest must match as it was. An empty object expects an identical row.
        for (const auto& [key, v] : c.changed.items()) expected[key] = v;
        // True means a row was written, not that a value differs: setting priority 2 over 2 also
        // answers true and renews updated_at.
        EXPECT_EQ(ok("update_task", {{"id", id}, {"input", c.input}}), true) << c.what;
        EXPECT_EQ(row(id), expected) << c.what;
        EXPECT_TRUE(touched(id)) << c.what;
        // Also takes the wake-up, so the next case cannot pass on this one's signal.
        EXPECT_TRUE(woken()) << c.what;
    }
}

TEST_F(UpdateTask, NothingToChangeAnswersFalseButStillWakes) {
    auto id = filled_task();
    json before = row(id);
    // Four ways of giving nothing: no keys, flags set to false, nulls, and a key that is not an
    // editable field. Null counts as not given, so a column is emptied through its clear flag and
    // not by sending null.
    const json inputs[] = {
        json::object(),
        {{"clear_due_date", false}, {"clear_repeat_count", false}, {"clear_start_date", false}},
        {{"title", nullptr}, {"due_date", nullptr}, {"clear_due_date", nullptr}},
        {{"status", 1}},
    };
    for (const json& input : inputs) {
        EXPECT_EQ(ok("update_task", {{"id", id}, {"input", input}}), false) << input.dump();
        EXPECT_TRUE(woken()) << input.dump();
    }
    EXPECT_EQ(row(id), before);
    // Without a field to write, the row is not even stamped, unlike the same-priority edit that
    // rewrites an equal value.
    EXPECT_FALSE(touched(id));
}

TEST_F(UpdateTask, DeletedTasksAreUpdatedMissingOnesAnswerFalse) {
    auto id = filled_task();
    exec("UPDATE tasks SET is_deleted = 1 WHERE id = ?1", id);
    // The edit does not look at is_deleted, whereas abandon_task refuses a deleted task.
    EXPECT_EQ(ok("update_task", {{"id", id}, {"input", {{"title", "still here"}}}}), true);
    EXPECT_EQ(text(id, "title"), "still here");
    // This database holds a single task, so id + 100 matches no row; the answer is false and not a
    // not-found error.
    EXPECT_EQ(ok("update_task", {{"id", id + 100}, {"input", {{"title", "x"}}}}), false);
    EXPECT_TRUE(woken());
}

TEST_F(UpdateTask, RefusedValuesChangeNothingAndDoNotWake) {
    auto id = filled_task();
    json before = row(id);
    // Also shows the order of the checks: with an empty title and priority 9 together, the title
    // is reported. Values are checked before clear flags take effect, so weekday 8 is refused even
    // when the weekdays are being cleared. Unknown categories and projects pass these checks and
    // fail in the database.
    struct Case {
        json input;
        const char* expected;
    } cases[] = {
        {{{"title", " \u3000 "}}, "参数无效: 任务标题不能为空"},
        {{{"title", ""}, {"priority", 9}}, "参数无效: 任务标题不能为空"},
        {{{"priority", 3}}, "参数无效: 非法的 priority: 3"},
        {{{"repeat_kind", "Weekly"}}, "参数无效: 非法的 repeat_kind: Weekly"},
        {{{"repeat_interval", 0}}, "参数无效: repeat_interval 必须 >= 1"},
        // A clear flag does not excuse a refused value beside it.
        {{{"repeat_weekdays", "8"}, {"clear_repeat_weekdays", true}},
         "参数无效: 星期值需在 1..=7 范围内: 8"},
        {{{"repeat_count", 0}, {"clear_repeat_count", true}}, "参数无效: repeat_count 必须 >= 1"},
        {{{"category_id", 999}}, "数据库错误: FOREIGN KEY constraint failed"},
        {{{"title", "ok"}, {"project_id", 999}}, "数据库错误: FOREIGN KEY constraint failed"},
    };
    // One task serves all the cases, since none may alter it; a single comparison after the loop
    // covers them together.
    for (const auto& c : cases) {
        EXPECT_EQ(error("update_task", {{"id", id}, {"input", c.input}}), c.expected)
            << c.input.dump();
        EXPECT_FALSE(woken()) << c.input.dump();
    }
    // Includes the input with a valid title and an unknown project: the title stays "old", so a
    // failed edit is not applied in part. Read before the lock is poisoned.
    EXPECT_EQ(row(id), before);
    EXPECT_FALSE(touched(id));

    // A poisoned lock fails even an input that would change nothing.
    poison_db();
    EXPECT_EQ(error("update_task", {{"id", id}, {"input", json::object()}}),
              "poisoned lock: another task failed inside");
    // With a working lock the same empty input does wake the scheduler, so it is the failure that
    // holds the signal back.
    EXPECT_FALSE(woken());
}

}  // namespace
