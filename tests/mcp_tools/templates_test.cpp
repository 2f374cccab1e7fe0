// list_templates, create_note_from_template and the placeholder rendering.
#include <gtest/gtest.h>

#include <ctime>

#include "tool_fixture.h"
#include "vl_core/tool_args.h"
#include "vl_core/tool_support.h"
#include "vl_core/tools.h"

namespace {

using namespace mcp_tools_test;
namespace tools = vl_core::tools;

// Builds the fixed local times used for the rendering checks. tm counts years from 1900 and months
// from 0, so 2024 and 3 are stored as 124 and 2, and -1 leaves the daylight-saving decision to
// mktime. Without the mktime call the weekday would stay 0, which is Sunday, for every date.
std::tm at(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    std::mktime(&tm);  // fills in the weekday
    return tm;
}

using test_support::local_today;

TEST(TemplateRendering, PlaceholdersTable) {
    const auto sunday_evening = at(2024, 3, 10, 21, 5);
    // Numbers are padded to two digits, repeated placeholders are all replaced, and names match
    // only in exact lower case without inner spaces. The title "T {{date}}" must come out
    // unchanged, so inserted text is not rendered a second time.
    const std::pair<const char*, const char*> cases[] = {
        {"{{datetime}}", "2024-03-10 21:05"},
        {"{{date}} and {{date}}", "2024-03-10 and 2024-03-10"},
        {"{{time}}", "21:05"},
        {"{{year}}/{{month}}/{{day}}", "2024/03/10"},
        {"{{weekday}}", "星期日"},
        {"{{title}}", "T {{date}}"},
        {"{{Date}} {{ date }} {{other}}", "{{Date}} {{ date }} {{other}}"},
    };
    for (const auto& [content, expected] : cases) {
        EXPECT_EQ(vl_core::render_template_content(content, "T {{date}}", sunday_evening), expected)
            << content;
    }
    // A second weekday is needed because Sunday has index 0, the value an unset field would also
    // have.
    EXPECT_EQ(vl_core::render_template_content("{{weekday}}", "", at(2024, 3, 4, 9, 0)), "星期一");
    EXPECT_EQ(vl_core::default_template_title("周报", at(2024, 3, 5, 9, 0)), "周报 · 2024-03-05");
}

class Templates : public ToolTest {};

TEST_F(Templates, ListTemplatesWithPreviews) {
    exec("DELETE FROM note_templates");
    EXPECT_EQ(ok(tools::list_templates), "[]");
    // "Title" plus 150 characters makes 155 without the markup. The preview keeps 140 of them, so
    // 135 of the repeated character remain. The limit counts characters and not bytes, as each of
    // these takes three bytes in UTF-8.
    std::string long_text = "<h1>Title</h1>";
    for (int i = 0; i < 150; ++i) long_text += "字";
    auto b = exec("INSERT INTO note_templates (id, name, content) VALUES (9, 'B', ?1)", long_text);
    auto a = exec(
        "INSERT INTO note_templates (id, name, description, content) "
        "VALUES (3, 'A', 'desc', '<h2>Head</h2><p>para&nbsp;one</p>\nnext')");
    exec("INSERT INTO note_templates (id, name, content) VALUES (5, 'Empty', '')");
    // The list is ordered by id (3, 5, 9), not by insertion, and the argument is ignored.
    auto list = ok_json(tools::list_templates, json("ignored"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], a);
    EXPECT_EQ(list[0]["description"], "desc");
    // Tags are removed without leaving a space, so heading and paragraph run together, while the
    // entity and the line break stay.
    EXPECT_EQ(list[0]["preview"], "Headpara&nbsp;one\nnext");
    EXPECT_EQ(list[1]["preview"], "");
    EXPECT_EQ(list[2]["id"], b);
    std::string expected = "Title";
    for (int i = 0; i < 135; ++i) expected += "字";
    EXPECT_EQ(list[2]["preview"], expected);
    auto raw = ok(tools::list_templates);
    EXPECT_LT(raw.find("\"preview\""), raw.find("\"created_at\""));
}

// Leaves the table as the fixture set it up, since the templates looked for here are those a new
// database already holds.
TEST_F(Templates, BuiltInTemplatesArePresent) {
    auto list = ok_json(tools::list_templates);
    std::vector<std::string> names;
    for (const auto& t : list) names.push_back(t["name"]);
    for (const char* name : {"会议记录", "读书笔记", "周报", "项目文档"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST_F(Templates, CreateNoteFromTemplate) {
    auto t = exec(
        "INSERT INTO note_templates (name, content) VALUES ('Weekly', '# {{title}} on {{date}}')");
    // A null and a blank title both fall back to the template name and today's date. That full
    // title is also what replaces {{title}} in the content.
    for (json title : {json(nullptr), json("   ")}) {
        json args = {{"template_id", t}, {"title", title}};
        auto j = ok_json(tools::create_note_from_template, args);
        EXPECT_EQ(j["title"], "Weekly · " + local_today());
        EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1",
                                     j["id"].get<std::int64_t>()),
                  "# Weekly · " + local_today() + " on " + local_today());
    }
    // The given title is trimmed, and an empty folder_id means no folder.
    auto raw = ok(tools::create_note_from_template,
                  {{"template_id", std::to_string(t)}, {"title", " Mine "}, {"folder_id", ""}});
    auto j = json::parse(raw);
    std::int64_t id = j["id"];
    EXPECT_EQ(raw, "{\"id\":" + std::to_string(id) + ",\"title\":\"Mine\"}");
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", id),
              "# Mine on " + local_today());
    // The three conditions are joined with AND, so 1 means all of them hold. The normalized title
    // is the lower-case form of "Mine".
    EXPECT_EQ(value<std::int64_t>("SELECT folder_id IS NULL AND length(stable_uuid) = 36 AND "
                                  "title_normalized = 'mine' FROM notes WHERE id = ?1",
                                  id),
              1);

    // Taken before both failing calls, so the comparison below proves that neither an unknown
    // template nor an unknown folder leaves a note behind.
    const auto notes_before = value<std::int64_t>("SELECT count(*) FROM notes");
    auto e = fails(tools::create_note_from_template, {{"template_id", 999}});
    EXPECT_EQ(e.code, vl_core::kInternalError);
    EXPECT_EQ(e.message, "create_note_from_template: Query returned no rows");
    EXPECT_EQ(
        fails(tools::create_note_from_template, {{"template_id", t}, {"folder_id", 999}}).message,
        "create_note_from_template: FOREIGN KEY constraint failed");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM notes"), notes_before);

    // Blank text is an error for the required template_id, although it is accepted for the
    // optional folder_id above.
    EXPECT_EQ(fails(tools::create_note_from_template, {{"template_id", " "}}).message,
              "failed to deserialize parameters: cannot parse integer from empty string");
    // The template does not exist either, so this shows that write permission is checked first.
    // Listing templates still works in read-only mode.
    ctx_.writable = false;
    EXPECT_EQ(fails(tools::create_note_from_template, {{"template_id", 999}}).message,
              vl_core::read_only_error(false).error().message);
    EXPECT_NE(ok(tools::list_templates), "[]");
}

}  // namespace
