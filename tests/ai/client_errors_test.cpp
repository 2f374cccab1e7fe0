// The user-facing texts of HTTP error answers.
#include <gtest/gtest.h>

#include "services/ai/chat_client.h"

namespace {

using velmora::services::ai::map_http_error;

// Each row checks the two ends of the text: title, status and the start of the hint at the front,
// the service's own message at the back. The 599 row expects the same wording as 500 and 503.
TEST(MapHttpError, TableStatuses) {
    struct Case {
        unsigned status;
        const char* title;
        const char* hint_start;
    };
    const Case cases[] = {
        {401, "API Key 无效或已过期", "请到设置页重新检查 API Key；"},
        {402, "账户余额不足", "请到对应厂商控制台充值：\n· DeepSeek: "},
        {403, "无访问权限", "该 API Key 没有此模型/接口的权限"},
        {404, "模型或接口不存在", "检查「模型标识」是否填对"},
        {429, "请求被限流", "短时间内请求过多"},
        {500, "服务端暂时故障", "不是你的配置问题"},
        {503, "服务端暂时故障", "不是你的配置问题"},
        {599, "服务端暂时故障", "不是你的配置问题"},
    };
    for (const auto& c : cases) {
        std::string text = map_http_error(c.status, R"({"error":{"message":"overloaded"}})");
        std::string head =
            std::string(c.title) + " (" + std::to_string(c.status) + ")\n" + c.hint_start;
        EXPECT_TRUE(text.starts_with(head)) << text;
        EXPECT_TRUE(text.ends_with("\n\n详情: overloaded")) << text;
    }
    // An empty body still gives the full hint; only the detail after the last label is empty.
    std::string billing = map_http_error(402, "");
    EXPECT_NE(billing.find("\n· OpenAI:   https://"), std::string::npos);
    EXPECT_NE(billing.find("\n· 智谱 GLM: https://"), std::string::npos);
    EXPECT_NE(billing.find("\n想免费试用可切到「智谱 GLM」→ 模型选 glm-4-flash。\n\n详情: "),
              std::string::npos);
}

TEST(MapHttpError, ExactTexts) {
    EXPECT_EQ(
        map_http_error(503, R"({"error":{"message":"overloaded"}})"),
        "服务端暂时故障 (503)\n不是你的配置问题，稍后再试；如持续报错可到厂商状态页查看。\n\n详情: "
        "overloaded");
    // The detail is cut at 200 characters, so 100 of the 300 are lost.
    std::string teapot(300, 't');
    EXPECT_EQ(map_http_error(418, teapot), "AI 服务返回错误 (418)\n详情: " + std::string(200, 't'));
    // Characters, not bytes, are counted.
    std::string chinese;
    // This character takes three bytes in UTF-8. A cut at 200 bytes would keep 66 whole characters
    // (198 bytes) and split the next one.
    for (int i = 0; i < 250; ++i) chinese += "错";
    std::string want;
    for (int i = 0; i < 200; ++i) want += "错";
    EXPECT_EQ(map_http_error(418, chinese), "AI 服务返回错误 (418)\n详情: " + want);
    EXPECT_EQ(map_http_error(500, ""),
              "服务端暂时故障 "
              "(500)\n不是你的配置问题，稍后再试；如持续报错可到厂商状态页查看。\n\n详情: ");
    // An error object without a text message: the body itself.
    EXPECT_EQ(map_http_error(400, R"({"error":{"code":1}})"),
              "AI 服务返回错误 (400)\n详情: {\"error\":{\"code\":1}}");
}

// Status 413 is enough by itself, whatever the body says. A 400 needs a telling phrase in its
// message, and one that only complains about max_tokens keeps the general title.
TEST(MapHttpError, ContextOverflowWins) {
    // Starts with the closing parenthesis because each expected text puts its status right before
    // it.
    const std::string tail =
        ")\n对话历史、检索到的笔记与挂载笔记加起来超出了模型能接收的长度。\n\n详情: ";
    EXPECT_EQ(map_http_error(413, "too big"), "对话超出模型的上下文窗口 (413" + tail + "too big");
    EXPECT_EQ(
        map_http_error(400,
                       R"({"error":{"message":"prompt is too long: 9000 tokens > 8000 maximum"}})"),
        "对话超出模型的上下文窗口 (400" + tail + "prompt is too long: 9000 tokens > 8000 maximum");
    EXPECT_TRUE(
        map_http_error(400, "max_tokens must be <= 4096").starts_with("AI 服务返回错误 (400)"));
}

}  // namespace
