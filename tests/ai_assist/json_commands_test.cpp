// The assistant commands through the dispatcher against the fake: what each
// checks before it asks the model, what it tells the model, and how the
// exchange's failures and the model's replies come back to the UI.
#include <clocale>
#include <string>
#include <vector>

#include "assist_fixture.h"
#include "services/ai/chat_client.h"

namespace {

using assist_test::kAnthropic;
using assist_test::kDeepseek;
using nlohmann::json;

// Tests that reach the model queue a reply on the fake, run the command with ok or error, then
// compare the answer or the recorded user message with exact text. A reply has to be queued before
// the command that consumes it. only_request expects a single recorded request, so helpers and
// loops that run several rounds call clear_requests after each. The fixture fixes the clock and
// zone, so today is 2025-05-20 in the expected prompts unless a test sets its own clock.
// PlanTodayTest adds helpers for task and daily note rows on top of this setup.
class JsonCommandTest : public assist_test::AssistCommandTest {
  protected:
    // use_model stores the fake's base URL in the database, so the base SetUp has to start the
    // fake first.
    void SetUp() override {
        AssistCommandTest::SetUp();
        use_model(kDeepseek);
    }
    // `n` counts pieces, not characters: 通知 repeated 5000 times is 10000 characters.
    std::string repeat(const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    }
};

// Input checks run before the model lookup: with no service configured the
// input's own message still comes back, and nothing is sent.
TEST_F(JsonCommandTest, InputChecksComeBeforeTheModel) {
    remove_models();
    struct Case {
        const char* command;
        json payload;
        std::string message;
    };
    // Blank input includes the full-width space. The goal is trimmed and counted in characters:
    // 跑步吧 has 3, though 9 bytes in UTF-8, and fails, while 跑步四次 below has 4 and passes. The file
    // path is trimmed too, as the message about the missing file shows.
    const Case cases[] = {
        {"ai_extract_task_from_text", {{"text", " \n\t "}}, "参数无效: 文本为空"},
        {"ai_recognize_task", {{"text", "　 "}}, "参数无效: 文本为空"},
        {"ai_plan_from_goal", {{"request", {{"goal", "  "}}}}, "参数无效: 目标不能为空"},
        {"ai_plan_from_goal",
         {{"request", {{"goal", " 跑步吧 "}}}},
         "参数无效: 目标太短了（至少 4 个字），AI 难以理解你想做什么"},
        {"ai_plan_from_excel",
         {{"request", {{"filePath", "  "}}}},
         "参数无效: Excel 文件路径不能为空"},
        {"ai_plan_from_excel",
         {{"request", {{"filePath", " /no/such/plan.xlsx "}}}},
         "文件不存在: /no/such/plan.xlsx"},
        {"ai_draft_note", {{"request", {{"topic", " "}}}}, "主题不能为空"},
    };
    for (const auto& c : cases) EXPECT_EQ(error(c.command, c.payload), c.message) << c.command;
    // Past the checks, the missing model is what fails.
    EXPECT_EQ(error("ai_plan_from_goal", {{"request", {{"goal", "跑步四次"}}}}),
              "未找到: 尚未配置任何模型服务，请到「设置 → 模型服务」添加");
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(JsonCommandTest, BadRequestRecordsFailBeforeTheBody) {
    // A null is refused even for fields that may be left out, such as horizonDays and
    // targetLength, and the length names are case-sensitive. The path /x is not reported as
    // missing, because the record is rejected before the file is looked at.
    const std::pair<const char*, json> cases[] = {
        {"ai_plan_today", {{"request", {{"includeYesterdayUnfinished", "yes"}}}}},
        {"ai_plan_from_goal", {{"request", {{"goal", nullptr}}}}},
        {"ai_plan_from_goal", {{"request", {{"goal", "跑步四次"}, {"horizonDays", 1.5}}}}},
        {"ai_plan_from_goal", {{"request", {{"goal", "跑步四次"}, {"horizonDays", "30"}}}}},
        {"ai_plan_from_excel", {{"request", {{"filePath", "/x"}, {"horizonDays", nullptr}}}}},
        {"ai_draft_note", {{"request", {{"topic", "t"}, {"targetLength", "LONG"}}}}},
        {"ai_draft_note", {{"request", {{"topic", "t"}, {"targetLength", nullptr}}}}},
    };
    for (const auto& [command, payload] : cases) {
        auto text = error(command, payload);
        // Just the prefix is compared; the full text is printed when the check fails.
        EXPECT_TRUE(
            text.starts_with("invalid args `request` for command `" + std::string(command) + "`"))
            << text;
    }
    EXPECT_TRUE(fake_.requests().empty());
}

// Every failure of the one-shot exchange, shown through one command.
TEST_F(JsonCommandTest, ExchangeFailuresMapToTheirMessages) {
    using velmora::test::FakeReply;
    const json args = {{"text", "明天交报告"}};
    fake_.script("POST", kDeepseek.path, velmora::test::openai_error_reply(401, "bad key"));
    auto http_error = error("ai_extract_task_from_text", args);
    // The expected text comes from the same mapping function, so this checks that the command
    // hands on the status and body, not how the message is worded.
    EXPECT_EQ(http_error,
              velmora::services::ai::map_http_error(401, R"({"error":{"message":"bad key"}})"));

    // Status 200 with a broken envelope is a different failure from the one further down, where
    // the envelope is valid but the text inside it is not JSON.
    fake_.script("POST", kDeepseek.path,
                 velmora::test::text_reply(200, "application/json", "{oops"));
    EXPECT_TRUE(error("ai_extract_task_from_text", args).starts_with("解析响应失败: "));

    // Valid JSON with an empty choices array has no text to read, which gets a message of its own.
    fake_.script("POST", kDeepseek.path,
                 velmora::test::json_reply(200, {{"choices", json::array()}}));
    EXPECT_EQ(error("ai_extract_task_from_text", args), "AI 返回格式异常：响应里没有正文");

    reply_text(kDeepseek, "我不知道");
    EXPECT_EQ(error("ai_extract_task_from_text", args),
              "AI 返回的 JSON 无法解析。原始响应：\n我不知道");

    // Stopping the fake has to come last, since it answers nothing after that and the command
    // reports a failed connection.
    fake_.stop();
    EXPECT_TRUE(error("ai_extract_task_from_text", args).starts_with("API 请求失败: "));
}

TEST_F(JsonCommandTest, ExtractionSendsTheWholeTextAndReturnsTheSuggestion) {
    std::string text = repeat("很长的一句话", 1000);  // 6000 characters
    // The object is found inside a Markdown code fence, and remindBeforeMinutes is accepted for
    // remindBefore. Priority 7 passes through unchanged, and fields missing from the reply come
    // back as null. Comparing the dump also fixes the key order.
    reply_text(kDeepseek,
               "```json\n{\"title\":\"写周报\",\"remindBeforeMinutes\":30,\"priority\":7}\n```");
    auto task = ok("ai_extract_task_from_text", {{"text", "  " + text + " "}});
    EXPECT_EQ(
        task.dump(),
        R"({"title":"写周报","priority":7,"important":null,"dueDate":null,"remindBefore":30,"reason":null})");
    // Equality shows that the outer spaces are trimmed and that the 4000-character cut of
    // ai_recognize_task does not apply here.
    EXPECT_EQ(user_message(), text);
}

TEST_F(JsonCommandTest, RecognitionCutsAtFourThousandCharactersAndNamesTheWeekdayInEnglish) {
    // Thursday 2025-05-22 10:00 in the test zone, under a Chinese locale.
    velmora::services::ai_assist::ScopedAssistClock thursday(
        assist_test::utc(2025, 5, 22, 2, 0, 0));
    // A weekday name taken from the C locale would come out in Chinese here. Where this locale is
    // not installed, setlocale changes nothing and the expected text is the same.
    std::setlocale(LC_ALL, "zh_CN.UTF-8");
    reply_text(kDeepseek, R"({"title":"开会","dueDate":"2025-05-23"})");
    auto task = ok("ai_recognize_task", {{"text", repeat("通知", 5000)}});
    // The locale belongs to the whole process, so it is restored before the checks and later tests
    // do not inherit it.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(task["dueDate"], "2025-05-23");
    // The reply has no subtasks, and the command returns an empty array instead of null.
    EXPECT_EQ(task["subtasks"], json::array());
    // 通知 is 2 characters, so a cut at 4000 characters leaves 2000 repetitions.
    EXPECT_EQ(user_message(), repeat("通知", 2000));
    EXPECT_NE(system_prompt().find("当前时间: 2025-05-22 10:00:00（Thursday）"), std::string::npos);
}

// ---- day planning ----------------------------------------------------------

class PlanTodayTest : public JsonCommandTest {
  protected:
    void task(const std::string& title, int status, const std::string& due, int priority = 1) {
        exec("INSERT INTO tasks (title, status, priority, due_date) VALUES (?1, ?2, ?3, ?4)", title,
             status, priority, due);
    }
    void daily(const std::string& date, const std::string& content) {
        exec("INSERT INTO notes (title, content, is_daily, daily_date) VALUES (?1, ?2, 1, ?1)",
             date, content);
    }
    // Queues a reply, runs the command and returns the prompt it sent. Clearing the requests lets
    // a test call this more than once, as only_request expects one.
    std::string plan(json request) {
        reply_text(kDeepseek, R"({"tasks":[{"title":"a"}],"summary":null})");
        auto answer = ok("ai_plan_today", {{"request", request}});
        EXPECT_EQ(answer["summary"], nullptr);
        auto message = user_message();
        fake_.clear_requests();
        return message;
    }
    const std::string kHead = "请为我规划今天（2025-05-20）的待办。\n\n";
};

// The clock stands at 00:30 on the 20th, so a task due at 23:00 the evening before is already
// overdue, although the UTC date is still the 19th. Tomorrow's, finished, undated and child tasks
// are left out, even when the child is due today. A goal of spaces adds no section.
TEST_F(PlanTodayTest, OverdueAndTodayBoundaries) {
    task("昨晚的", 0, "2025-05-19 23:00:00");
    task("上周的", 0, "2025-05-13", 0);
    task("今天整天", 0, "2025-05-20");
    task("今天下午", 0, "2025-05-20 15:00:00");
    task("明天的", 0, "2025-05-21");
    task("已完成今天的", 1, "2025-05-20");
    exec("INSERT INTO tasks (title, status) VALUES ('没有日期', 0)");
    auto parent =
        exec("INSERT INTO tasks (title, status, due_date) VALUES ('父任务', 0, '2025-06-01')");
    exec(
        "INSERT INTO tasks (title, status, due_date, parent_task_id) VALUES ('子任务', 0, "
        "'2025-05-20', ?1)",
        parent);
    daily("2025-05-19", "<p></p>");  // markup only: no section
    daily("2025-05-20", "<p>word</p>");

    // Priority first, then due date: the query's order is kept.
    EXPECT_EQ(plan({{"goal", "   "}}),
              kHead +
                  "## 今日笔记已有内容\nword\n\n"
                  "## 需要顺延的过期未完成任务（2 条）\n"
                  "- 「上周的」(过期于 2025-05-13)\n- 「昨晚的」(过期于 2025-05-19 23:00:00)\n\n"
                  "## 今天已有的任务（请不要重复建议）\n- 「今天整天」\n- 「今天下午」");
    // Turning the flag off drops the whole overdue section, including the task from a week ago,
    // not just yesterday's.
    EXPECT_EQ(plan({{"includeYesterdayUnfinished", false}}),
              kHead +
                  "## 今日笔记已有内容\nword\n\n"
                  "## 今天已有的任务（请不要重复建议）\n- 「今天整天」\n- 「今天下午」");
}

TEST_F(PlanTodayTest, FiftyOverdueTasksAreAllListed) {
    for (int i = 0; i < 50; ++i) task("旧任务" + std::to_string(i), 0, "2025-04-01");
    auto message = plan(json::object());
    EXPECT_NE(message.find("## 需要顺延的过期未完成任务（50 条）\n"), std::string::npos);
    std::size_t lines = 0;
    // The search text starts with a line feed, so it matches only at the start of a list line;
    // continuing from at + 1 steps past the match just counted.
    for (auto at = message.find("\n- 「旧任务"); at != std::string::npos;
         at = message.find("\n- 「旧任务", at + 1))
        ++lines;
    EXPECT_EQ(lines, 50u);
}

TEST_F(PlanTodayTest, NoteExcerptsAndTheFallback) {
    EXPECT_EQ(plan(json::object()),
              kHead + "（无任何上下文；请根据常规工作/学习场景合理安排今天的 3~7 条待办）");
    // Yesterday's note cut to 600 characters after its tags are gone; a lone
    // ">" is dropped, an unclosed "<" drops the rest.
    daily("2025-05-19", "<h1>" + repeat("字", 700) + "</h1>");
    // Traced: the lone ">" goes and leaves ab, the i tags go and leave c, and everything from "<e"
    // on is dropped, which gives "ab c d".
    daily("2025-05-20", "a>b <i>c</i> d<e");
    EXPECT_EQ(plan(json::object()),
              kHead + "## 昨日笔记摘要\n" + repeat("字", 600) + "\n\n## 今日笔记已有内容\nab c d");
}

// A long note: a tag of about 4,000 bytes, then characters of three bytes each,
// so the excerpt needs text from past the first 4 KB and a cut there falls
// inside a character.
TEST_F(PlanTodayTest, LongNoteExcerptAcrossATagAndACharacter) {
    // The opening tag is 10 + 4001 + 2 = 4013 bytes, so 83 bytes of the first 4096 are text: 27
    // whole characters and 2 bytes of the next. The 600 characters wanted need 1800 bytes, well
    // past that point.
    daily("2025-05-20",
          "<p title=\"" + std::string(4001, 'a') + "\">" + repeat("字", 3000) + "</p>");
    EXPECT_EQ(plan(json::object()), kHead + "## 今日笔记已有内容\n" + repeat("字", 600));
}

TEST_F(PlanTodayTest, ReplyWithoutTasksFails) {
    // Valid JSON without a tasks key is reported as unparsable, with the model's text attached.
    reply_text(kDeepseek, R"({"summary":"s"})");
    EXPECT_EQ(error("ai_plan_today", {{"request", json::object()}}),
              "AI 返回的 JSON 无法解析。原始响应：\n{\"summary\":\"s\"}");
}

// ---- planning from a goal ---------------------------------------------------

TEST_F(JsonCommandTest, GoalPlanWindowAndSections) {
    struct Case {
        json request;
        std::string period;  // the period line of the user message, with the extra section
    };
    // The end date is the start plus the days minus one, so 30 days from 2025-05-20 end on
    // 2025-06-18. The length is held between 1 and 365: 0 becomes 1 and 1000 becomes 365. A blank
    // start date means today, and one that is not a date is shown unchanged at both ends.
    const Case cases[] = {
        {{{"goal", "跑步四次"}}, "2025-05-20 ~ 2025-06-18（共 30 天）\n\n"},
        {{{"goal", "跑步四次"}, {"horizonDays", 0}, {"startDate", " "}},
         "2025-05-20 ~ 2025-05-20（共 1 天）\n\n"},
        {{{"goal", "跑步四次"}, {"horizonDays", 1000}, {"startDate", "2025-01-01"}},
         "2025-01-01 ~ 2025-12-31（共 365 天）\n\n"},
        {{{"goal", "跑步四次"},
          {"horizonDays", 3},
          {"startDate", "2025-02-27"},
          {"profileHint", " 膝盖不好 "}},
         "2025-02-27 ~ 2025-03-01（共 3 天）\n\n## 用户补充信息\n膝盖不好\n\n"},
        {{{"goal", "跑步四次"}, {"startDate", "下周一"}, {"profileHint", "  "}},
         "下周一 ~ 下周一（共 30 天）\n\n"},
    };
    for (const auto& c : cases) {
        reply_text(kDeepseek, R"({"tasks":[{"title":"跑"}],"batchId":"from-reply"})");
        auto plan = ok("ai_plan_from_goal", {{"request", c.request}});
        // The id from the reply is replaced by one built from the test clock's local time,
        // 2025-05-20 00:30:05. The part after the second underscore is not compared.
        EXPECT_TRUE(plan["batchId"].get<std::string>().starts_with("plan_20250520003005_"));
        // Including the words that follow the period shows that a blank profileHint adds no
        // section in between.
        EXPECT_NE(user_message().find("## 计划周期\n" + c.period + "请按下方"), std::string::npos)
            << c.request.dump() << "\n"
            << user_message();
        fake_.clear_requests();
    }
}

TEST_F(JsonCommandTest, GoalPlanFailures) {
    // Milestones alone do not make a plan: an empty tasks array is refused, with a message
    // different from that for unparsable replies.
    reply_text(kDeepseek, R"({"tasks":[],"milestones":[{"title":"m"}]})");
    EXPECT_EQ(error("ai_plan_from_goal", {{"request", {{"goal", "跑步四次"}}}}),
              "AI 没有生成任何待办，请补充更多目标细节后重试");
    // No reply is queued for this call. Adding 29 days to 9999-12-25 would pass the end of year
    // 9999.
    EXPECT_EQ(error("ai_plan_from_goal",
                    {{"request", {{"goal", "跑步四次"}, {"startDate", "9999-12-25"}}}}),
              "计划结束日期超出日历范围（开始日期 9999-12-25，共 30 天）");
}

// ---- note drafts -------------------------------------------------------------

TEST_F(JsonCommandTest, DraftFolderListAndMessageForms) {
    // Checks the answer and returns the prompt. The folder path in the reply does not exist in the
    // database and still comes back unchanged.
    auto draft = [&](json request) {
        reply_text(kDeepseek, R"({"title":"t","content":"c","folderPath":"新/目录"})");
        auto answer = ok("ai_draft_note", {{"request", request}});
        EXPECT_EQ(answer.dump(),
                  R"({"title":"t","content":"c","folderPath":"新/目录","reason":null})");
        auto message = user_message();
        fake_.clear_requests();
        return message;
    };
    // The topic is trimmed, a blank reference adds no section, and a request without targetLength
    // gets 300~800.
    auto message = draft({{"topic", " 周报 "}, {"reference", "  "}});
    EXPECT_TRUE(
        message.starts_with("请帮我写一篇关于【周报】的 Markdown 笔记，目标长度 300~800 字。\n\n## "
                            "现有目录（供归档参考）\n"
                            "（当前还没有任何文件夹，建议创建合适的新目录）\n\n"))
        << message;

    // 生活 is inserted first but has the higher sort_order, so the expected list with 工作 first shows
    // that ids do not decide the order.
    auto life = exec("INSERT INTO folders (name, sort_order) VALUES ('生活', 1)");
    auto work = exec("INSERT INTO folders (name, sort_order) VALUES ('工作', 0)");
    exec("INSERT INTO folders (name, parent_id, sort_order) VALUES ('周报', ?1, 0)", work);
    // A slash inside a folder name is not escaped, so this child is listed as 生活/a/b, like a path
    // with three levels.
    exec("INSERT INTO folders (name, parent_id, sort_order) VALUES ('a/b', ?1, 0)", life);
    message = draft({{"topic", "周报"}, {"targetLength", "long"}});
    EXPECT_NE(message.find("目标长度 800~2000 字。\n\n## 现有目录（供归档参考）\n"
                           "- 工作\n- 工作/周报\n- 生活\n- 生活/a/b\n\n请严格"),
              std::string::npos)
        << message;
}

TEST_F(JsonCommandTest, DraftWithoutJsonModeForOtherProviders) {
    use_model(kAnthropic);
    reply_text(kAnthropic, "草稿如下：{\"title\":\"t\",\"content\":\"c\",\"folderPath\":\"\"}");
    EXPECT_EQ(
        error("ai_draft_note", {{"request", {{"topic", "周报"}}}}),
        "AI 返回的 JSON "
        "无法解析。原始响应：\n草稿如下：{\"title\":\"t\",\"content\":\"c\",\"folderPath\":\"\"}");
    // The request was recorded although the command failed on the reply, because the prose before
    // the object was not stripped.
    auto body = only_request();
    EXPECT_FALSE(body.contains("response_format"));
}

}  // namespace
