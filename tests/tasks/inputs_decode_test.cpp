// Reading the task inputs from the page's JSON: required and optional
// fields, 32-bit ranges, the array forms and the link list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "commands/task_args.h"
#include "writes_fixture.h"

namespace {

using json = nlohmann::json;
using namespace velmora::commands::tasks;

// The reader's verdict: "" when the input decodes, else its reason.
template <class Reader>
std::string verdict(Reader read, const json& input) {
    // The error is read only when decoding failed. An empty string can stand for success because
    // the reasons expected in the tables are not empty.
    auto decoded = read(input);
    return decoded ? "" : decoded.error();
}

TEST(TaskInputs, CreateInputShapes) {
    // Each position holds a value of a type its field accepts, so the shorter copy can fail only
    // because of its length.
    json seventeen = json::array({"t", "d", 0, true, "2030-01-01", 5, json::array(), "daily", 2,
                                  "1", "2031-01-01", 3, "b", 1, 2, 3, "2029-01-01"});
    json sixteen = seventeen;
    // Removes the last value from the copy; the full array stays intact for its own case.
    sixteen.erase(sixteen.size() - 1);
    // Nested braces need care in this table. The JSON library turns a list made only of pairs that
    // start with a string into an object, so the two-value link is spelled with json::array to
    // stay a list. The three-value link is no pair and needs no such help.
    struct Case {
        const char* what;
        json input;
        std::string expected;
    } cases[] = {
        {"title only", {{"title", "t"}}, ""},
        {"no title", {{"description", "d"}}, "missing field `title`"},
        {"null title", {{"title", nullptr}}, "invalid type: null, expected a string"},
        {"unknown key ignored", {{"title", "t"}, {"status", 1}}, ""},
        {"priority outside 32 bits",
         {{"title", "t"}, {"priority", 3000000000LL}},
         "invalid value: integer `3000000000`, expected i32"},
        {"fractional priority",
         {{"title", "t"}, {"priority", 1.5}},
         "invalid type: floating point `1.5`, expected i32"},
        {"64-bit category", {{"title", "t"}, {"category_id", 3000000000LL}}, ""},
        {"null links", {{"title", "t"}, {"links", nullptr}}, ""},
        {"links not a list",
         {{"title", "t"}, {"links", "x"}},
         "invalid type: string \"x\", expected a sequence"},
        {"link without kind",
         {{"title", "t"}, {"links", {{{"target", "x"}}}}},
         "missing field `kind`"},
        {"link without target",
         {{"title", "t"}, {"links", {{{"kind", "url"}}}}},
         "missing field `target`"},
        {"link as three values", {{"title", "t"}, {"links", {{"url", "https://a", nullptr}}}}, ""},
        {"link as two values",
         {{"title", "t"}, {"links", json::array({json::array({"url", "https://a"})})}},
         "invalid length 2, expected struct TaskLinkInput with 3 elements"},
        {"seventeen values", seventeen, ""},
        {"sixteen values", sixteen,
         "invalid length 16, expected struct CreateTaskInput with 17 elements"},
        {"not a record", "t", "invalid type: string \"t\", expected struct CreateTaskInput"},
    };
    // The case name is printed on failure, since several cases share the same expected text.
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(create_task_input_from_json, c.input), c.expected) << c.what;
    }
}

TEST(TaskInputs, CreateInputValues) {
    // The title keeps its spaces at this stage; decoding does not trim.
    auto only_title = create_task_input_from_json({{"title", "  t  "}});
    ASSERT_TRUE(only_title) << only_title.error();
    EXPECT_EQ(only_title->title, "  t  ");
    // One joined condition is enough: a single field filled without being sent would make it true.
    EXPECT_FALSE(only_title->description || only_title->priority || only_title->important ||
                 only_title->due_date || only_title->remind_before_minutes || only_title->links ||
                 only_title->repeat_kind || only_title->repeat_interval ||
                 only_title->repeat_weekdays || only_title->repeat_until ||
                 only_title->repeat_count || only_title->source_batch_id ||
                 only_title->category_id || only_title->parent_task_id || only_title->project_id ||
                 only_title->start_date);

    auto ignored =
        create_task_input_from_json({{"title", "t"}, {"status", 2}, {"priority", nullptr}});
    ASSERT_TRUE(ignored);
    // Null in an optional field means the same as leaving it out, whereas a null title is refused.
    EXPECT_FALSE(ignored->priority);

    // The array form puts each value in its own field.
    auto array = create_task_input_from_json(
        json::array({"t",
                     "d",
                     0,
                     true,
                     "due",
                     -5,
                     {{"note", "7", "标题"}, {{"kind", "url"}, {"target", "u"}}},
                     "weekly",
                     2,
                     "1,3",
                     "until",
                     4,
                     "batch",
                     3000000000LL,
                     12,
                     13,
                     "start"}));
    // Decoding must succeed before the fields are read. Most values differ from one another, so
    // two swapped fields of the same type would show up, as with 12 and 13 for the parent task and
    // the project.
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->description, "d");
    EXPECT_EQ(array->priority, 0);
    EXPECT_EQ(array->important, true);
    EXPECT_EQ(array->due_date, "due");
    EXPECT_EQ(array->remind_before_minutes, -5);
    // The size is checked fatally because both entries are indexed below. The first link was sent
    // as a list and the second as a record, so the two forms can be mixed.
    ASSERT_EQ(array->links->size(), 2u);
    EXPECT_EQ((*array->links)[0].kind, "note");
    EXPECT_EQ((*array->links)[0].label, "标题");
    EXPECT_EQ((*array->links)[1].target, "u");
    // A record may leave the label out, while the list form needs a null in its place.
    EXPECT_FALSE((*array->links)[1].label);
    EXPECT_EQ(array->repeat_kind, "weekly");
    EXPECT_EQ(array->repeat_interval, 2);
    EXPECT_EQ(array->repeat_weekdays, "1,3");
    EXPECT_EQ(array->repeat_until, "until");
    EXPECT_EQ(array->repeat_count, 4);
    EXPECT_EQ(array->source_batch_id, "batch");
    // 3000000000 does not fit in 32 bits, so reading it back unchanged shows that the category id
    // is not narrowed.
    EXPECT_EQ(array->category_id, 3000000000LL);
    EXPECT_EQ(array->parent_task_id, 12);
    EXPECT_EQ(array->project_id, 13);
    EXPECT_EQ(array->start_date, "start");
}

