// The task tools and the prompt library tools.
#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "vl_core/tool_args.h"
#include "vl_core/tools.h"

namespace {

using namespace mcp_tools_test;
namespace tools = vl_core::tools;

// SetUp empties the tasks table after the base class has prepared the database, so the tests can
// rely on exact list sizes and orders. Tasks are inserted by SQL, which allows states such as
// deleted rows or fixed timestamps, and the lists that come back are mostly compared by title.
class Tasks : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        exec("DELETE FROM tasks");
    }
    // The title is bound, but cols and vals are pasted into the statement. They must name equally
    // many items, and text values need their own SQL quotes. With cols "parent_task_id, priority"
    // and vals "7, 0" the statement ends in (title, parent_task_id, priority) VALUES (?1, 7, 0).
    std::int64_t task(const std::string& title, const std::string& cols = "",
                      const std::string& vals = "") {
        return exec("INSERT INTO tasks (title" + (cols.empty() ? "" : ", " + cols) +
                        ") VALUES (?1" + (vals.empty() ? "" : ", " + vals) + ")",
                    title);
    }
    static std::vector<std::string> titles(const json& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t["title"]);
        return out;
    }
};

// The order is priority ascending, then due date with undated tasks last, then the latest update
// first. So "urgent" (0) leads, the dated "early" and "late" precede the undated pair, and
// "deleted main" (2) closes the list.
TEST_F(Tasks, ListTasksOrderAndFilters) {
    auto main = task("late", "priority, due_date, updated_at", "1, '2024-03-01', '2024-01-01'");
    task("early", "priority, due_date", "1, '2024-01-02'");
    task("none-old", "priority, updated_at", "1, '2023-01-01 00:00:00'");
    task("none-new", "priority, updated_at", "1, '2023-06-01 00:00:00'");
    task("urgent", "priority, status, description", "0, 1, 'with abc inside'");
    // With priority 0 the child would be near the top, but tasks with a parent are left out of
    // this list.
    task("child", "parent_task_id, priority", std::to_string(main) + ", 0");
    // Deleted main tasks remain in the list, so all the unfiltered sizes below are 6.
    task("deleted main", "is_deleted, priority", "1, 2");

    using V = std::vector<std::string>;
    EXPECT_EQ(titles(ok_json(tools::list_tasks)),
              (V{"urgent", "early", "late", "none-new", "none-old", "deleted main"}));
    // The status filter takes text or a number. Empty text and null mean no filter, and a status
    // that no task has gives an empty list.
    EXPECT_EQ(titles(ok_json(tools::list_tasks, {{"status", "1"}})), V{"urgent"});
    EXPECT_EQ(ok_json(tools::list_tasks, {{"status", ""}}).size(), 6u);
    EXPECT_EQ(ok_json(tools::list_tasks, {{"status", nullptr}}).size(), 6u);
    EXPECT_EQ(ok(tools::list_tasks, {{"status", 7}}), "[]");
    // A blank keyword does not filter. Otherwise it is trimmed, searched in title and description
    // and compared without regard to case.
    EXPECT_EQ(ok_json(tools::list_tasks, {{"keyword", "   "}}).size(), 6u);
    // The underscore works as a one-character wildcard, so "a_c" finds the "abc" in the
    // description of "urgent".
    EXPECT_EQ(titles(ok_json(tools::list_tasks, {{"keyword", " a_c "}})), V{"urgent"});
    EXPECT_EQ(titles(ok_json(tools::list_tasks, {{"keyword", "EARL"}})), V{"early"});

    auto row = ok(tools::list_tasks, {{"keyword", "urgent"}});
    EXPECT_EQ(row.find("[{\"id\":"), 0u);
    // The parsed row must have exactly ten fields, with unset dates present as null and
    // "important" as a boolean rather than 0 or 1.
    auto j = json::parse(row)[0];
    EXPECT_EQ(j.size(), 10u);
    EXPECT_EQ(j["important"], false);
    EXPECT_TRUE(j["due_date"].is_null());
    EXPECT_TRUE(j["completed_at"].is_null());
    EXPECT_EQ(j["description"], "with abc inside");
}

TEST_F(Tasks, ListLimits) {
    // 205 tasks exceed the cap of 200, so the cap decides the last size. The default is 50, and 0
    // is raised to 1.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 205) "
        "INSERT INTO tasks (title) SELECT 't' || i FROM k");
    EXPECT_EQ(ok_json(tools::list_tasks).size(), 50u);
    EXPECT_EQ(ok_json(tools::list_tasks, {{"limit", 0}}).size(), 1u);
    EXPECT_EQ(ok_json(tools::list_tasks, {{"limit", 1000}}).size(), 200u);
    // Text and negative numbers are refused, not adjusted the way 0 is.
    for (json bad : {json("10"), json(-1)})
        EXPECT_EQ(fails(tools::list_tasks, {{"limit", bad}}).code, vl_core::kInvalidParams);
}

