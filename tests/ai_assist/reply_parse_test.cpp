// The lenient reply parse and the strict records it reads, the JSON-mode
// rule per provider, the plan window and the batch id.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "services/ai_assist/clock.h"
#include "services/ai_assist/draft.h"
#include "services/ai_assist/json_completion.h"
#include "services/ai_assist/plan_record.h"
#include "services/ai_assist/plan_today.h"
#include "services/ai_assist/tasks_extract.h"

namespace {

namespace ai = velmora::services::ai;
namespace assist = velmora::services::ai_assist;

// The failure text is this prefix and the reply itself, with no reason in it, so a missing title
// and a wrong field type read alike. Rows that must fail therefore expect the prefix followed by
// their own input.
const std::string kRawPrefix = "AI 返回的 JSON 无法解析。原始响应：\n";

// A reply read as a TaskSuggestion: its JSON, or the failure text.
std::string task_outcome(const std::string& reply) {
    // The reader decides which record the reply has to match; parse_json_reply only finds the
    // JSON. A success is written back through to_json, so an optional field that the reply left
    // out shows up as null in the compared string.
    auto task = ai::parse_json_reply(reply, &ai::read_task_suggestion);
    return task ? ai::to_json(*task).dump() : task.error().display();
}

TEST(ReplyParse, TaskSuggestionAttemptsAndStrictFields) {
    const std::string obj = R"({"title":"写周报","priority":0})";
    // The two fields of obj survive, and the four optional ones it lacks come out as null. Rows
    // that expect this string prove that the wrapping around the object had no effect on the
    // record.
    const std::string parsed =
        R"({"title":"写周报","priority":0,"important":null,"dueDate":null,"remindBefore":null,"reason":null})";
    struct Case {
        std::string reply;
        std::string expected;  // JSON, or the failure text
    };
    // The attempts go from strict to loose: the trimmed reply, the reply without its fences, then
    // the cut from a "{" to a "}". "} 反了 {" has both braces but in the wrong order, so nothing can
    // be cut. remindBeforeMinutes is a second name for remindBefore, which is why giving both
    // fails like a repeated title, while the unknown "x" may repeat. Priority 7 and 45 minutes
    // pass, as the reader checks types and not ranges.
    const Case cases[] = {
        {"  " + obj + "\n", parsed},                           // attempt 1
        {"```json\n" + obj + "\n```", parsed},                 // attempt 2
        {"```\n" + obj + "\n```", parsed},                     // bare fence
        {"```json```json\n" + obj + "\n``````", parsed},       // repeated fences
        {"好的，这是结果：" + obj + " 希望有帮助。", parsed},  // attempt 3
        {"```JSON\n" + obj + "\n```", parsed},                 // upper case: attempt 3
        {"没有对象", kRawPrefix + "没有对象"},
        {"} 反了 {", kRawPrefix + "} 反了 {"},
        {R"({"priority":0})", kRawPrefix + R"({"priority":0})"},  // no title
        {R"({"title":"t","remindBeforeMinutes":30})",
         R"({"title":"t","priority":null,"important":null,"dueDate":null,"remindBefore":30,"reason":null})"},
        {R"({"title":"t","remindBefore":30,"remindBeforeMinutes":30})",
         kRawPrefix + R"({"title":"t","remindBefore":30,"remindBeforeMinutes":30})"},
        {R"({"title":"t","priority":"0"})", kRawPrefix + R"({"title":"t","priority":"0"})"},
        {R"({"title":"t","priority":1.5})", kRawPrefix + R"({"title":"t","priority":1.5})"},
        {R"({"title":"t","important":"true"})", kRawPrefix + R"({"title":"t","important":"true"})"},
        {R"({"title":"t","title":"u"})", kRawPrefix + R"({"title":"t","title":"u"})"},
        {R"({"title":"t","priority":7,"remindBefore":45,"x":1,"x":2})",
         R"({"title":"t","priority":7,"important":null,"dueDate":null,"remindBefore":45,"reason":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(task_outcome(c.reply), c.expected) << c.reply;
}

// The limit counts characters, not bytes. Each "字" takes three bytes in UTF-8, so 400 of them are
// 1200 bytes; a cut at byte 400 would keep 133 characters and one stray byte, and the message
// would no longer be valid text.
TEST(ReplyParse, RawReplyMessageKeepsFourHundredCharacters) {
    std::string reply;
    for (int i = 0; i < 1000; ++i) reply += "字";
    std::string shown;
    for (int i = 0; i < 400; ++i) shown += "字";
    EXPECT_EQ(task_outcome(reply), kRawPrefix + shown);
    // Untrimmed: leading blanks count.
    EXPECT_EQ(task_outcome("  x"), kRawPrefix + "  x");
}

// This record reads its fields by other rules than TaskSuggestion, so the same reply can give
// different values in the two.
TEST(ReplyParse, RecognizedTaskSubtasks) {
    auto read = [](const std::string& reply) {
        auto task = ai::parse_json_reply(reply, &ai::read_recognized_task);
        return task ? ai::to_json(*task).dump() : task.error().display();
    };
    // remindBeforeMinutes is no second name here: it is skipped as an unknown key and remindBefore
    // stays null. With TaskSuggestion the same key would have given 30.
    EXPECT_EQ(
        read(R"({"title":"t","dueDate":"2025-05-23","remindBeforeMinutes":30})"),
        R"({"title":"t","dueDate":"2025-05-23","startDate":null,"remindBefore":null,"priority":null,"important":null,"location":null,"subtasks":[]})");
    // Due dates stay strings exactly as the reply wrote them, with or without a time of day.
    // Subtask "a" shows that a subtask needs only its title.
    EXPECT_EQ(
        read(
            R"({"title":"t","subtasks":[{"title":"a"},{"title":"b","dueDate":"2025-05-21 09:00:00"}]})"),
        R"({"title":"t","dueDate":null,"startDate":null,"remindBefore":null,"priority":null,"important":null,"location":null,"subtasks":[{"title":"a","dueDate":null},{"title":"b","dueDate":"2025-05-21 09:00:00"}]})");
    // Leaving subtasks out gives an empty list, but an explicit null is refused. One subtask
    // without a title fails the whole reply; it is not dropped from the list.
    for (std::string bad : {R"({"title":"t","subtasks":null})",
                            R"({"title":"t","subtasks":[{"dueDate":"2025-05-21"}]})"})
        EXPECT_EQ(read(bad), kRawPrefix + bad);
}

TEST(ReplyParse, PlanRecords) {
    auto today = ai::parse_json_reply(R"({"tasks":[{"title":"a"}],"summary":null})",
                                      &ai::read_plan_today_response);
    ASSERT_TRUE(today.has_value());
    EXPECT_EQ(
        ai::to_json(*today).dump(),
        R"({"tasks":[{"title":"a","priority":null,"important":null,"dueDate":null,"remindBefore":null,"reason":null}],"summary":null})");
    // Only tasks is required: a reply with a summary alone fails, and so does a null list. The
    // third reply fails through its element, since a task without a title is invalid inside a list
    // too.
    for (std::string bad : {R"({"summary":"s"})", R"({"tasks":null})", R"({"tasks":[{}]})"})
        EXPECT_FALSE(ai::parse_json_reply(bad, &ai::read_plan_today_response)) << bad;

    // A batchId and warnings sent by the model are read and kept as they are, not ignored as
    // unknown keys.
    auto plan = ai::parse_json_reply(
        R"({"tasks":[],"milestones":[{"title":"m"}],"batchId":"x","warnings":["w"]})",
        &ai::read_plan_from_goal_response);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(
        ai::to_json(*plan).dump(),
        R"({"tasks":[],"milestones":[{"title":"m","dateRange":null,"description":null}],"summary":null,"batchId":"x","warnings":["w"]})");
    // With only tasks given, milestones falls back to an empty list and the batch id to an empty
    // string, so callers need no null check for either.
    auto bare = ai::parse_json_reply(R"({"tasks":[]})", &ai::read_plan_from_goal_response);
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->milestones.empty());
    EXPECT_EQ(bare->batch_id, "");
    // In order: tasks missing, a milestone without its title, and tasks given twice. The last
    // would pass if a later key simply replaced an earlier one.
    for (std::string bad :
         {R"({"milestones":[]})", R"({"tasks":[],"milestones":[{"dateRange":"d"}]})",
          R"({"tasks":[],"tasks":[]})"})
        EXPECT_FALSE(ai::parse_json_reply(bad, &ai::read_plan_from_goal_response)) << bad;
}

// NoBraceCut leaves out the third attempt, so a draft is accepted bare or inside a fence but not
// in the middle of a sentence. The other records in these tests are read with the cut allowed.
TEST(ReplyParse, DraftHasNoBraceCut) {
    auto read = [](const std::string& reply) {
        auto draft = ai::parse_json_reply(reply, &ai::read_draft_note_response,
                                          ai::ReplyAttempts::NoBraceCut);
        return draft ? ai::to_json(*draft).dump() : draft.error().display();
    };
    // The folder path names a directory that does not exist, and the reader still accepts it:
    // parsing checks that the field is there, not where it points. Leaving folderPath out fails,
    // while a missing reason becomes null.
    const std::string obj = R"({"title":"t","content":"c","folderPath":"不存在/的目录"})";
    const std::string out =
        R"({"title":"t","content":"c","folderPath":"不存在/的目录","reason":null})";
    EXPECT_EQ(read("```json\n" + obj + "\n```"), out);
    EXPECT_EQ(read("这是草稿：" + obj), kRawPrefix + "这是草稿：" + obj);
    EXPECT_EQ(read(R"({"title":"t","content":"c"})"),
              kRawPrefix + R"({"title":"t","content":"c"})");
}

TEST(JsonMode, OnlySevenProvidersKeepResponseFormat) {
    // For these names the body keeps its response_format. The match is on the exact string, so a
    // provider added to the rule must be spelled here as it is passed in.
    for (std::string provider :
         {"openai_official", "deepseek", "zhipu", "qwen", "moonshot", "siliconflow", "minimax"}) {
        ai::Json body{{"response_format", {{"type", "json_object"}}}};
        ai::drop_unsupported_response_format(body, provider);
        EXPECT_TRUE(body.contains("response_format")) << provider;
    }
    // Besides providers outside the list, this covers near misses: other capitals, a trailing
    // space and an empty name. The function neither trims nor lowers the name before it compares.
    for (std::string provider : {"ollama", "anthropic_official", "openai_compatible_custom",
                                 "DeepSeek", "deepseek ", ""}) {
        ai::Json body{{"model", "m"}, {"response_format", {{"type", "json_object"}}}};
        ai::drop_unsupported_response_format(body, provider);
        // Comparing the whole dump shows that only response_format was taken out and that the
        // model stayed.
        EXPECT_EQ(body.dump(), R"({"model":"m"})") << provider;
    }
    // A body that is not an object has no key to remove. It must come back unchanged, without the
    // exception that erasing a key from an array would raise.
    ai::Json not_object = ai::Json::array();
    ai::drop_unsupported_response_format(not_object, "ollama");
    EXPECT_TRUE(not_object.is_array());
}

TEST(PlanWindow, HorizonStartAndEnd) {
    struct Case {
        std::optional<std::int32_t> horizon;
        std::optional<std::string> start;
        std::int32_t days;
        std::string from, to;
    };
    // The window includes its first day, so the end is start plus days minus one: 30 days from
    // 2025-05-20 end on 2025-06-18. Days are held between 1 and 365, with 30 when none are given.
    // "2025-3-1" is understood for the sum but returned as written, while the end is padded. A
    // start that is no real date, such as 2025-02-30, serves as both start and end.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 30, "2025-05-20", "2025-06-18"},
        {0, std::nullopt, 1, "2025-05-20", "2025-05-20"},
        {-5, std::nullopt, 1, "2025-05-20", "2025-05-20"},
        {1000, "2025-01-01", 365, "2025-01-01", "2025-12-31"},
        {3, " 2025-02-27 ", 3, "2025-02-27", "2025-03-01"},
        {2, "2024-02-28", 2, "2024-02-28", "2024-02-29"},
        {30, "2025-03-01", 30, "2025-03-01", "2025-03-30"},
        {10, "2025-3-1", 10, "2025-3-1", "2025-03-10"},
        {10, "下周一", 10, "下周一", "下周一"},
        {10, "2025-02-30", 10, "2025-02-30", "2025-02-30"},
        {10, "   ", 10, "2025-05-20", "2025-05-29"},
        {2, "9999-12-31", 2, "", ""},  // past the calendar: an error
    };
    for (const auto& c : cases) {
        auto window = assist::plan_window(c.horizon, c.start, "2025-05-20");
        // An empty from marks the row that must fail: 9999-12-31 plus one day has no four-digit
        // year, and the call answers with an error instead of a wrong date.
        if (c.from.empty()) {
            ASSERT_FALSE(window.has_value());
            EXPECT_NE(window.error().display().find("超出日历范围"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(window.has_value()) << window.error().display();
        EXPECT_EQ(window->horizon, c.days);
        EXPECT_EQ(window->start, c.from);
        EXPECT_EQ(window->end, c.to) << c.from;
    }
}

TEST(BatchId, ShapeAndDistinctWithinOneSecond) {
    // In POSIX notation the sign is reversed, so CST-8 means eight hours ahead of UTC. The instant
    // below is 01:30:15 UTC and must appear as 09:30:15 in the id. tzset makes the C library take
    // up the new value.
    setenv("TZ", "CST-8", 1);
    tzset();
    // 2025-03-01 09:30:15 in the test zone.
    assist::ScopedAssistClock clock(std::chrono::system_clock::from_time_t(1740792615));
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        auto id = ai::new_plan_batch_id();
        // The parts are "plan_", fourteen digits of local time, an underscore and sixteen hex
        // digits, 36 characters in all. The hex part therefore starts at offset 20, where the
        // search below begins.
        ASSERT_EQ(id.size(), 5u + 14u + 1u + 16u) << id;
        EXPECT_TRUE(id.starts_with("plan_20250301093015_")) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 20), std::string::npos) << id;
        ids.insert(id);
    }
    // The set drops duplicates, so fifty entries mean fifty different ids. The clock stands still
    // during the loop, which leaves the hex tail as the only part that can tell them apart.
    EXPECT_EQ(ids.size(), 50u);
}

}  // namespace
