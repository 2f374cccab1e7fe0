// The prompt template commands on a database with the seven built-in rows:
// validation before any write, sort positions, what an update keeps and
// what it clears, and built-in rows edited and deleted like any other.
#include <gtest/gtest.h>

#include "state_fixture.h"

namespace {

using json = nlohmann::json;

// Runs the prompt template commands on a database that starts with seven built-in rows, and checks
// returned records, stored rows and error texts. create returns the new record, whose id or
// position later steps use. titles reduces the list to its titles in the order received, so one
// comparison covers both membership and order. Row counts and the first computed sort position
// rest on those seven rows, so a change to the built-in set shifts the expected numbers.
class PromptTest : public test_support::StateCommandTest {
  protected:
    json create(json input) { return ok("create_prompt", {{"input", input}}); }
    std::vector<std::string> titles(json args = json::object()) {
        std::vector<std::string> out;
        for (const auto& t : ok("list_prompts", args)) out.push_back(t["title"].get<std::string>());
        return out;
    }
};

TEST_F(PromptTest, BuiltInTemplatesArriveInTheirOrder) {
    auto list = ok("list_prompts");
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"续写", "总结", "改写", "扩展", "精简", "译英", "译中"}));
    auto first = list[0];
    std::vector<std::string> keys;
    // The iteration follows the record as sent, so this fixes the order of the keys along with
    // their names.
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "prompt", "outputMode",
                                              "icon", "isBuiltin", "builtinCode", "sortOrder",
                                              "enabled", "createdAt", "updatedAt"}));
    EXPECT_EQ(first["builtinCode"], "continue");
    EXPECT_EQ(first["outputMode"], "append");
    EXPECT_EQ(first["icon"], "ArrowRight");
    EXPECT_EQ(first["isBuiltin"], true);
    EXPECT_EQ(first["sortOrder"], 10);
    // Reading one row by id must give the same record as the list, field for field.
    EXPECT_EQ(ok("get_prompt", {{"id", first["id"]}}), first);
}

TEST_F(PromptTest, CreateValidatesTrimsAndPlacesNewTemplatesLast) {
    struct Bad {
        json input;
        std::string message;
    };
    // The first input has both texts blank and is answered with the title error, so the title is
    // checked before the prompt. Replace with a capital is refused because the mode is matched by
    // exact case.
    const Bad bad[] = {
        {{{"title", "   "}, {"prompt", ""}}, "标题不能为空"},
        {{{"title", "t"}, {"prompt", " \n "}}, "Prompt 内容不能为空"},
        {{{"title", "t"}, {"prompt", "p"}, {"outputMode", "Replace"}},
         "output_mode 非法：Replace，只接受 replace/append/popup"},
    };
    for (const auto& b : bad) EXPECT_EQ(error("create_prompt", {{"input", b.input}}), b.message);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM prompt_templates"), 7);

    // The title and the prompt are trimmed, but the icon keeps its spaces. Fields left out get
    // defaults: an empty description, the mode replace and enabled set to true.
    auto t =
        create({{"title", "  我的  "}, {"prompt", " 把 {{selection}} 变短 "}, {"icon", " Star "}});
    EXPECT_EQ(t["title"], "我的");
    EXPECT_EQ(t["prompt"], "把 {{selection}} 变短");
    EXPECT_EQ(t["icon"], " Star ");
    EXPECT_EQ(t["description"], "");
    EXPECT_EQ(t["outputMode"], "replace");
    // A missing sortOrder goes ten past the highest position: 80 here, then 90 for the array form,
    // although the row at position 5 was added in between. In the emptied table it starts at 10.
    EXPECT_EQ(t["sortOrder"], 80);
    EXPECT_EQ(t["enabled"], true);
    EXPECT_EQ(t["isBuiltin"], false);
    EXPECT_TRUE(t["builtinCode"].is_null());
    EXPECT_EQ(create({{"title", "p"},
                      {"prompt", "x"},
                      {"outputMode", "popup"},
                      {"sortOrder", 5},
                      {"enabled", false}})["sortOrder"],
              5);
    // The array form of the record.
    auto arr = ok("create_prompt",
                  {{"input", json::array({"a", "d", "p", "append", nullptr, nullptr, nullptr})}});
    // The array is read by position, and its nulls count as left out, so the position is computed
    // as usual.
    EXPECT_EQ(arr["sortOrder"], 90);
    EXPECT_EQ(arr["outputMode"], "append");

    exec("DELETE FROM prompt_templates");
    EXPECT_EQ(create({{"title", "first"}, {"prompt", "p"}})["sortOrder"], 10);
}