// Unlike the main list, status comes first: "done-urgent" has priority 0 but ends up last. Open
// subtasks follow by priority, then by creation time, oldest first.
TEST_F(Tasks, Subtasks) {
    auto parent = task("parent");
    task("done-urgent", "parent_task_id, status, priority", std::to_string(parent) + ", 1, 0");
    task("open-low", "parent_task_id, priority", std::to_string(parent) + ", 2");
    // The later one is inserted first, so the expected order cannot come from the insertion order.
    task("open-normal-late", "parent_task_id, created_at",
         std::to_string(parent) + ", '2024-02-01'");
    task("open-normal-early", "parent_task_id, created_at",
         std::to_string(parent) + ", '2024-01-01'");
    EXPECT_EQ(titles(ok_json(tools::list_subtasks, {{"parent_task_id", std::to_string(parent)}})),
              (std::vector<std::string>{"open-normal-early", "open-normal-late", "open-low",
                                        "done-urgent"}));
    EXPECT_EQ(ok_json(tools::list_subtasks, {{"parent_task_id", parent}, {"limit", 0}}).size(), 1u);
    // An unknown parent gives an empty list, whereas an empty id already fails in decoding.
    EXPECT_EQ(ok(tools::list_subtasks, {{"parent_task_id", 999}}), "[]");
    EXPECT_EQ(fails(tools::list_subtasks, {{"parent_task_id", ""}}).message,
              "failed to deserialize parameters: cannot parse integer from empty string");
}

TEST_F(Tasks, CreateTask) {
    auto raw = ok(tools::create_task, {{"title", "  Write report "}});
    auto j = json::parse(raw);
    std::int64_t id = j["id"];
    EXPECT_EQ(raw, "{\"id\":" + std::to_string(id) + ",\"title\":\"Write report\"}");
    // Joins the stored defaults into one string: priority 1, not important, status 0, no due date,
    // no description, a 36-character uuid and no parent. Each nullable column needs ifnull,
    // because joining a NULL with || would make the whole result NULL.
    EXPECT_EQ(
        value<std::string>(
            "SELECT priority || '|' || important || '|' || status || '|' || "
            "ifnull(due_date, 'null') || '|' || ifnull(description, 'null') || '|' || "
            "length(stable_uuid) || '|' || ifnull(parent_task_id, 'null') FROM tasks WHERE id = ?1",
            id),
        "1|0|0|null|null|36|null");
    // Priority and due date are stored as given, without a range or date check. The empty
    // description is kept as empty text, hence the trailing bar in the expected string.
    id = ok_json(tools::create_task, {{"title", "x"},
                                      {"priority", "9"},
                                      {"due_date", "next week"},
                                      {"important", true},
                                      {"description", ""}})["id"];
    EXPECT_EQ(value<std::string>("SELECT priority || '|' || important || '|' || due_date || '|' || "
                                 "description FROM tasks WHERE id = ?1",
                                 id),
              "9|1|next week|");

    EXPECT_EQ(fails(tools::create_task, {{"title", "x"}, {"important", 1}}).code,
              vl_core::kInvalidParams);
    // The blank title is still reported with the lock poisoned, so that check must not depend on
    // the lock. In read-only mode the refusal comes before the title check.
    poison_tool_lock();
    EXPECT_EQ(fails(tools::create_task, {{"title", "   "}}).message, "title 不能为空");
    ctx_.writable = false;
    EXPECT_EQ(fails(tools::create_task, {{"title", ""}}).message,
              vl_core::read_only_error(false).error().message);
}

TEST_F(Tasks, UpdateTask) {
    // The task is marked deleted and carries an old timestamp: a deleted task can still be
    // updated, and any change of updated_at is easy to see.
    auto id = task("t", "updated_at, is_deleted", "'2000-01-01 00:00:00', 1");
    // An empty title is accepted on update and overwrites the old one, although create_task
    // refuses it.
    EXPECT_EQ(ok(tools::update_task, {{"id", id}, {"mark_done", true}, {"title", ""}}),
              "{\"id\":" + std::to_string(id) + ",\"updated\":true}");
    // Reads as title, status, whether completed_at is set, whether updated_at moved away from the
    // old stamp, priority, importance and due date. "|1|1|1|1|0|null" is thus an empty title on a
    // finished, freshly touched task.
    auto state = [&] {
        return value<std::string>(
            "SELECT title || '|' || status || '|' || (completed_at IS NOT NULL) || '|' || "
            "(updated_at <> '2000-01-01 00:00:00') || '|' || priority || '|' || important || '|' "
            "|| "
            "ifnull(due_date, 'null') FROM tasks WHERE id = ?1",
            id);
    };
    EXPECT_EQ(state(), "|1|1|1|1|0|null");
    // Sets the old stamp again, otherwise the second update could not be told apart from the
    // first.
    exec("UPDATE tasks SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", id);
    // Setting mark_done to false has to reset the status and also clear completed_at. The title is
    // not passed and stays empty.
    ok(tools::update_task, {{"id", std::to_string(id)},
                            {"mark_done", false},
                            {"priority", 2},
                            {"important", true},
                            {"due_date", "2024-05-01"}});
    EXPECT_EQ(state(), "|0|0|1|2|1|2024-05-01");

    // A null counts as a field that was not passed, so it neither satisfies the check nor clears
    // the due date.
    for (json args : {json{{"id", id}}, json{{"id", id}, {"due_date", nullptr}}}) {
        auto e = fails(tools::update_task, args);
        EXPECT_EQ(e.code, vl_core::kInvalidParams);
        EXPECT_EQ(e.message, "至少要传一个字段");
    }
    EXPECT_EQ(fails(tools::update_task, {{"id", 999}, {"title", "x"}}).message, "任务 999 不存在");
}

