// Prompt suggestion: the features the user message states, the cleaning of
// the reply, and the command's failures, against the fake.
#include "services/ai_assist/suggest.h"

#include <gtest/gtest.h>

#include "write_fixture.h"

namespace {

using nlohmann::json;
namespace assist = velmora::services::ai_assist;

// The count is in units, not bytes: repeat("字", 30) is 90 bytes long and must be reported as 30
// characters.
std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

std::string user_message(const std::string& text, std::optional<std::string> context = {}) {
    return assist::suggestion_user_message({text, std::move(context)});
}

TEST(SuggestFeatures, LengthLanguageAndCodeTraces) {
    struct Case {
        std::string text;
        const char* language;
        const char* length;
        int count;
        const char* code;
    };
    // The rows sit on the edges of the length classes: 29 and 30, then 120, then 399 and 400. One
    // Chinese character among 119 letters is enough for 中文, while kana alone is not. "x\n    y"
    // has seven characters, with the line break and the four blanks counted, and its indented
    // second line is what marks it as code.
    const std::vector<Case> cases = {
        {repeat("字", 29), "中文", "极短（<30 字）", 29, "否"},
        {repeat("字", 30), "中文", "短（30–120 字）", 30, "否"},
        {repeat("a", 119) + "字", "中文", "中等（120–400 字）", 120, "否"},
        {repeat("b", 399), "外文（英/日/其他）", "中等（120–400 字）", 399, "否"},
        {repeat("c", 400), "外文（英/日/其他）", "长（>400 字）", 400, "否"},
        {"Hello かな カナ", "外文（英/日/其他）", "极短（<30 字）", 11, "否"},
        {"x\n    y", "外文（英/日/其他）", "极短（<30 字）", 7, "是"},
        {"const x = 1", "外文（英/日/其他）", "极短（<30 字）", 11, "是"},
        // The only code sign sat inside a tag that was removed.
        {"<span data-x=\"function f\">文</span>", "中文", "极短（<30 字）", 1, "否"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The row with a tag must show its text without the tag; in the others the text appears
        // unchanged in the message.
        std::string text = c.text.starts_with("<span") ? std::string("文") : c.text;
        EXPECT_EQ(user_message(c.text),
                  fmt::format("【文本特征】\n语言: {}\n长度: {}（共 {} 字）\n含代码痕迹: {}\n\n"
                              "【待处理文本】\n{}",
                              c.language, c.length, c.count, c.code, text));
    }
}

TEST(SuggestFeatures, TheContextSectionIsCutOrLeftOut) {
    // This message has no context section. An empty context, or one that is empty once its tags
    // are gone, must give exactly the same string, with no bare heading left behind.
    std::string base = user_message("文");
    EXPECT_EQ(user_message("文", ""), base);
    EXPECT_EQ(user_message("文", "<p></p>"), base);
    // Tags are removed before the cut. Were it the other way round, the three characters of "<i>"
    // would use up part of the limit and only 297 of the 300 would remain.
    std::string context = repeat("背", 301);
    EXPECT_EQ(user_message("文", "<i>" + context + "</i>"),
              base + "\n\n【周围上下文（仅参考）】\n" + repeat("背", 300));
}

TEST(SuggestFeatures, RepliesAreCleaned) {
    struct Case {
        std::string reply;
        std::string expected;
    };
    // Cleaning goes from the outside in: blanks, then quotes, then end marks, and at last a cut to
    // 60 characters. 「翻译为英文。」 first loses its quotes, which brings the full stop to the end where
    // it can be removed. Nested quotes and runs of mixed end marks go completely, so a reply can
    // end up empty.
    for (const Case& c :
         {Case{"  「翻译为英文。」  ", "翻译为英文"}, Case{"\"“改写得更口语”\"", "改写得更口语"},
          // Quotes go before end marks, so a quote before the colon stays.
          Case{"'列出术语'：", "列出术语'"}, Case{"找出错别字...:", "找出错别字"},
          Case{"「」。.", ""}, Case{repeat("扩", 100), repeat("扩", 60)}}) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(assist::clean_suggestion(c.reply), c.expected);
    }
}

class SuggestCommandTest : public write_test::WriteCommandTest {};

TEST_F(SuggestCommandTest, AnswersTheCleanedReplyWithAFreshSeedEachCall) {
    use_model(write_test::kOpenAi);
    // The two scripted replies are used up in order, one per call. The second call passes a null
    // context, which must be accepted like a missing one.
    reply_text(write_test::kOpenAi, " 「转成 Markdown 表格。」 ");
    reply_text(write_test::kOpenAi, "再来一条");
    EXPECT_EQ(ok("ai_suggest_prompt", {{"selectedText", "a|b"}}), "转成 Markdown 表格");
    EXPECT_EQ(ok("ai_suggest_prompt", {{"selectedText", "a|b"}, {"context", nullptr}}), "再来一条");
    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto first = requests[0].json(), second = requests[1].json();
    EXPECT_TRUE(first["seed"].is_number_unsigned());
    // Two 32-bit draws agree once in four billion runs.
    EXPECT_NE(first["seed"], second["seed"]);
    // The suggestion is the return value of the command, so no event is sent.
    EXPECT_TRUE(events().empty());
}

TEST_F(SuggestCommandTest, Failures) {
    use_model(write_test::kOpenAi);
    // The reply is not empty, but cleaning leaves nothing of it. The check for a missing
    // suggestion therefore has to come after the cleaning.
    reply_text(write_test::kOpenAi, "“”。");
    EXPECT_EQ(error("ai_suggest_prompt", {{"selectedText", "x"}}), "AI 未返回有效建议");
    fake_.script("POST", write_test::kOpenAi.path,
                 velmora::test::text_reply(200, "application/json", "{oops"));
    EXPECT_TRUE(error("ai_suggest_prompt", {{"selectedText", "x"}}).starts_with("响应解析失败: "));

    use_model(write_test::kOllama);
    // The quoted error body is limited to 200 characters, not bytes: 300 three-byte characters
    // come back as 200 whole ones.
    fake_.script("POST", "/api/chat",
                 velmora::test::text_reply(500, "text/plain", repeat("错", 300)));
    EXPECT_EQ(error("ai_suggest_prompt", {{"selectedText", "x"}}),
              "Ollama 返回错误 500 Internal Server Error：" + repeat("错", 200));
    fake_.script("POST", "/api/chat", velmora::test::text_reply(200, "text/plain", "nope"));
    EXPECT_TRUE(
        error("ai_suggest_prompt", {{"selectedText", "x"}}).starts_with("Ollama 响应解析失败: "));
    // A reply without message content is empty, so no suggestion.
    fake_.script("POST", "/api/chat", velmora::test::json_reply(200, {{"done", true}}));
    EXPECT_EQ(error("ai_suggest_prompt", {{"selectedText", "x"}}), "AI 未返回有效建议");
}

}  // namespace
