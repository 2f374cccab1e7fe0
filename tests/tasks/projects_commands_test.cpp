// The project commands through the dispatcher on a real database file: the
// record and its counts of top-level live tasks, the list with and without
// archived projects, partial updates with their clear flags, and the soft
// delete that takes the live tasks out of the project.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_helpers.h"
#include "state_fixture.h"

namespace {

using json = nlohmann::json;
using answer = nlohmann::ordered_json;
using test_support::ids_of;
using test_support::keys_of;

// A stamp far in the past for seeded rows. Whether a command touched a row shows in updated_at
// being different from it.
constexpr const char* kOld = "2000-01-01 00:00:00";

class ProjectCommands : public test_support::StateCommandTest {
  protected:
    std::int64_t create(json input) {
        return ok("create_project", {{"input", std::move(input)}}).get<std::int64_t>();
    }
    // Writes the row directly, so a test can set the sort order and the archived and deleted marks
    // without going through the commands under test. It leaves stable_uuid out.
    std::int64_t project_row(const std::string& name, std::int64_t sort_order = 0,
                             bool archived = false, bool deleted = false) {
        return exec(
            "INSERT INTO projects (name, sort_order, archived, is_deleted, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5)",
            name, sort_order, std::int64_t{archived}, std::int64_t{deleted}, kOld);
    }
    // Statuses are 0 for open, 1 for done and 2 for abandoned. A parent makes the row a sub-task,
    // and the parent need not belong to the same project.
    std::int64_t task(std::int64_t project, std::int64_t status = 0, bool deleted = false,
                      std::optional<std::int64_t> parent = std::nullopt) {
        return exec(
            "INSERT INTO tasks (title, project_id, status, is_deleted, parent_task_id, updated_at) "
            "VALUES ('t', ?1, ?2, ?3, ?4, ?5)",
            project, status, std::int64_t{deleted}, parent, kOld);
    }
    answer get(std::int64_t id) { return ok("get_project", {{"id", id}}); }
    // A successful update answers null, so the tests read the changed fields back from the
    // database.
    void update(std::int64_t id, json input) {
        EXPECT_TRUE(ok("update_project", {{"id", id}, {"input", std::move(input)}}).is_null());
    }
    // The column name becomes part of the SQL text and only the id is bound, so it is meant for
    // the literals in these tests. It also reads deleted projects, which get_project answers with
    // null.
    template <class T>
    T column(const std::string& name, std::int64_t id) {
        return value<T>("SELECT " + name + " FROM projects WHERE id = ?1", id);
    }
    std::int64_t project_count() { return value<std::int64_t>("SELECT COUNT(*) FROM projects"); }
};

TEST_F(ProjectCommands, CreateAnswersTheIdOfAFreshActiveProject) {
    // U+3000 is the ideographic space. It is trimmed from the ends like a plain space, while the
    // space inside the name stays. The unknown key "other" is ignored and not refused.
    auto id = create({{"name", "\u3000 发布 1.0 "},
                      {"description", ""},
                      {"startDate", "明天"},
                      {"endDate", "2024-13-45"},
                      {"other", true}});
    auto project = get(id);
    // The comparison is on an ordered vector, so it fixes the order of the keys as well as their
    // names.
    EXPECT_EQ(
        keys_of(project),
        (std::vector<std::string>{"id", "name", "description", "color", "startDate", "endDate",
                                  "archived", "sortOrder", "createdAt", "updatedAt",
                                  "activeTaskCount", "doneTaskCount", "stableUuid", "isDeleted"}));
    EXPECT_EQ(project["id"], id);
    EXPECT_EQ(project["name"], "发布 1.0");
    EXPECT_EQ(project["description"], "");
    EXPECT_EQ(project["color"], "#1677ff");
    EXPECT_EQ(project["startDate"], "明天");  // dates are stored unchecked
    EXPECT_EQ(project["endDate"], "2024-13-45");
    EXPECT_EQ(project["archived"], false);
    EXPECT_EQ(project["sortOrder"], 0);
    EXPECT_EQ(project["activeTaskCount"], 0);
    EXPECT_EQ(project["doneTaskCount"], 0);
    EXPECT_EQ(project["isDeleted"], false);
    // 19 characters are the length of "YYYY-MM-DD HH:MM:SS".
    EXPECT_EQ(project["createdAt"].get<std::string>().size(), 19u);
    auto uuid = project["stableUuid"].get<std::string>();
    EXPECT_EQ(uuid.size(), 36u);
    // After 8 digits, a dash, 4 digits and another dash, index 14 holds the version digit of a
    // UUID; 4 marks a random one.
    EXPECT_EQ(uuid[14], '4');
    // A second project must get a different id, which a constant would not pass.
    EXPECT_NE(column<std::string>("stable_uuid", create({{"name", "second"}})), uuid);

    // Without a stable id the key is left out.
    exec("UPDATE projects SET stable_uuid = NULL WHERE id = ?1", id);
    EXPECT_FALSE(get(id).contains("stableUuid"));

    struct ColorCase {
        json color;
        std::string stored;
    };
    // A null or blank colour falls back to the default. Any other text is stored exactly as sent,
    // so " #00ff00 " keeps its spaces, unlike the name.
    for (const auto& c : std::vector<ColorCase>{{nullptr, "#1677ff"},
                                                {"", "#1677ff"},
                                                {" \t\u3000", "#1677ff"},
                                                {" #00ff00 ", " #00ff00 "}}) {
        json input = {{"name", "p"}, {"color", c.color}};
        EXPECT_EQ(column<std::string>("color", create(input)), c.stored) << c.color;
    }

    auto before = project_count();
    for (const char* blank : {"", "  ", "\u3000\n"})
        EXPECT_EQ(error("create_project", {{"input", {{"name", blank}}}}),
                  "参数无效: 项目名称不能为空");
    // The count is taken before the loop to show that a refused name leaves no row behind.
    EXPECT_EQ(project_count(), before);
}

TEST_F(ProjectCommands, CountsTopLevelLiveTasksOnly) {
    auto busy = project_row("busy");
    // The busy project ends up with two open top-level tasks, this one and the next, and one done
    // task. The abandoned task, the sub-tasks and the deleted tasks add nothing.
    auto open_a = task(busy);
    task(busy, 0);
    task(busy, 1);
    task(busy, 2);                 // abandoned: in neither count
    task(busy, 0, false, open_a);  // sub-tasks
    task(busy, 1, false, open_a);
    task(busy, 0, true);  // deleted
    task(busy, 1, true);
    auto quiet = project_row("quiet");
    // This parent lives in the busy project with status 2, so it does not change the counts there.
    // Its open child in the quiet project still counts as a sub-task: having a parent decides, not
    // whether the parent is in the same project.
    auto parent_elsewhere = task(busy, 2);
    task(quiet, 0, false, parent_elsewhere);
    task(quiet, 1, true);
    task(quiet, 2);
    auto empty = project_row("empty");

    struct Counts {
        std::int64_t project, active, done;
    };
    const std::vector<Counts> expected = {{busy, 2, 1}, {quiet, 0, 0}, {empty, 0, 0}};
    auto list = ok("list_projects");
    // Has to stop the test on a mismatch, because the loop below pairs list[i] with expected[i] by
    // position.
    ASSERT_EQ(ids_of(list), (std::vector<std::int64_t>{busy, quiet, empty}));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The list and the single record must report the same counts, so each project is checked
        // through both commands.
        for (const answer& record : {answer(list[i]), get(expected[i].project)}) {
            EXPECT_EQ(record["activeTaskCount"], expected[i].active) << record["name"];
            EXPECT_EQ(record["doneTaskCount"], expected[i].done) << record["name"];
        }
    }
}