// Clearing the table lets the tests insert rows with ids of their own choosing and compare the
// complete list.
class Prompts : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        exec("DELETE FROM prompt_templates");
    }
};

TEST_F(Prompts, ListPromptsBySortOrderThenId) {
    EXPECT_EQ(ok(tools::list_prompts), "[]");
    // Ids 3 and 5 share sort order 0 and are ordered by id. Id 1 comes last because its sort order
    // is 2.
    exec("INSERT INTO prompt_templates (id, title, prompt, sort_order) VALUES (1, 'late', 'p', 2)");
    exec(
        "INSERT INTO prompt_templates (id, title, prompt, sort_order, enabled, is_builtin, "
        "builtin_code, description) VALUES (5, 'b', 'p', 0, 0, 1, 'summarize', 'd')");
    exec("INSERT INTO prompt_templates (id, title, prompt, sort_order) VALUES (3, 'a', 'p', 0)");
    // Disabled prompts are listed too. A description that was never set shows as empty text, while
    // a missing builtin_code shows as null.
    EXPECT_EQ(ok(tools::list_prompts, {{"x", 1}}),
              "[{\"id\":3,\"title\":\"a\",\"description\":\"\",\"builtin_code\":null,"
              "\"is_builtin\":false,\"enabled\":true},"
              "{\"id\":5,\"title\":\"b\",\"description\":\"d\",\"builtin_code\":\"summarize\","
              "\"is_builtin\":true,\"enabled\":false},"
              "{\"id\":1,\"title\":\"late\",\"description\":\"\",\"builtin_code\":null,"
              "\"is_builtin\":false,\"enabled\":true}]");
}

TEST_F(Prompts, GetPromptByIdFirstThenCode) {
    // The prompt is disabled and has a code without being marked built-in, so the test shows that
    // neither state hides it and that the two columns are reported independently.
    exec(
        "INSERT INTO prompt_templates (id, title, prompt, output_mode, icon, builtin_code, "
        "enabled) "
        "VALUES (3, 'Sum', 'Summarize {{text}}', 'append', '✨', 'summarize', 0)");
    exec("INSERT INTO prompt_templates (id, title, prompt) VALUES (4, 'Plain', 'p')");
    EXPECT_EQ(ok(tools::get_prompt, {{"id", "3"}}),
              "{\"id\":3,\"title\":\"Sum\",\"description\":\"\",\"prompt\":\"Summarize {{text}}\","
              "\"output_mode\":\"append\",\"icon\":\"✨\",\"is_builtin\":false,"
              "\"builtin_code\":\"summarize\",\"enabled\":false}");
    EXPECT_EQ(ok_json(tools::get_prompt, {{"builtin_code", "summarize"}})["id"], 3);
    // When both are given, the id decides and the code is ignored.
    EXPECT_EQ(ok_json(tools::get_prompt, {{"id", 4}, {"builtin_code", "summarize"}})["id"], 4);
    auto plain = ok_json(tools::get_prompt, {{"id", 4}});
    EXPECT_TRUE(plain["icon"].is_null());
    EXPECT_TRUE(plain["builtin_code"].is_null());
    EXPECT_EQ(plain["output_mode"], "replace");

    struct Case {
        json args;
        const char* message;
    };
    // A null or blank id counts as not passed. An id that matches nothing does not fall back to
    // the code, an empty code counts as passed but finds nothing, and codes are case-sensitive.
    const Case cases[] = {
        {json::object(), "必须传 id 或 builtin_code 之一"},
        {{{"id", nullptr}}, "必须传 id 或 builtin_code 之一"},
        {{{"id", " "}}, "必须传 id 或 builtin_code 之一"},
        {{{"id", 99}, {"builtin_code", "summarize"}}, "提示词模板不存在"},
        {{{"builtin_code", ""}}, "提示词模板不存在"},
        {{{"builtin_code", "Summarize"}}, "提示词模板不存在"},
    };
    for (const auto& c : cases) {
        auto e = fails(tools::get_prompt, c.args);
        EXPECT_EQ(e.code, vl_core::kInvalidParams);
        EXPECT_EQ(e.message, c.message) << c.args.dump();
    }
    EXPECT_EQ(fails(tools::get_prompt, {{"builtin_code", 3}}).code, vl_core::kInvalidParams);
}

}  // namespace
