// The model tests against the scripted AI fake: both roads (Ollama and the
// provider protocols), the request each sends, the 40-character sample, and
// the failure texts.
#include <gtest/gtest.h>

#include "ai_fake.h"
#include "crypto/crypto.h"
#include "services/ai/chat_client.h"
#include "state_fixture.h"

namespace {

using json = nlohmann::json;
using velmora::test::AiFake;
namespace fake = velmora::test;

// Runs test_ai_model and test_saved_ai_model against a local fake server and checks both the
// answer and the request that reached the server. A case scripts a reply for a method and path,
// calls the command through run or fails, then reads the recorded request from fake_. The reply
// has to be scripted before the command that consumes it. Recorded requests count up through a
// test, so at(0) and at(1) depend on the calls made before. The last case goes through a saved
// database row, because it needs a stored key that it can overwrite.
class ModelPingTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        fake_.start();
    }
    // A key in extra replaces a base field of the same name and otherwise adds to the record,
    // which is how api_key gets in.
    json input(const std::string& provider, const std::string& url, const std::string& model,
               json extra = json::object()) {
        json in = {{"name", "n"}, {"provider", provider}, {"api_url", url}, {"model_id", model}};
        in.update(extra);
        return in;
    }
    json run(json in) { return ok("test_ai_model", {{"input", in}}); }
    std::string fails(json in) { return error("test_ai_model", {{"input", in}}); }

    AiFake fake_;
};

TEST_F(ModelPingTest, OllamaRoadSendsOnePingWithoutKey) {
    fake_.script("POST", "/api/chat", fake::ollama_chat_reply("pong"));
    // The address ends in /v1/ while the request below arrives at /api/chat, so this road drops
    // the suffix. The key is passed to show that it is not sent.
    auto out = run(input("ollama", fake_.base_url() + "/v1/", "qwen3:8b", {{"api_key", "unused"}}));
    EXPECT_EQ(out["ok"], true);
    EXPECT_EQ(out["sample"], "pong");
    EXPECT_TRUE(out["latency_ms"].is_number_integer());
    auto req = fake_.requests().at(0);
    EXPECT_EQ(req.path, "/api/chat");
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(
        req.json().dump(),
        R"({"model":"qwen3:8b","messages":[{"role":"user","content":"ping"}],"stream":false,"options":{"num_predict":1}})");
    EXPECT_FALSE(req.header("Authorization"));

    // A message without text content is a success without a sample.
    fake_.script("POST", "/api/chat",
                 fake::json_reply(200, {{"message", {{"role", "assistant"}}}, {"done", true}}));
    EXPECT_TRUE(run(input("ollama", fake_.base_url(), "qwen3:8b"))["sample"].is_null());
}

TEST_F(ModelPingTest, OllamaErrorsNameTheModelToPull) {
    std::string body = R"({"error":"model \"llama9\" not found, try pulling it first"})";
    fake_.script("POST", "/api/chat", fake::text_reply(404, "application/json", body));
    EXPECT_EQ(fails(input("ollama", fake_.base_url(), "llama9")),
              "Ollama 返回错误 404 Not Found\n详情: " + body +
                  "\n\n建议：先确认本地已 `ollama pull llama9` 拉到此模型");
    fake_.script("POST", "/api/chat", fake::text_reply(200, "application/json", "not json"));
    // A search limited to position 0 can match at the start only, so this tests the prefix and
    // leaves the parser's own wording open.
    EXPECT_EQ(fails(input("ollama", fake_.base_url(), "m")).rfind("Ollama 响应解析失败: ", 0), 0u);
}

TEST_F(ModelPingTest, ProviderRoadCutsTheSampleToFortyCharacters) {
    std::string reply =
        "这是一个很长的回答，用来检查样本只保留前四十个字符，而不是前四十个字节，多出来的部分应当被"
        "截掉。";
    fake_.script("POST", "/v1/chat/completions", fake::openai_chat_reply(reply));
    // The key and the model both carry outer spaces: the key is trimmed before it is sent, the
    // model name is not.
    auto out =
        run(input("deepseek", fake_.base_url() + "/v1", " spaced-model ", {{"api_key", " sk-9 "}}));
    std::u32string chars;
    // Steps through the reply by character: i is the byte offset, n the character count, and the
    // lead byte gives the length. All characters here take three bytes, so at n == 39 the offset
    // is 120 and the sample must equal the first 120 bytes. A reply shorter than 40 characters
    // would never reach the check.
    for (std::size_t i = 0, n = 0; i < reply.size() && n < 40; ++n) {
        unsigned char c = reply[i];
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (n == 39) {
            EXPECT_EQ(out["sample"].get<std::string>(), reply.substr(0, i));
        }
    }
    auto req = fake_.requests().at(0);
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-9");
    EXPECT_EQ(
        req.json().dump(),
        R"({"model":" spaced-model ","messages":[{"role":"user","content":"ping"}],"max_tokens":5,"stream":false})");

    // "Ollama" written otherwise is an OpenAI-compatible service.
    fake_.script("POST", "/v1/chat/completions", fake::openai_chat_reply(""));
    // An empty reply gives the sample "", unlike an Ollama message without content, whose sample
    // is null.
    EXPECT_EQ(run(input("Ollama", fake_.base_url() + "/v1", "m"))["sample"], "");
    EXPECT_EQ(fake_.requests().at(1).path, "/v1/chat/completions");
}

