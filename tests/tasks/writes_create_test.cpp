// Creating tasks: what is stored for a bare title and for every field, the
// checks before anything is written, the links in one transaction with the
// task, the foreign keys and the identity each new task gets.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "database/tasks.h"
#include "writes_fixture.h"

namespace {

using tasks_writes_test::json;
using tasks_writes_test::TaskWritesTest;

// Accepts only the lower-case text form: hyphens at 8, 13, 18 and 23, and hex digits elsewhere.
// The length test comes first because the indexes 14 and 19 used at the end rely on it.
bool is_uuid_v4(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) {
            return false;
        }
    }
    // Position 14 holds the version digit. The top two bits of the digit at 19 are the variant, 10
    // in binary, which leaves 8, 9, a and b.
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

class CreateTask : public TaskWritesTest {};

TEST_F(CreateTask, TitleOnlyKeepsItsSpacesAndTakesTheDefaults) {
    auto answer = ok("create_task", {{"input", {{"title", "  买牛奶  "}}}});
    ASSERT_TRUE(answer.is_number_integer());
    auto id = answer.get<std::int64_t>();
    EXPECT_TRUE(woken());

    // Reads the row through the database layer instead of another command. The result has two
    // layers: the outer one says whether the query worked, the inner one whether the task was
    // found, so both are tested before the double dereference.
    auto task = velmora::database::tasks::get_task_with_links(*state_->db, id);
    ASSERT_TRUE(task && *task);
    const auto& t = **task;
    EXPECT_EQ(t.title, "  买牛奶  ");
    EXPECT_EQ(t.priority, 1);
    EXPECT_FALSE(t.important);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.kanban_stage, "todo");
    EXPECT_EQ(t.repeat_kind, "none");
    EXPECT_EQ(t.repeat_interval, 1);
    EXPECT_EQ(t.repeat_done_count, 0);
    EXPECT_FALSE(t.is_deleted);
    // An optional converts to bool by presence and not by value, so a default of 0 or an empty
    // string stored in one of these would fail here as well.
    EXPECT_FALSE(t.description || t.due_date || t.completed_at || t.remind_before_minutes ||
                 t.reminded_at || t.repeat_weekdays || t.repeat_until || t.repeat_count ||
                 t.source_batch_id || t.category_id || t.parent_task_id || t.project_id ||
                 t.start_date || t.snooze_until);
    EXPECT_TRUE(t.links.empty());
    // Nineteen characters is the length of a stamp such as "2025-03-10 08:00:00", without
    // fractions or zone.
    EXPECT_EQ(t.created_at.size(), 19u);
    EXPECT_EQ(t.updated_at, t.created_at);
    ASSERT_TRUE(t.stable_uuid);
    EXPECT_TRUE(is_uuid_v4(*t.stable_uuid)) << *t.stable_uuid;

    // important false stores 0 as well.
    auto plain = create(json{{"title", "x"}, {"important", false}});
    EXPECT_EQ(number(plain, "important"), 0);
}