TEST_F(ProjectCommands, ListLeavesOutArchivedUnlessAskedAndDeletedAlways) {
    // Rows are inserted out of their sort order on purpose: "second" has 2, while "first" and
    // "tie" share 1. The expected list therefore shows sorting by sort_order, with the earlier row
    // first among equals.
    auto second = project_row("second", 2);
    auto first = project_row("first", 1);
    auto archived = project_row("archived", 0, true);
    project_row("deleted", 0, false, true);
    project_row("archived and deleted", 0, true, true);
    auto tie = project_row("tie", 1);

    const std::vector<std::int64_t> active = {first, tie, second};
    EXPECT_EQ(ids_of(ok("list_projects")), active);
    // An explicit null means the same as leaving the argument out.
    EXPECT_EQ(ids_of(ok("list_projects", {{"includeArchived", nullptr}})), active);
    EXPECT_EQ(ids_of(ok("list_projects", {{"includeArchived", false}})), active);
    // The archived project has the lowest sort order, 0, and still comes last, so active projects
    // go ahead of archived ones before the sort order is considered.
    EXPECT_EQ(ids_of(ok("list_projects", {{"includeArchived", true}})),
              (std::vector<std::int64_t>{first, tie, second, archived}));
    EXPECT_EQ(ok("list_projects", {{"includeArchived", true}})[3]["archived"], true);
}

