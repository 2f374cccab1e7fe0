// The state moves of one task (abandon, restore, board stage, soft delete),
// the writes over a list of ids, the undo of a creation batch, the link
// writes, and which of them wake the reminder scheduler.
#include <gtest/gtest.h>

#include "database/tasks.h"
#include "writes_fixture.h"

namespace {

using tasks_writes_test::json;
using tasks_writes_test::kOldStamp;
using tasks_writes_test::TaskWritesTest;

// Runs state-changing commands through the dispatcher, then checks the answer, the stored columns
// and the pending wake-up. task_in forces a row into a chosen state by direct SQL and ages it, so
// a later change of updated_at comes from the command under test. Both create and woken take the
// pending wake-up, so where they are called decides which writes a wake-up check covers. Status 0
// is open, 1 done and 2 abandoned. A write that finds no fitting row may answer with an error,
// false, a count of 0 or plain success, depending on the command.
class TaskStates : public TaskWritesTest {
  protected:
    // A task in the given status and stage, completed long ago when done.
    std::int64_t task_in(int status, const std::string& stage, bool deleted = false) {
        auto id = create("t");
        // The CASE has no ELSE, so completed_at is NULL for status 0 and 2. Status 1 gets the old
        // stamp, which a fresh completion time can be told from.
        exec(
            "UPDATE tasks SET status = ?1, kanban_stage = ?2, is_deleted = ?3, completed_at = "
            "CASE WHEN ?1 = 1 THEN ?4 END WHERE id = ?5",
            status, stage, deleted ? 1 : 0, std::string(kOldStamp), id);
        // Comes last, so the returned row carries the old stamp and touched() starts out false.
        age(id);
        return id;
    }
};

TEST_F(TaskStates, AbandonClearsCompletionAndStageOfLiveTasksOnly) {
    for (auto [status, stage] : {std::pair{0, "doing"}, std::pair{1, "done"}}) {
        auto id = task_in(status, stage);
        EXPECT_TRUE(ok("abandon_task", {{"id", id}}).is_null());
        EXPECT_EQ(number(id, "status"), 2);
        EXPECT_EQ(text(id, "completed_at"), std::nullopt);
        EXPECT_EQ(text(id, "kanban_stage"), "todo");
        EXPECT_TRUE(touched(id));
        EXPECT_TRUE(woken());
    }
    // A soft-deleted task gets the same not-found answer as an id that was never stored.
    auto deleted = task_in(0, "todo", true);
    EXPECT_EQ(error("abandon_task", {{"id", deleted}}),
              "未找到: 任务 " + std::to_string(deleted) + " 不存在");
    EXPECT_EQ(number(deleted, "status"), 0);
    EXPECT_EQ(error("abandon_task", {{"id", 999}}), "未找到: 任务 999 不存在");
    // The loop took its own wake-ups and task_in drained the one from its create, so a pending one
    // here could come only from the two refused calls.
    EXPECT_FALSE(woken());
}

TEST_F(TaskStates, RestoreOpensOnlyLiveAbandonedTasks) {
    auto abandoned = task_in(0, "doing");
    ok("abandon_task", {{"id", abandoned}});
    // Aged again because abandon_task has just stamped the row; otherwise touched() would be true
    // even if the restore wrote nothing.
    age(abandoned);
    EXPECT_TRUE(ok("restore_abandoned_task", {{"id", abandoned}}).is_null());
    EXPECT_EQ(number(abandoned, "status"), 0);
    EXPECT_EQ(text(abandoned, "kanban_stage"), "todo");
    EXPECT_EQ(text(abandoned, "completed_at"), std::nullopt);
    EXPECT_TRUE(touched(abandoned));

    // Open, deleted or missing: success with nothing changed.
    auto open = task_in(0, "doing");
    // Its status alone would qualify for a restore; the deletion is what keeps it at 2.
    auto deleted = task_in(2, "todo", true);
    for (auto id : {open, deleted, std::int64_t{999}}) {
        EXPECT_TRUE(ok("restore_abandoned_task", {{"id", id}}).is_null());
    }
    EXPECT_FALSE(touched(open));
    EXPECT_EQ(text(open, "kanban_stage"), "doing");
    EXPECT_EQ(number(deleted, "status"), 2);
    EXPECT_FALSE(touched(deleted));
    // Both task_in calls drained the flag, so this wake-up comes from the restores that changed
    // nothing: success signals, not a changed row.
    EXPECT_TRUE(woken());
}

TEST_F(TaskStates, BoardStageDecidesTheStatus) {
    struct Case {
        int status;
        const char* stage_before;
        bool deleted;
        const char* stage;
        int status_after;
    } cases[] = {
        {1, "done", false, "doing", 0},  // a done task opens again
        {0, "todo", false, "done", 1},
        {2, "todo", false, "done", 1},  // abandoned ones move too
        {2, "todo", false, "todo", 0},
        {1, "done", false, "done", 1},  // done again: a new completion time
        {0, "todo", true, "doing", 0},  // deleted rows are moved as well
    };
    for (const auto& c : cases) {
        auto id = task_in(c.status, c.stage_before, c.deleted);
        EXPECT_TRUE(ok("set_task_kanban_stage", {{"id", id}, {"stage", c.stage}}).is_null());
        EXPECT_EQ(text(id, "kanban_stage"), c.stage);
        EXPECT_EQ(number(id, "status"), c.status_after);
        auto completed = text(id, "completed_at");
        if (c.status_after == 1) {
            ASSERT_TRUE(completed);
            // A non-null time would prove nothing for the done-to-done case, which starts with the
            // old stamp, so the value itself must differ.
            EXPECT_NE(*completed, kOldStamp);
        } else {
            EXPECT_EQ(completed, std::nullopt);
        }
        EXPECT_TRUE(touched(id));
        EXPECT_TRUE(woken());
    }

    auto id = task_in(0, "todo");
    // Stage names are matched exactly, without case folding or trimming, and the message repeats
    // the input as given.
    for (const char* stage : {"Done", "DOING", " todo", ""}) {
        EXPECT_EQ(error("set_task_kanban_stage", {{"id", id}, {"stage", stage}}),
                  std::string("参数无效: 非法的看板阶段：") + stage + "（仅支持 todo/doing/done）");
    }
    EXPECT_EQ(error("set_task_kanban_stage", {{"id", 999}, {"stage", "done"}}),
              "未找到: 任务 999 不存在");
    EXPECT_FALSE(touched(id));
    EXPECT_FALSE(woken());
}

TEST_F(TaskStates, DeleteMarksOneLiveTask) {
    auto parent = create("p");
    auto child = create(json{{"title", "c"}, {"parent_task_id", parent}});
    ok("add_task_link", {{"taskId", parent}, {"input", {{"kind", "url"}, {"target", "u"}}}});
    // True means this very call deleted the task. A repeated delete and an unknown id both answer
    // false, where abandon_task would give an error.
    EXPECT_EQ(ok("delete_task", {{"id", parent}}), true);
    EXPECT_EQ(ok("delete_task", {{"id", parent}}), false);
    EXPECT_EQ(ok("delete_task", {{"id", 999}}), false);
    EXPECT_EQ(number(parent, "is_deleted"), 1);
    // The mark does not spread: the subtask stays live and the parent's link row stays stored.
    EXPECT_EQ(number(child, "is_deleted"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_links"), 1);
    EXPECT_TRUE(woken());
}

TEST_F(TaskStates, DeleteAndRestoreLists) {
    auto live = create("a");
    auto gone = task_in(0, "todo", true);
    EXPECT_EQ(ok("delete_tasks_batch", {{"ids", json::array()}}), 0);
    // An empty list changes no row and still signals; taking the wake-up here keeps it out of the
    // later checks.
    EXPECT_TRUE(woken());
    // The answer counts rows changed, not ids given: live counts once though listed twice, 99999
    // matches nothing and gone is already deleted, so four ids give 1.
    EXPECT_EQ(ok("delete_tasks_batch", {{"ids", {live, live, 99999, gone}}}), 1);
    EXPECT_EQ(number(live, "is_deleted"), 1);
    EXPECT_FALSE(touched(gone));

    auto other = create("b");
    EXPECT_EQ(ok("restore_deleted_tasks", {{"ids", {other}}}), 0);
    // live and gone are deleted and come back; other is not deleted and the second live adds
    // nothing, hence 2.
    EXPECT_EQ(ok("restore_deleted_tasks", {{"ids", {live, gone, other, live}}}), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE is_deleted = 1"), 0);
    EXPECT_EQ(ok("restore_deleted_tasks", {{"ids", json::array()}}), 0);
    EXPECT_TRUE(woken());

    // A string in the list fails while the arguments are decoded, before any row is looked at.
    // rfind from position 0 tests just the start of the message.
    EXPECT_EQ(error("delete_tasks_batch", {{"ids", {"1"}}}).rfind("invalid args `ids`", 0), 0u);
    EXPECT_FALSE(woken());
}

TEST_F(TaskStates, CompleteListFlipsOnlyOpenTasks) {
    auto open = task_in(0, "doing");
    // Filled in so the checks below can show that completing by list leaves the snooze and the
    // repeat rule alone.
    exec("UPDATE tasks SET snooze_until = 'S', repeat_kind = 'daily' WHERE id = ?1", open);
    auto done = task_in(1, "done");
    auto abandoned = task_in(2, "todo");
    auto deleted_open = task_in(0, "todo", true);
    EXPECT_EQ(ok("complete_tasks_batch", {{"ids", {open, done, abandoned}}}), 1);
    EXPECT_EQ(number(open, "status"), 1);
    EXPECT_TRUE(text(open, "completed_at"));
    // The stage stays "doing" although the status is now 1; set_task_kanban_stage, by contrast,
    // moves both together.
    EXPECT_EQ(text(open, "kanban_stage"), "doing");
    EXPECT_EQ(text(open, "snooze_until"), "S");
    EXPECT_EQ(text(open, "repeat_kind"), "daily");
    EXPECT_EQ(text(done, "completed_at"), kOldStamp);
    EXPECT_EQ(text(done, "kanban_stage"), "done");
    EXPECT_EQ(number(abandoned, "status"), 2);
    EXPECT_FALSE(touched(done) || touched(abandoned));
    // Status 0 is enough to qualify: the soft-deleted task is completed and counted too.
    EXPECT_EQ(ok("complete_tasks_batch", {{"ids", {deleted_open}}}), 1);
    EXPECT_EQ(ok("complete_tasks_batch", {{"ids", json::array()}}), 0);
    EXPECT_TRUE(woken());
}

TEST_F(TaskStates, UndoRemovesTheWholeBatchForGood) {
    auto a = create(json{{"title", "a"}, {"source_batch_id", "plan"}});
    auto b = create(json{{"title", "b"}, {"source_batch_id", "plan"}});
    auto c = create(json{{"title", "c"}, {"source_batch_id", "plan"}});
    // Has a parent in the batch but no batch id of its own, to show what happens to subtasks of an
    // undone task.
    auto sub = create(json{{"title", "sub"}, {"parent_task_id", a}});
    auto spaced = create(json{{"title", "s"}, {"source_batch_id", " plan"}});
    ok("delete_task", {{"id", c}});
    for (auto id : {a, b, sub}) {
        ok("add_task_link", {{"taskId", id}, {"input", {{"kind", "note"}, {"target", "1"}}}});
    }
    exec("INSERT INTO task_attachments (task_id, rel_path, file_name) VALUES (?1, 'p', 'f')", sub);
    // Takes the wake-up left by delete_task, so the check at the end speaks for the undo calls
    // alone.
    woken();

    for (const char* blank : {"", " ", "\u3000\t"}) {
        EXPECT_EQ(error("undo_task_batch", {{"batchId", blank}}), "参数无效: batch_id 不能为空");
    }
    // Batch ids are compared untrimmed: "plan " finds nothing, while " plan" finds the one task
    // stored with that space. Five tasks less that one leaves 4.
    EXPECT_EQ(ok("undo_task_batch", {{"batchId", "plan "}}), 0);
    EXPECT_EQ(ok("undo_task_batch", {{"batchId", " plan"}}), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM tasks WHERE id = ?1", spaced), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 4);
    // Counts a, b and the soft-deleted c. sub disappears along with its parent without being
    // counted, as the empty table shows.
    EXPECT_EQ(ok("undo_task_batch", {{"batchId", "plan"}}), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_links"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_attachments"), 0);
    EXPECT_EQ(ok("undo_task_batch", {{"batchId", "plan"}}), 0);
    EXPECT_FALSE(woken());
}

TEST_F(TaskStates, LinksAreAddedAndRemovedWithoutWaking) {
    auto id = create("t");
    auto first =
        ok("add_task_link", {{"taskId", id}, {"input", {{"kind", "path"}, {"target", "/a"}}}});
    auto second = ok("add_task_link",
                     {{"taskId", id},
                      {"input", {{"kind", "url"}, {"target", " https://a "}, {"label", "站点"}}}});
    ASSERT_TRUE(first.is_number_integer() && second.is_number_integer());
    EXPECT_GT(second.get<std::int64_t>(), first.get<std::int64_t>());
    auto task = velmora::database::tasks::get_task_with_links(*state_->db, id);
    // Two checks in one: the query succeeded, and it found a task.
    ASSERT_TRUE(task && *task);
    ASSERT_EQ((*task)->links.size(), 2u);
    // Links are listed with the newest last. The target keeps its outer spaces, though one made of
    // spaces alone is refused below.
    EXPECT_EQ((*task)->links.back().id, second.get<std::int64_t>());
    EXPECT_EQ((*task)->links.back().target, " https://a ");
    EXPECT_EQ((*task)->links.back().label, "站点");

    EXPECT_EQ(
        error("add_task_link", {{"taskId", id}, {"input", {{"kind", "URL"}, {"target", "x"}}}}),
        "参数无效: 非法的关联类型: URL");
    EXPECT_EQ(
        error("add_task_link", {{"taskId", id}, {"input", {{"kind", "url"}, {"target", " "}}}}),
        "参数无效: 关联目标不能为空");
    // An unknown task is noticed by the foreign key at the insert, so the answer is a database
    // error and not a not-found one.
    EXPECT_EQ(
        error("add_task_link", {{"taskId", 999}, {"input", {{"kind", "url"}, {"target", "x"}}}}),
        "数据库错误: FOREIGN KEY constraint failed");

    // A soft-deleted task still takes links.
    ok("delete_task", {{"id", id}});
    woken();
    EXPECT_TRUE(
        ok("add_task_link", {{"taskId", id}, {"input", {{"kind", "note"}, {"target", "3"}}}})
            .is_number_integer());
    // Two links from the start and one on the deleted task; the refused calls stored nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_links"), 3);

    EXPECT_EQ(ok("remove_task_link", {{"linkId", first}}), true);
    EXPECT_EQ(ok("remove_task_link", {{"linkId", first}}), false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_links"), 2);
    EXPECT_FALSE(woken());
}

TEST_F(TaskStates, SuccessfulWritesLeaveOnePendingWakeUp) {
    auto a = create("a");
    auto b = create("b");
    ok("update_task", {{"id", a}, {"input", {{"priority", 0}}}});
    ok("set_task_kanban_stage", {{"id", a}, {"stage", "doing"}});
    ok("complete_tasks_batch", {{"ids", {a, b}}});
    ok("delete_task", {{"id", b}});
    // Four writes since the last create collapse into one pending wake-up: the first take gets it
    // and the second finds none.
    EXPECT_TRUE(woken());
    EXPECT_FALSE(woken());

    // Failures wake nothing.
    error("create_task", {{"input", {{"title", " "}}}});
    error("update_task", {{"id", a}, {"input", {{"priority", 5}}}});
    error("abandon_task", {{"id", 999}});
    error("set_task_kanban_stage", {{"id", a}, {"stage", "later"}});
    error("delete_task", {{"id", "a"}});
    EXPECT_FALSE(woken());

    // By now a is done, so restoring it would normally succeed without a change; with the lock
    // poisoned even that call fails.
    poison_db();
    for (const char* cmd : {"abandon_task", "restore_abandoned_task", "delete_task"}) {
        EXPECT_EQ(error(cmd, {{"id", a}}), "poisoned lock: another task failed inside") << cmd;
    }
    EXPECT_EQ(error("complete_tasks_batch", {{"ids", {a}}}),
              "poisoned lock: another task failed inside");
    EXPECT_FALSE(woken());
}

}  // namespace