TEST_F(CreateTask, EveryFieldIsStoredAsGiven) {
    // The referenced rows have to exist before the task does, since the database enforces these
    // foreign keys. exec hands back the id of the inserted row.
    auto category = exec("INSERT INTO task_categories (name) VALUES ('工作')");
    auto project = exec("INSERT INTO projects (name) VALUES ('P')");
    auto parent = create("parent");
    // The values are odd on purpose: padded text, a month 13, a date that is only a word, a
    // negative offset. Any trimming, parsing or normalising on the way to the row would change at
    // least one of them.
    auto id = create(json{{"title", "t"},
                          {"description", ""},
                          {"priority", 0},
                          {"important", true},
                          {"due_date", " 明天 "},
                          {"remind_before_minutes", -15},
                          {"repeat_kind", "weekly"},
                          {"repeat_interval", 3},
                          {"repeat_weekdays", " 1 , 3 "},
                          {"repeat_until", "2031-13-45"},
                          {"repeat_count", 4},
                          {"source_batch_id", " b "},
                          {"category_id", category},
                          {"parent_task_id", parent},
                          {"project_id", project},
                          {"start_date", "whenever"}});
    // An empty description stays an empty string. Stored as null it would read back as nullopt and
    // not equal "".
    EXPECT_EQ(text(id, "description"), "");
    EXPECT_EQ(number(id, "priority"), 0);
    EXPECT_EQ(number(id, "important"), 1);
    EXPECT_EQ(text(id, "due_date"), " 明天 ");
    EXPECT_EQ(number(id, "remind_before_minutes"), -15);
    EXPECT_EQ(text(id, "repeat_kind"), "weekly");
    EXPECT_EQ(number(id, "repeat_interval"), 3);
    EXPECT_EQ(text(id, "repeat_weekdays"), " 1 , 3 ");
    EXPECT_EQ(text(id, "repeat_until"), "2031-13-45");
    EXPECT_EQ(number(id, "repeat_count"), 4);
    EXPECT_EQ(text(id, "source_batch_id"), " b ");
    EXPECT_EQ(number(id, "category_id"), category);
    EXPECT_EQ(number(id, "parent_task_id"), parent);
    EXPECT_EQ(number(id, "project_id"), project);
    EXPECT_EQ(text(id, "start_date"), "whenever");
    // The counter is not among the inputs above and starts at 0 even for a repeating task.
    EXPECT_EQ(number(id, "repeat_done_count"), 0);

    // A weekday list is stored even when the kind says no repetition.
    auto plain = create(json{{"title", "t"}, {"repeat_weekdays", "2"}});
    EXPECT_EQ(text(plain, "repeat_kind"), "none");
    EXPECT_EQ(text(plain, "repeat_weekdays"), "2");
    // A null priority is no priority.
    EXPECT_EQ(number(create(json{{"title", "t"}, {"priority", nullptr}}), "priority"), 1);
}

