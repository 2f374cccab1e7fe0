// Note templates: the built-in rows, the commands that write and read them,
// the variables, and notes made from a template.
#include "services/templates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "trash_fixture.h"

namespace tpl = velmora::services::templates;
using namespace std::chrono;

namespace {

// Drives the template commands on a fresh database and checks replies, error texts and stored
// rows. make stores a template through its command and render asks for its text by id, while today
// calls the renderer directly to get the expected text wherever a command falls back to the
// current day. exec and value reach past the commands into the tables, to set up states or read
// columns the replies leave out. One test hands the renderer a fixed clock instead of using
// commands.
class Templates : public trash_test::CommandTest {
  protected:
    std::int64_t make(const std::string& name, const std::string& content) {
        return ok("create_template",
                  {{"input", {{"name", name}, {"description", ""}, {"content", content}}}})["id"]
            .get<std::int64_t>();
    }

    std::string render(std::int64_t id, nlohmann::json extra = nlohmann::json::object()) {
        // extra carries the optional arguments, such as forDate and title; it is taken by value,
        // so adding the id does not change the caller's object.
        extra["templateId"] = id;
        return ok("render_template_content", extra).get<std::string>();
    }

    // Today's values as the renderer writes them.
    static std::string today(const std::string& text) {
        // The title is empty here, so a {{title}} in the text would vanish; callers write the
        // expected title in themselves.
        return tpl::render_template_variables(text, "", std::nullopt);
    }
};

TEST_F(Templates, ANewDatabaseHoldsTheFourBuiltInsInOrder) {
    auto list = ok("list_templates");
    std::vector<std::string> names;
    std::int64_t last = 0;
    for (const auto& t : list) {
        names.push_back(t["name"]);
        // Strictly rising ids show the list order, and starting from 0 makes the first one
        // positive too.
        EXPECT_GT(t["id"].get<std::int64_t>(), last);
        last = t["id"];
    }
    EXPECT_EQ(names, (std::vector<std::string>{"会议记录", "读书笔记", "周报", "项目文档"}));
    EXPECT_EQ(list[2]["description"], "总结本周工作和下周计划");
    // The record: five fields, no sync columns.
    std::vector<std::string> keys;
    for (const auto& item : list[0].items()) keys.push_back(item.key());
    // Comparing vectors checks the order of the fields as well as their names.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "description", "content", "created_at"}));
    EXPECT_EQ(ok("get_template", {{"id", list[1]["id"]}}), list[1]);
}

TEST_F(Templates, CreateAndUpdateCheckTheNameAndStoreItAsSent) {
    auto before = value<std::int64_t>("SELECT COUNT(*) FROM note_templates");
    // The name is a space, a tab and a full-width space, so the blank check has to know more than
    // ASCII white space.
    const nlohmann::json blank = {{"name", " \t　"}, {"description", "d"}, {"content", "c"}};
    EXPECT_EQ(error("create_template", {{"input", blank}}), "参数无效: 模板名称不能为空");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM note_templates"), before);

    // An array is read by position as name, description, content. The spaces round the name are
    // kept, since only the check looks past them, and {{date}} is stored unrendered.
    auto made = ok("create_template", {{"input", {"  周会  ", "每周", "{{date}}"}}});
    EXPECT_EQ(made["name"], "  周会  ");
    EXPECT_EQ(made["content"], "{{date}}");
    // 19 characters is the length of "2000-01-01 00:00:00", the form without fractions or zone.
    EXPECT_EQ(made["created_at"].get<std::string>().size(), 19u);
    auto id = made["id"].get<std::int64_t>();
    EXPECT_EQ(
        value<std::int64_t>("SELECT stable_uuid IS NOT NULL FROM note_templates WHERE id = ?1", id),
        1);

    // The time is moved far back because an update within the same second as the creation could
    // otherwise leave an equal text, and the check below would prove nothing.
    exec("UPDATE note_templates SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", id);
    auto changed =
        ok("update_template",
           {{"id", id}, {"input", {{"name", "月会"}, {"description", "x"}, {"content", ""}}}});
    EXPECT_EQ(changed["name"], "月会");
    EXPECT_EQ(changed["created_at"], made["created_at"]);
    EXPECT_NE(value<std::string>("SELECT updated_at FROM note_templates WHERE id = ?1", id),
              "2000-01-01 00:00:00");
    // An existing id with a blank name fails on the name; a good name with an unknown id, next,
    // fails as not found.
    EXPECT_EQ(error("update_template", {{"id", id}, {"input", blank}}),
              "参数无效: 模板名称不能为空");
    EXPECT_EQ(
        error("update_template",
              {{"id", 999}, {"input", {{"name", "n"}, {"description", ""}, {"content", ""}}}}),
        "未找到: 模板 999 不存在");
}

TEST_F(Templates, InputIsAnObjectOrAnArrayOfItsThreeTexts) {
    // Each pair is an input and the end of its error: a bare string, an array one short, an object
    // lacking a key, and a number where a text belongs.
    const std::pair<nlohmann::json, std::string> bad[] = {
        {"x", "invalid type: string \"x\", expected struct NoteTemplateInput"},
        {{"a", "b"}, "invalid length 2, expected struct NoteTemplateInput with 3 elements"},
        {{{"name", "n"}, {"content", ""}}, "missing field `description`"},
        {{{"name", 5}, {"description", ""}, {"content", ""}},
         "invalid type: integer `5`, expected a string"},
    };
    for (const auto& [input, reason] : bad)
        EXPECT_EQ(error("create_template", {{"input", input}}),
                  "invalid args `input` for command `create_template`: " + reason)
            << input.dump();
}

TEST_F(Templates, DeleteLeavesATombstoneAndNeverFails) {
    auto first = ok("list_templates")[0]["id"].get<std::int64_t>();
    EXPECT_TRUE(ok("delete_template", {{"id", first}}).is_null());
    // The tombstone names the row by kind and stable_uuid rather than by id. For this built-in the
    // latter is "preset:" and its name.
    EXPECT_EQ(value<std::string>("SELECT kind || '|' || stable_uuid FROM sync_tombstones"),
              "note_template|preset:会议记录");
    // The row is already gone, yet the answer is the same null; three of the four built-ins
    // remain.
    EXPECT_TRUE(ok("delete_template", {{"id", first}}).is_null());
    EXPECT_EQ(ok("list_templates").size(), 3u);
}

TEST_F(Templates, AMissingTemplateIsTheNoRowsDatabaseError) {
    const std::string no_rows = "数据库错误: Query returned no rows";
    EXPECT_EQ(error("get_template", {{"id", 999}}), no_rows);
    EXPECT_EQ(error("render_template_content", {{"templateId", 999}}), no_rows);
    EXPECT_EQ(error("create_note_from_template", {{"templateId", 999}}), no_rows);
    // The template is needed before a note can be made, so the failed call leaves no note behind.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 0);
}

TEST_F(Templates, RenderingForAChosenDateOrToday) {
    auto id = make("周报", "{{date}} {{weekday}} {{title}}");
    // The title is trimmed before it goes in: "  周报  " becomes "周报".
    EXPECT_EQ(render(id, {{"forDate", "2024-03-04"}, {"title", "  周报  "}}),
              "2024-03-04 星期一 周报");
    // No title: the template's name.
    EXPECT_EQ(render(id, {{"forDate", "2024-03-10"}}), "2024-03-10 星期日 周报");
    // A month 13, a 29 February outside a leap year, free text and slashes: each gives today's
    // date instead of an error.
    for (const char* not_a_date : {"2024-13-01", "2023-02-29", "next monday", "2024/03/04"})
        EXPECT_EQ(render(id, {{"forDate", not_a_date}, {"title", "t"}}),
                  today("{{date}} {{weekday}}") + " t")
            << not_a_date;
    EXPECT_EQ(render(id, {{"title", "t"}}), today("{{date}} {{weekday}}") + " t");
    // The title goes in last and as written.
    EXPECT_EQ(render(id, {{"forDate", "2024-03-04"}, {"title", "{{date}}"}}),
              "2024-03-04 星期一 {{date}}");
}

TEST_F(Templates, OnlyTheExactVariablesAreReplaced) {
    // The clock's day and the chosen date differ on purpose. The result takes the date parts and
    // weekday from d but 09:05 from now, padded to two digits.
    const tpl::LocalNow now{year_month_day{year(2024), month(1), day(7)}, 9, 5};
    const auto d = year_month_day{year(2024), month(2), day(29)};
    EXPECT_EQ(tpl::render_template_variables(
                  "{{datetime}}|{{time}}|{{year}}/{{month}}/{{day}}|{{weekday}}|{{title}}{{title}}",
                  "T", d, now),
              "2024-02-29 09:05|09:05|2024/02/29|星期四|TT");
    // Without a date: the clock's day.
    EXPECT_EQ(tpl::render_template_variables("{{date}} {{weekday}}", "", std::nullopt, now),
              "2024-01-07 星期日");
    // Spaces inside the braces, other letter case, unknown names and single braces all stay. In
    // {{{title}} the match starts at the second brace, so one brace is left before the x.
    const std::string untouched = "{{ date }} {{Date}} {{DATE}} {{today}} {date} {{{title}}";
    EXPECT_EQ(tpl::render_template_variables(untouched, "x", d, now),
              "{{ date }} {{Date}} {{DATE}} {{today}} {date} {x");
}

TEST_F(Templates, NoteFromATemplate) {
    auto id = make("日报模板", "<h1>{{title}}</h1><p>{{date}}</p>");
    // A title of spaces counts as none, so the template's name takes its place in both the title
    // and the rendered content.
    auto note = ok("create_note_from_template", {{"templateId", id}, {"title", "   "}});
    EXPECT_EQ(note["title"], "日报模板");
    EXPECT_EQ(note["content"], today("<h1>日报模板</h1><p>{{date}}</p>"));
    EXPECT_TRUE(note["folder_id"].is_null());

    auto f = folder("工作");
    auto filed =
        ok("create_note_from_template", {{"templateId", id}, {"title", " 周一 "}, {"folderId", f}});
    EXPECT_EQ(filed["title"], "周一");
    EXPECT_EQ(filed["folder_id"], f);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 2);

    // A template whose name is blank cannot name a note.
    exec("UPDATE note_templates SET name = ' ' WHERE id = ?1", id);
    // No title is sent and the fallback is a single space, so nothing is left to name the note.
    // The name was set by SQL because update_template refuses a blank one.
    EXPECT_EQ(error("create_note_from_template", {{"templateId", id}}),
              "参数无效: 笔记标题不能为空");
}

}  // namespace