TEST_F(PromptTest, UpdateKeepsPositionAndSwitchButClearsWhatIsLeftOut) {
    // The optional fields are all set to something other than their defaults, so a kept value can
    // be told from a reset one.
    auto t = create({{"title", "t"},
                     {"prompt", "p"},
                     {"description", "d"},
                     {"icon", "I"},
                     {"outputMode", "popup"},
                     {"sortOrder", 33},
                     {"enabled", false}});
    auto id = t["id"];
    // Dating the row back ensures that a new stamp differs, even when the creation and the update
    // fall in the same second.
    exec("UPDATE prompt_templates SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1",
         id.get<std::int64_t>());
    // The input leaves out the optional fields on purpose. Description, icon and mode go back to
    // their defaults, while sortOrder stays 33 and enabled stays false, so a caller must resend
    // the first three to keep them.
    auto u = ok("update_prompt", {{"id", id}, {"input", {{"title", " t2 "}, {"prompt", "p2"}}}});
    EXPECT_EQ(u["title"], "t2");
    EXPECT_EQ(u["description"], "");
    EXPECT_TRUE(u["icon"].is_null());
    EXPECT_EQ(u["outputMode"], "replace");
    EXPECT_EQ(u["sortOrder"], 33);
    EXPECT_EQ(u["enabled"], false);
    EXPECT_NE(u["updatedAt"], "2000-01-01 00:00:00");
    EXPECT_EQ(u["createdAt"], t["createdAt"]);
    auto v =
        ok("update_prompt",
           {{"id", id},
            {"input", {{"title", "t"}, {"prompt", "p"}, {"sortOrder", 1}, {"enabled", true}}}});
    EXPECT_EQ(v["sortOrder"], 1);
    EXPECT_EQ(v["enabled"], true);
    EXPECT_EQ(error("update_prompt", {{"id", id}, {"input", {{"title", ""}, {"prompt", "p"}}}}),
              "标题不能为空");
    // The refused update wrote nothing: the title is still the one from the update before it.
    EXPECT_EQ(ok("get_prompt", {{"id", id}})["title"], "t");
}

TEST_F(PromptTest, EnabledFilterAndMissingIds) {
    auto list = ok("list_prompts");
    // Index 1 is the second built-in row, whose code summarize is checked further down.
    auto summarize = list[1]["id"].get<std::int64_t>();
    EXPECT_TRUE(ok("set_prompt_enabled", {{"id", summarize}, {"enabled", false}}).is_null());
    EXPECT_EQ(titles({{"onlyEnabled", true}}).size(), 6u);
    // false does not select the disabled rows; it lifts the filter, just as null and a missing
    // argument do.
    EXPECT_EQ(titles({{"onlyEnabled", false}}).size(), 7u);
    EXPECT_EQ(titles({{"onlyEnabled", nullptr}}).size(), 7u);
    EXPECT_EQ(titles().size(), 7u);

    // A built-in row is edited and deleted like any other; its code stays.
    auto edited =
        ok("update_prompt", {{"id", summarize}, {"input", {{"title", "概要"}, {"prompt", "p"}}}});
    EXPECT_EQ(edited["builtinCode"], "summarize");
    EXPECT_EQ(edited["isBuiltin"], true);
    EXPECT_TRUE(ok("delete_prompt", {{"id", summarize}}).is_null());
    // The deletion leaves a tombstone under an identifier built from the built-in code, not from
    // the row id.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM sync_tombstones WHERE kind = 'prompt' AND "
                                  "stable_uuid = 'builtin:summarize'"),
              1);
    EXPECT_EQ(error("get_prompt", {{"id", summarize}}), "数据库错误: Query returned no rows");
    // The missing id is reported differently by command: reading gives the database error,
    // updating a text that names the id.
    EXPECT_EQ(
        error("update_prompt", {{"id", summarize}, {"input", {{"title", "x"}, {"prompt", "p"}}}}),
        "Prompt #" + std::to_string(summarize) + " 不存在");
    // Deleting and switching a missing row succeed with null and do not bring it back, so six of
    // the seven titles remain.
    EXPECT_TRUE(ok("delete_prompt", {{"id", summarize}}).is_null());
    EXPECT_TRUE(ok("set_prompt_enabled", {{"id", summarize}, {"enabled", true}}).is_null());
    EXPECT_EQ(titles().size(), 6u);
}

}  // namespace