TEST_F(CreateTask, ChecksComeFirstAndWriteNothing) {
    struct Case {
        json input;
        const char* expected;
    } cases[] = {
        {{{"title", "   "}}, "参数无效: 任务标题不能为空"},
        {{{"title", "\u3000\t"}}, "参数无效: 任务标题不能为空"},
        {{{"title", ""}, {"priority", 7}}, "参数无效: 任务标题不能为空"},
        {{{"title", "t"}, {"priority", 3}}, "参数无效: 非法的 priority: 3"},
        {{{"title", "t"}, {"priority", -1}, {"repeat_kind", "x"}}, "参数无效: 非法的 priority: -1"},
        {{{"title", "t"}, {"repeat_kind", "Daily"}}, "参数无效: 非法的 repeat_kind: Daily"},
        {{{"title", "t"}, {"repeat_interval", 0}}, "参数无效: repeat_interval 必须 >= 1"},
        {{{"title", "t"}, {"repeat_weekdays", "1,,3"}}, "参数无效: 非法的星期值: "},
        {{{"title", "t"}, {"repeat_count", 0}}, "参数无效: repeat_count 必须 >= 1"},
        // The repetition is checked before any link is looked at.
        {{{"title", "t"}, {"repeat_count", 0}, {"links", {{{"kind", "mail"}, {"target", "x"}}}}},
         "参数无效: repeat_count 必须 >= 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error("create_task", {{"input", c.input}}), c.expected) << c.input.dump();
    }
    // One count after the loop covers every case, as a row left by an earlier one would still be
    // there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
    EXPECT_FALSE(woken());
}

TEST_F(CreateTask, LinksAreStoredInOrderOrNotAtAll) {
    auto id = create(json{{"title", "t"},
                          {"links",
                           {{{"kind", "note"}, {"target", "12"}, {"label", "笔记"}},
                            {{"kind", "url"}, {"target", " https://a "}}}}});
    // The links must come back in the order given. The second has no label, which stays absent
    // instead of becoming an empty string, and its target keeps the spaces around it.
    auto task = velmora::database::tasks::get_task_with_links(*state_->db, id);
    ASSERT_TRUE(task && *task);
    ASSERT_EQ((*task)->links.size(), 2u);
    EXPECT_EQ((*task)->links[0].kind, "note");
    EXPECT_EQ((*task)->links[0].label, "笔记");
    EXPECT_EQ((*task)->links[1].target, " https://a ");
    EXPECT_FALSE((*task)->links[1].label);

    // The second of three links is refused: neither the task nor the first
    // link remains, and the third is never tried.
    const json bad_kind = {{"title", "t2"},
                           {"links",
                            {{{"kind", "url"}, {"target", "https://a"}},
                             {{"kind", "mail"}, {"target", "a@b"}},
                             {{"kind", "path"}, {"target", " "}}}}};
    EXPECT_EQ(error("create_task", {{"input", bad_kind}}), "参数无效: 非法的关联类型: mail");
    const json blank_target = {
        {"title", "t3"},
        {"links",
         {{{"kind", "url"}, {"target", "https://a"}}, {{"kind", "path"}, {"target", "\u3000"}}}}};
    EXPECT_EQ(error("create_task", {{"input", blank_target}}), "参数无效: 关联目标不能为空");
    // The remaining task and two links are those of the first, successful call. Both refused
    // inputs began with a valid url link, so a count of 3 or 4 links would mean that link had been
    // stored outside the transaction.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_links"), 2);
    EXPECT_FALSE(woken());

    // The rolled-back transaction leaves the connection usable.
    EXPECT_GT(create("after"), id);
}

TEST_F(CreateTask, MissingReferencesFailWithTheForeignKeyText) {
    // The tables are empty, so 999 refers to nothing. Each pass sets one key alone, which shows
    // that every one of the three is enforced; SQLite's text does not name the column, so the key
    // is added to the failure output.
    for (const char* key : {"parent_task_id", "category_id", "project_id"}) {
        EXPECT_EQ(error("create_task", {{"input", {{"title", "t"}, {key, 999}}}}),
                  "数据库错误: FOREIGN KEY constraint failed")
            << key;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
    EXPECT_FALSE(woken());
}

TEST_F(CreateTask, EachTaskGetsItsOwnIdentityAndSharesItsBatch) {
    auto a = create(json{{"title", "a"}, {"source_batch_id", "plan-1"}});
    auto b = create(json{{"title", "b"}, {"source_batch_id", "plan-1"}});
    EXPECT_NE(a, b);
    // A missing identity becomes "" and fails the length test of is_uuid_v4 with a readable
    // result, where dereferencing an empty optional would be undefined.
    auto ua = text(a, "stable_uuid").value_or("");
    auto ub = text(b, "stable_uuid").value_or("");
    EXPECT_TRUE(is_uuid_v4(ua)) << ua;
    EXPECT_TRUE(is_uuid_v4(ub)) << ub;
    EXPECT_NE(ua, ub);
    // The batch text is a shared label: a second task with the same one is stored beside the
    // first, not refused or merged.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE source_batch_id = 'plan-1'"), 2);

    // The array form of the record creates a task too.
    json seventeen = json::array({"c"});
    // The array starts with the title, so 16 nulls bring it to 17 entries. Position replaces the
    // key names here: the title comes first, and the nulls stand for fields left out.
    for (int i = 1; i < 17; ++i) seventeen.push_back(nullptr);
    EXPECT_EQ(text(create(seventeen), "title"), "c");
}

TEST_F(CreateTask, PoisonedLockFailsWithoutWaking) {
    poison_db();
    // The title is valid, so the failure comes from the lock and not from the argument checks.
    EXPECT_EQ(error("create_task", {{"input", {{"title", "t"}}}}),
              "poisoned lock: another task failed inside");
    EXPECT_FALSE(woken());
}

}  // namespace