TEST_F(ProjectCommands, GetIsNullForMissingOrDeletedAndFailsOnAnUnreadableRow) {
    auto live = project_row("live");
    auto deleted = project_row("deleted", 0, false, true);
    EXPECT_EQ(get(live)["name"], "live");
    EXPECT_TRUE(get(deleted).is_null());
    EXPECT_TRUE(get(999).is_null());

    // A row that cannot be read is a failure, not an absent project.
    auto damaged = exec("INSERT INTO projects (name) VALUES (CAST(X'FF' AS TEXT))");
    // rfind with position 0 can only match at the start, so a result of 0 means the text begins
    // with the database error prefix. The rest of the message is left open.
    EXPECT_EQ(error("get_project", {{"id", damaged}}).rfind("数据库错误: ", 0), 0u);
    // One unreadable row fails the whole list; it is not silently skipped.
    EXPECT_EQ(error("list_projects").rfind("数据库错误: ", 0), 0u);
}

TEST_F(ProjectCommands, UpdateChangesOnlyTheGivenFieldsAndMovesUpdatedAt) {
    auto id = create({{"name", "p"}, {"description", "d"}, {"startDate", "s"}, {"endDate", "e"}});
    struct Case {
        const char* what;
        json input;
        const char* column;
        std::optional<std::string> stored;  // none: NULL
    };
    // The cases run in this order on one project and build on each other. A clear flag wins when a
    // new value comes with it, and each clear case stands before the one that sets the same field
    // again, so the set case starts from NULL.
    const std::vector<Case> cases = {
        {"trimmed name", {{"name", " 新名字 "}}, "name", "新名字"},
        {"clear wins over a description",
         {{"description", "x"}, {"clearDescription", true}},
         "description",
         std::nullopt},
        {"description", {{"description", ""}}, "description", ""},
        {"colour as sent", {{"color", ""}}, "color", ""},
        {"clear start", {{"startDate", "x"}, {"clearStartDate", true}}, "start_date", std::nullopt},
        {"start", {{"startDate", "2024-05-01"}}, "start_date", "2024-05-01"},
        {"clear end", {{"endDate", "x"}, {"clearEndDate", true}}, "end_date", std::nullopt},
        {"end", {{"endDate", "2024-06-01"}}, "end_date", "2024-06-01"},
        {"archive", {{"archived", true}}, "archived", "1"},
        {"unarchive", {{"archived", false}}, "archived", "0"},
        {"sort order", {{"sortOrder", -5}}, "sort_order", "-5"},
    };
    for (const auto& c : cases) {
        // The stamp is put back before each update, so every case has to move it by itself.
        exec("UPDATE projects SET updated_at = ?1 WHERE id = ?2", kOld, id);
        update(id, c.input);
        // The cast lets text and integer columns share one expected type, for example "-5" for the
        // sort order. NULL stays NULL and matches an empty optional.
        EXPECT_EQ(value<std::optional<std::string>>(std::string("SELECT CAST(") + c.column +
                                                        " AS TEXT) FROM projects WHERE id = ?1",
                                                    id),
                  c.stored)
            << c.what;
        EXPECT_NE(column<std::string>("updated_at", id), kOld) << c.what;
    }
    // Both were written early in the list, so they show that the later updates did not disturb
    // fields they did not name.
    EXPECT_EQ(column<std::string>("name", id), "新名字");
    EXPECT_EQ(column<std::string>("start_date", id), "2024-05-01");

    // A deleted project's fields can still change.
    exec("UPDATE projects SET is_deleted = 1, updated_at = ?1 WHERE id = ?2", kOld, id);
    update(id, {{"name", "renamed"}});
    EXPECT_EQ(column<std::string>("name", id), "renamed");
    EXPECT_NE(column<std::string>("updated_at", id), kOld);
}

