// The request body writing assistance and prompt suggestion send, for an
// OpenAI-compatible, an Anthropic and an Ollama service, compared byte for
// byte with tests/ai_assist/golden/write_<command>_<form>_<dialect>.json.
// The suggestion's seed is drawn per call; it must be a number and is
// written as 0 before the comparison.
#include <gtest/gtest.h>

#include <cctype>

#include "write_fixture.h"

namespace {

using nlohmann::json;
using write_test::Dialect;

struct GoldenCase {
    const char* command;
    const char* form;
    json payload;
};

const std::vector<GoldenCase>& cases() {
    static const std::vector<GoldenCase> all = {
        {"ai_write_assist",
         "custom",
         {{"action", "custom: 改成七言绝句 "},
          {"selectedText", "<p>春天<b>来了</b></p>"},
          {"context", "<h1>游记</h1><p>三月的西湖</p>"}}},
        {"ai_write_assist",
         "template",
         {{"action", "prompt:7"}, {"selectedText", "春天来了"}, {"context", "三月的西湖"}}},
        {"ai_write_assist",
         "fallback",
         {{"action", "polish"}, {"selectedText", "春天来了"}, {"context", "三月的西湖"}}},
        {"ai_suggest_prompt",
         "features",
         {{"selectedText", "<p>def f(x):\n    return x</p>"}, {"context", "<p>一段说明</p>"}}},
    };
    return all;
}

// The body with the digits of its "seed" member replaced by 0.
std::string without_seed(std::string body) {
    auto at = body.find("\"seed\":");
    if (at == std::string::npos) return body;
    auto digits = at + 7, end = digits;
    while (end < body.size() && std::isdigit(static_cast<unsigned char>(body[end]))) ++end;
    EXPECT_GT(end, digits) << "the seed is no unsigned number: " << body;
    return body.replace(digits, end - digits, "0");
}

class WriteGoldenTest : public write_test::WriteCommandTest {};

TEST_F(WriteGoldenTest, EveryCommandSendsItsGoldenBody) {
    exec(
        "UPDATE prompt_templates SET prompt = "
        "'把下面的文字写成诗：{{selection}}（背景：{{context}}）' "
        "WHERE id = 7");
    for (const Dialect* d : {&write_test::kOpenAi, &write_test::kAnthropic, &write_test::kOllama}) {
        for (const auto& c : cases()) {
            SCOPED_TRACE(std::string(c.command) + "/" + c.form + "/" + d->name);
            use_limited_model(*d, 2048);
            fake_.clear_requests();
            if (std::string(c.command) == "ai_write_assist")
                fake_.script("POST", d->path, write_test::stream_reply(*d, {"好"}));
            else
                reply_text(*d, "加上注释");
            ok(c.command, c.payload);
            auto requests = fake_.requests();
            ASSERT_EQ(requests.size(), 1u);
            std::string body = without_seed(requests.front().body);
            auto name = std::string("write_") + c.command + "_" + c.form + "_" + d->name + ".json";
            EXPECT_EQ(body, assist_test::golden(name, body));
        }
    }
}

}  // namespace