TEST(TaskInputs, UpdateInputShapes) {
    // Null is accepted in each of the 22 positions, the title included, because an update may
    // leave any field alone.
    json all_null = json::array();
    for (int i = 0; i < 22; ++i) all_null.push_back(nullptr);
    json twenty_one = all_null;
    // Dropping any one entry would do, since they are all null; erase(0) removes by index and
    // leaves 21.
    twenty_one.erase(0);
    struct Case {
        const char* what;
        json input;
        std::string expected;
    } cases[] = {
        {"empty", json::object(), ""},
        {"unknown key ignored", {{"status", 1}, {"parent_task_id", 4}}, ""},
        {"clear flag as text",
         {{"clear_due_date", "yes"}},
         "invalid type: string \"yes\", expected a boolean"},
        {"remind offset outside 32 bits",
         {{"remind_before_minutes", -3000000000LL}},
         "invalid value: integer `-3000000000`, expected i32"},
        {"64-bit project", {{"project_id", 3000000000LL}}, ""},
        {"twenty-two values", all_null, ""},
        {"twenty-one values", twenty_one,
         "invalid length 21, expected struct UpdateTaskInput with 22 elements"},
    };
    // The cases include parent_task_id, which create reads as a field but update ignores as an
    // unknown key.
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(update_task_input_from_json, c.input), c.expected) << c.what;
    }

    // Positions count from 0. Filling three that lie far apart catches a reader that skips or
    // doubles a field, because the later values would then land in the wrong place.
    json positional = all_null;
    positional[5] = true;    // clear_due_date
    positional[15] = false;  // clear_repeat_count
    positional[20] = "s";    // start_date
    auto input = update_task_input_from_json(positional);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->clear_due_date, true);
    EXPECT_EQ(input->clear_repeat_count, false);
    EXPECT_EQ(input->start_date, "s");
    // These fields were null in the array and must stay unset, even though other values around
    // them were filled.
    EXPECT_FALSE(input->title || input->due_date || input->clear_start_date);
}

// Through the dispatcher a bad record is the wrapped argument error, and the
// body never runs: nothing is stored and the scheduler is not woken.
class TaskInputCommands : public tasks_writes_test::TaskWritesTest {};

// The reasons are the ones the readers give above, here with the argument and command names put in
// front.
TEST_F(TaskInputCommands, BadRecordsAreArgumentErrors) {
    EXPECT_EQ(error("create_task", {{"input", {{"title", nullptr}}}}),
              "invalid args `input` for command `create_task`: invalid type: null, expected a "
              "string");
    EXPECT_EQ(error("create_task", {{"input", {{"title", "t"}, {"links", {{{"target", "x"}}}}}}}),
              "invalid args `input` for command `create_task`: missing field `kind`");
    // There is no task 1, yet the answer is about the input, so arguments are decoded before the
    // task is looked up. The same holds for the link below.
    EXPECT_EQ(error("update_task", {{"id", 1}, {"input", {{"priority", 3000000000LL}}}}),
              "invalid args `input` for command `update_task`: invalid value: integer "
              "`3000000000`, expected i32");
    EXPECT_EQ(error("add_task_link", {{"taskId", 1}, {"input", {{"kind", "url"}}}}),
              "invalid args `input` for command `add_task_link`: missing field `target`");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
    // A stored task could have changed what is due next; after refused input there is nothing to
    // wake the scheduler for.
    EXPECT_FALSE(woken());
}

}  // namespace