TEST_F(ProjectCommands, UpdateRefusals) {
    auto id = create({{"name", "keep"}});
    exec("UPDATE projects SET updated_at = ?1 WHERE id = ?2", kOld, id);
    // An update without any change and an update of a missing id get the same answer, because the
    // text covers both.
    const std::string nothing = "未找到: 项目 " + std::to_string(id) + " 不存在或无变更";
    struct Case {
        std::int64_t id;
        json input;
        std::string answer;
    };
    // A clear flag that is false counts as no change, and so does an unknown key. A blank name
    // refuses the whole input, including the valid colour beside it. 2147483648 is one more than
    // the largest 32-bit integer, so it already fails while the arguments are read.
    const std::vector<Case> cases = {
        {id, json::object(), nothing},
        {id, {{"unknown", 1}, {"clearDescription", false}}, nothing},
        {id, {{"name", " \u3000"}, {"color", "#000"}}, "参数无效: 项目名称不能为空"},
        {999, {{"name", "x"}}, "未找到: 项目 999 不存在或无变更"},
        {id,
         {{"sortOrder", 2147483648LL}},
         "invalid args `input` for command `update_project`: invalid value: integer "
         "`2147483648`, expected i32"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error("update_project", {{"id", c.id}, {"input", c.input}}), c.answer) << c.input;
    EXPECT_EQ(column<std::string>("name", id), "keep");
    // The colour sent together with the blank name was not stored, so a refused update is not
    // applied in part.
    EXPECT_EQ(column<std::string>("color", id), "#1677ff");
    EXPECT_EQ(column<std::string>("updated_at", id), kOld);
}

TEST_F(ProjectCommands, DeleteTakesLiveTasksOutAndMarksTheProject) {
    auto project = project_row("p");
    auto other = project_row("other");
    auto live = task(project);
    // The sub-task carries the project id itself, so it has to be taken out in its own right and
    // not through its parent.
    auto live_sub = task(project, 0, false, live);
    auto deleted = task(project, 0, true);
    auto elsewhere = task(other);

    EXPECT_TRUE(ok("delete_project", {{"id", project}}).is_null());
    EXPECT_EQ(column<std::int64_t>("is_deleted", project), 1);
    EXPECT_NE(column<std::string>("updated_at", project), kOld);
    // Live tasks survive the deletion of their project: they lose the project id and get a new
    // stamp.
    for (auto t : {live, live_sub}) {
        EXPECT_EQ(
            value<std::optional<std::int64_t>>("SELECT project_id FROM tasks WHERE id = ?1", t),
            std::nullopt);
        EXPECT_NE(value<std::string>("SELECT updated_at FROM tasks WHERE id = ?1", t), kOld);
    }
    // A task that was already deleted keeps its link to the project and its old stamp, and so does
    // a task of another project.
    for (auto [t, owner] : {std::pair{deleted, project}, std::pair{elsewhere, other}}) {
        EXPECT_EQ(value<std::int64_t>("SELECT project_id FROM tasks WHERE id = ?1", t), owner);
        EXPECT_EQ(value<std::string>("SELECT updated_at FROM tasks WHERE id = ?1", t), kOld);
    }
    EXPECT_TRUE(get(project).is_null());
    EXPECT_EQ(ids_of(ok("list_projects", {{"includeArchived", true}})),
              (std::vector<std::int64_t>{other}));

    const std::string gone = "未找到: 项目 " + std::to_string(project) + " 不存在";
    // Deleting twice is an error and not a repeat of the first success.
    EXPECT_EQ(error("delete_project", {{"id", project}}), gone);
    EXPECT_EQ(error("delete_project", {{"id", 999}}), "未找到: 项目 999 不存在");
    // A live task still pointing at the deleted project is taken out all the same.
    auto stray = task(project);
    // The command reports "not found" and the stray task has still lost its project afterwards.
    // The change to the tasks is kept even when no project is marked, so an error from this
    // command does not mean that nothing was written.
    EXPECT_EQ(error("delete_project", {{"id", project}}), gone);
    EXPECT_EQ(
        value<std::optional<std::int64_t>>("SELECT project_id FROM tasks WHERE id = ?1", stray),
        std::nullopt);
}

TEST_F(ProjectCommands, ArgumentsAndALockedDatabase) {
    struct Case {
        const char* command;
        json payload;
        std::string answer;
    };
    // The message names the argument, the command and what was expected. A missing key and a null
    // are told apart, 1 is not taken for true, and 1.5 is not rounded to an id.
    const std::vector<Case> cases = {
        {"create_project",
         {{"input", {{"description", "d"}}}},
         "invalid args `input` for command `create_project`: missing field `name`"},
        {"create_project",
         {{"input", {{"name", nullptr}}}},
         "invalid args `input` for command `create_project`: invalid type: null, expected a "
         "string"},
        {"list_projects",
         {{"includeArchived", 1}},
         "invalid args `includeArchived` for command `list_projects`: invalid type: integer `1`, "
         "expected a boolean"},
        {"get_project", json::object(),
         "invalid args `id` for command `get_project`: command get_project missing required key "
         "id"},
        {"delete_project",
         {{"id", 1.5}},
         "invalid args `id` for command `delete_project`: invalid type: floating point `1.5`, "
         "expected i64"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.command, c.payload), c.answer) << c.payload;
    // Both refused create calls failed before any row was written.
    EXPECT_EQ(project_count(), 0);

    // Must be created while the lock still works. The calls below then have a real id and valid
    // arguments, so the lock is the only reason left for them to fail.
    auto id = create({{"name", "p"}});
    poison_db();
    const std::string poisoned = "poisoned lock: another task failed inside";
    // Reading commands fail on the poisoned lock just as the writing ones do.
    EXPECT_EQ(error("list_projects"), poisoned);
    EXPECT_EQ(error("get_project", {{"id", id}}), poisoned);
    EXPECT_EQ(error("create_project", {{"input", {{"name", "q"}}}}), poisoned);
    EXPECT_EQ(error("update_project", {{"id", id}, {"input", {{"name", "q"}}}}), poisoned);
    EXPECT_EQ(error("delete_project", {{"id", id}}), poisoned);
}

}  // namespace