TEST_F(ModelPingTest, AnthropicServicesGetAMessagesRequest) {
    fake_.script("POST", "/v1/messages", fake::anthropic_chat_reply("hi there"));
    // The address has no /v1 but the scripted path does, so this road adds it.
    auto out = run(
        input("anthropic_official", fake_.base_url(), "claude-opus-5", {{"api_key", "sk-ant"}}));
    EXPECT_EQ(out["sample"], "hi there");
    auto req = fake_.requests().at(0);
    EXPECT_EQ(req.header("x-api-key"), "sk-ant");
    EXPECT_FALSE(req.header("Authorization"));
    EXPECT_EQ(req.json()["max_tokens"], 5);
}

TEST_F(ModelPingTest, FailuresAnswerTheirTexts) {
    EXPECT_EQ(fails(input("deepseek", "  ", "m")), "参数无效: API 地址不能为空");
    EXPECT_EQ(fails(input("deepseek", "http://x", " ")), "参数无效: 模型标识不能为空");
    std::string body = R"({"error":{"message":"boom"}})";
    fake_.script("POST", "/v1/chat/completions", fake::text_reply(500, "application/json", body));
    EXPECT_EQ(fails(input("deepseek", fake_.base_url() + "/v1", "m")),
              velmora::services::ai::map_http_error(500, body));
    fake_.script("POST", "/v1/chat/completions", fake::text_reply(200, "text/plain", "pong"));
    EXPECT_EQ(fails(input("deepseek", fake_.base_url() + "/v1", "m")).rfind("响应解析失败: ", 0),
              0u);
    // Starting and stopping a second fake gives a well-formed address with no fake behind it, so
    // the failure is one of transport and not an HTTP status.
    AiFake closed;
    closed.start();
    std::string url = closed.base_url();
    closed.stop();
    EXPECT_EQ(fails(input("deepseek", url + "/v1", "m")).rfind("API 请求失败: ", 0), 0u);
    // The 500 reply and the text/plain reply make two; the blank inputs and the stopped server add
    // none.
    EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(ModelPingTest, ASavedServiceWhoseKeyCannotBeUnsealedSendsNone) {
    // With the table emptied, the UPDATE without a WHERE further down touches just the row created
    // next.
    exec("DELETE FROM ai_models");
    auto id = ok(
        "create_ai_model",
        {{"input", input("deepseek", fake_.base_url() + "/v1", "m", {{"api_key", "sk-1"}})}})["id"];
    fake_.script("POST", "/v1/chat/completions", fake::openai_chat_reply("ok"));
    EXPECT_EQ(ok("test_saved_ai_model", {{"id", id}})["sample"], "ok");
    EXPECT_EQ(fake_.requests().at(0).header("Authorization"), "Bearer sk-1");

    // Seals a key for a different host name. The blob is well formed, but the key of this host
    // cannot open it.
    auto blob = velmora::crypto::encrypt_bytes(velmora::crypto::machine_key_for_host("elsewhere"),
                                               std::vector<std::uint8_t>{'k'});
    ASSERT_TRUE(blob);
    exec("UPDATE ai_models SET api_key = ?1", "enc:v1:" + velmora::crypto::base64_encode(*blob));
    std::string body = R"({"error":{"message":"missing key"}})";
    fake_.script("POST", "/v1/chat/completions", fake::text_reply(401, "application/json", body));
    // A key that cannot be opened counts as no key: the request still goes out, and the service's
    // own 401 becomes the error text.
    EXPECT_EQ(error("test_saved_ai_model", {{"id", id}}),
              velmora::services::ai::map_http_error(401, body));
    EXPECT_FALSE(fake_.requests().at(1).header("Authorization"));
    EXPECT_EQ(error("test_saved_ai_model", {{"id", 999}}), "数据库错误: Query returned no rows");
}

}  // namespace
