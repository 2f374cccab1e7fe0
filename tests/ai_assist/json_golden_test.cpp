// The request body each assistant command sends, for an OpenAI-compatible
// service that takes JSON mode and for an Anthropic one, compared byte for
// byte with tests/ai_assist/golden/json_<command>_<dialect>.json. The
// fixture rows give every prompt section something to show.
#include <string>
#include <vector>

#include "assist_fixture.h"

namespace {

using assist_test::Dialect;
using nlohmann::json;

// Runs six commands against two model dialects and compares each raw request body with its stored
// file. SetUp writes the database rows and a CSV file first, and golden_cases then builds the
// payloads around that file's path. The fixture's fixed clock keeps the dates in the prompts the
// same from run to run. A change to a prompt, a payload or a seeded row can change the bodies, and
// the golden files then have to be rewritten through the environment variable that golden reads.
struct GoldenCase {
    const char* command;
    json payload;
    const char* reply;  // a reply the command accepts
};

// The replies just let each command finish with ok; they play no part in the compared bytes.
const char* const kTaskReply =
    R"({"title":"写周报","priority":0,"important":true,"dueDate":"2025-05-21 15:00:00","remindBefore":15,"reason":"明天下午"})";
const char* const kPlanReply =
    R"({"tasks":[{"title":"复盘","priority":1,"important":true,"dueDate":"2025-05-20","remindBefore":60,"reason":"Q2"}],"milestones":[{"title":"第一周","dateRange":"5月20日-5月26日","description":"起步"}],"summary":"稳步推进"})";

// The CSV path is a parameter because the test directory is known only at run time.
std::vector<GoldenCase> golden_cases(const std::string& csv_path) {
    return {
        {"ai_extract_task_from_text",
         {{"text", "  明天下午三点前写周报，提前一刻钟提醒我 "}},
         kTaskReply},
        {"ai_recognize_task",
         {{"text", "关于召开年度总结会的通知\n请各部门于5月23日前提交总结材料。"}},
         R"({"title":"提交总结材料","dueDate":"2025-05-23","subtasks":[]})"},
        {"ai_plan_today",
         {{"request", {{"goal", " 把季度报告写完 "}, {"includeYesterdayUnfinished", true}}}},
         R"({"tasks":[{"title":"写报告"}],"summary":"先写报告"})"},
        {"ai_plan_from_goal",
         {{"request",
           {{"goal", "三个月内跑完半程马拉松"},
            {"horizonDays", 14},
            {"startDate", "2025-06-01"},
            {"profileHint", "每周能练三次"}}}},
         kPlanReply},
        {"ai_plan_from_excel",
         {{"request",
           {{"filePath", csv_path}, {"horizonDays", 7}, {"extraGoal", " 只要训练相关的 "}}}},
         kPlanReply},
        {"ai_draft_note",
         {{"request",
           {{"topic", "Rust 所有权"},
            {"reference", " 借用规则：同一时间只能有一个可变引用 "},
            {"targetLength", "short"}}}},
         R"({"title":"Rust 所有权","content":"正文","folderPath":"工作/学习"})"},
    };
}

class JsonGoldenTest : public assist_test::AssistCommandTest {
  protected:
    void SetUp() override {
        AssistCommandTest::SetUp();
        // Today's and yesterday's daily notes, an overdue task and one due today.
        exec(
            "INSERT INTO notes (title, content, is_daily, daily_date) VALUES "
            "('d1', '<p>昨天完成了<b>初稿</b></p>', 1, '2025-05-19'), "
            "('d2', '<p>上午开会</p>', 1, '2025-05-20')");
        // One task is two days overdue and one is due today, so both task sections of the day plan
        // are filled.
        exec(
            "INSERT INTO tasks (title, status, priority, due_date) VALUES "
            "('交房租', 0, 0, '2025-05-18'), ('组会', 0, 1, '2025-05-20 14:00:00')");
        auto work = exec("INSERT INTO folders (name, sort_order) VALUES ('工作', 0)");
        exec("INSERT INTO folders (name, parent_id, sort_order) VALUES ('学习', ?1, 0)", work);
        // Keep this file name fixed, as the planning prompt shows it to the model.
        csv_ = dir_.file("训练计划.csv");
        test_support::write_file(csv_, "日期,内容\n周一,慢跑 5 公里\n周三,间歇跑\n");
    }
    std::string csv_;
};

TEST_F(JsonGoldenTest, EveryCommandSendsItsGoldenBody) {
    for (const Dialect* dialect : {&assist_test::kDeepseek, &assist_test::kAnthropic}) {
        for (const auto& c : golden_cases(csv_)) {
            SCOPED_TRACE(std::string(c.command) + " / " + dialect->name);
            use_model(*dialect);
            // Without this the count below would include requests from earlier cases.
            fake_.clear_requests();
            reply_text(*dialect, c.reply);
            ok(c.command, c.payload);
            auto requests = fake_.requests();
            // An assertion, not an expectation, because front() on an empty list is undefined.
            ASSERT_EQ(requests.size(), 1u);
            auto name = std::string("json_") + c.command + "_" + dialect->name + ".json";
            // The body is compared as raw text, so key order and spacing count. In update mode
            // golden writes this same body before reading it back, so the comparison then holds by
            // construction.
            EXPECT_EQ(requests.front().body, assist_test::golden(name, requests.front().body));
        }
    }
}

}  // namespace
