// The endpoint check against the scripted AI fake: every outcome code, the
// chat-model filter, declared limits, the headers of both protocols, the
// saved key, a closed port and a listener that never answers.
#include <gtest/gtest.h>

#include "ai_fake.h"
#include "provdeck/client.h"
#include "provdeck/models.h"
#include "services/model_service.h"
#include "state_fixture.h"

namespace {

using json = nlohmann::json;
using velmora::test::AiFake;
namespace fake = velmora::test;
namespace ms = velmora::services::model_service;

// Runs the endpoint check against a local HTTP fake and looks at both sides: the JSON the command
// returns and the requests that reached the server. A test first scripts a reply for a method and
// path, then calls the command through verify or openai, then reads requests() by index in order
// of arrival. A failed check is still a successful command with the error inside its result, so ok
// serves for both; error is for calls the command itself rejects. The tests at the end call two
// helper functions directly and need neither server nor database.
class VerifyTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        // The base class's SetUp has to be called by hand, since this override replaces it and the
        // tests need the state it prepares.
        StateCommandTest::SetUp();
        fake_.start();
    }
    json verify(json args) { return ok("verify_ai_model_endpoint", args); }
    json openai(const std::string& url, json extra = json::object()) {
        json args = {{"provider", "openai_compatible_custom"}, {"apiUrl", url}};
        // Members of extra replace those of the same name, so a test can also override the
        // provider or the address.
        args.update(extra);
        return verify(args);
    }
    std::string v1() const { return fake_.base_url() + "/v1"; }

    // GoogleTest builds a new fixture object for each test, so the request list starts empty and
    // index 0 is the test's own first request.
    AiFake fake_;
};

TEST_F(VerifyTest, ListsChatModelsOnceAndDropsTheOthers) {
    fake_.script(
        "GET", "/v1/models",
        fake::openai_models_reply({"text-embedding-3-large", "gpt-x", " gpt-x ", "", "chat-2"}));
    // The key, the model id and one listed id have spaces around them. All are trimmed before use:
    // the header reads Bearer sk-1, and chat-2 is found in the list.
    auto out = openai(v1(), {{"apiKey", "  sk-1  "}, {"modelId", " chat-2 "}});
    EXPECT_EQ(out["ok"], true);
    EXPECT_EQ(out["actionable"], true);
    EXPECT_TRUE(out["error"].is_null());
    auto r = out["result"];
    EXPECT_EQ(r["models"], json({"gpt-x", "chat-2"}));
    // Five entries give two models, but only the embedding model counts as dropped. The repeated
    // gpt-x and the empty id vanish without being counted.
    EXPECT_EQ(r["dropped"], 1);
    EXPECT_EQ(r["droppedModels"], json({"text-embedding-3-large"}));
    EXPECT_EQ(r["modelInList"], true);
    EXPECT_TRUE(r["limits"].is_null());
    EXPECT_EQ(r["modelLimits"], json::object());
    // The value differs from run to run, so only its type is checked.
    EXPECT_TRUE(r["latencyMs"].is_number_unsigned());
    auto req = fake_.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/v1/models");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-1");
    EXPECT_FALSE(req.header("anthropic-version"));

    fake_.script("GET", "/v1/models", fake::openai_models_reply({"bge-m3", "whisper-1"}));
    // If the filter would leave nothing, the whole list is returned and nothing counts as dropped.
    // The slash at the end of the address must not double the one before models.
    auto only = openai(v1() + "/", {{"modelId", "gpt-x"}})["result"];
    EXPECT_EQ(only["models"], json({"bge-m3", "whisper-1"}));
    EXPECT_EQ(only["dropped"], 0);
    EXPECT_EQ(only["modelInList"], false);
    // Without a key the header is left out altogether, not sent with an empty value.
    EXPECT_FALSE(fake_.requests().at(1).header("Authorization"));
}

TEST_F(VerifyTest, ReadsTheLimitsAnEndpointDeclares) {
    // Each entry tries other forms. Strings are trimmed and may have a plus sign: " 4096 " gives
    // 4096 and "+2048" gives 2048. Fractions are cut, so 32768.9 gives 32768. Zero, negative
    // numbers and 4294967296, one more than 32 bits can hold, count as not declared. An entry may
    // also be a bare string.
    json list = {
        {"data",
         {{{"id", "agg/one"},
           {"top_provider", {{"context_length", 128000}}},
           {"max_completion_tokens", " 4096 "}},
          {{"id", "agg/two"}, {"context_length", 0}, {"max_tokens", -5}},
          {{"id", "agg/three"}, {"context_window", 4294967296.0}, {"max_output_tokens", "+2048"}},
          {{"id", "agg/four"}, {"max_input_tokens", 32768.9}, {"max_tokens", "-1"}},
          "bare-id"}}};
    fake_.script("GET", "/v1/models", fake::json_reply(200, list));
    auto r = openai(v1(), {{"modelId", "agg/one"}})["result"];
    json one = {{"contextWindow", 128000},
                {"maxOutput", 4096},
                {"source", "endpoint"},
                {"contextWindowSource", "endpoint"},
                {"maxOutputSource", "endpoint"}};
    EXPECT_EQ(r["limits"], one);
    EXPECT_EQ(r["models"], json({"agg/one", "agg/two", "agg/three", "agg/four", "bare-id"}));
    // agg/two and bare-id are in the model list but not here, since neither has a usable limit.
    // Where just one of the two limits is known, the other is null and so is its own source.
    EXPECT_EQ(json(r["modelLimits"]), json({{"agg/one", one},
                                            {"agg/three",
                                             {{"contextWindow", nullptr},
                                              {"maxOutput", 2048},
                                              {"source", "endpoint"},
                                              {"contextWindowSource", nullptr},
                                              {"maxOutputSource", "endpoint"}}},
                                            {"agg/four",
                                             {{"contextWindow", 32768},
                                              {"maxOutput", nullptr},
                                              {"source", "endpoint"},
                                              {"contextWindowSource", "endpoint"},
                                              {"maxOutputSource", nullptr}}}}));
    // In list order, as the endpoint gave them.
    fake_.script("GET", "/v1/models", fake::json_reply(200, list));
    // Calls ok directly because verify returns plain json, which sorts its keys and would put
    // agg/four first.
    auto ordered = ok("verify_ai_model_endpoint", {{"provider", "openai_compatible_custom"},
                                                   {"apiUrl", v1()}})["result"]["modelLimits"];
    std::vector<std::string> order;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"agg/one", "agg/three", "agg/four"}));
}

TEST_F(VerifyTest, FailuresBecomeCodesWithTheirFacts) {
    struct Case {
        std::string path;
        fake::FakeReply reply;
        std::string api_url;
        // Compared as a whole object, so a missing or additional member fails the case too.
        json error;
    };
    const std::string base = fake_.base_url();
    // An address that already has a version segment, v4 as well as v1, gets no suggestion. For 401
    // and 403 the detail is the trimmed error message, or the error itself if it is a string. A
    // blank message falls back to the status, as in HTTP 403, even with another message beside it.
    // Other statuses become malformed, where a top-level message is used and cut from 400 to 300
    // characters.
    const Case cases[] = {
        // A web page at the bare host: the address probably lacks its version.
        {"/models",
         fake::text_reply(200, "text/html", "<!doctype html><html>登录</html>"),
         base,
         {{"code", "not_found"},
          {"requested_url", base + "/models"},
          {"suggested_url", base + "/v1"}}},
        {"/v1/models",
         fake::openai_error_reply(404, "no such route"),
         base + "/v1",
         {{"code", "not_found"},
          {"requested_url", base + "/v1/models"},
          {"suggested_url", nullptr}}},
        {"/api/paas/v4/models",
         fake::json_reply(404, {{"message", "x"}}),
         base + "/api/paas/v4/",
         {{"code", "not_found"},
          {"requested_url", base + "/api/paas/v4/models"},
          {"suggested_url", nullptr}}},
        {"/v1/models",
         fake::json_reply(401, {{"error", {{"message", "  invalid api key  "}}}}),
         base + "/v1",
         {{"code", "auth_failed"}, {"detail", "invalid api key"}}},
        {"/v1/models",
         fake::json_reply(403, {{"error", "region blocked"}}),
         base + "/v1",
         {{"code", "auth_failed"}, {"detail", "region blocked"}}},
        {"/v1/models",
         fake::json_reply(403, {{"error", {{"message", "  "}}}, {"message", "later"}}),
         base + "/v1",
         {{"code", "auth_failed"}, {"detail", "HTTP 403"}}},
        {"/v1/models",
         fake::text_reply(500, "text/plain", ""),
         base + "/v1",
         {{"code", "malformed"}, {"detail", "HTTP 500"}}},
        {"/v1/models",
         fake::json_reply(429, {{"message", std::string(400, 'x')}}),
         base + "/v1",
         {{"code", "malformed"}, {"detail", std::string(300, 'x')}}},
    };
    for (const auto& c : cases) {
        // Several cases share a path, so each reply is scripted just before the request that uses
        // it.
        fake_.script("GET", c.path, c.reply);
        auto out = openai(c.api_url);
        EXPECT_EQ(out["ok"], false) << c.path;
        EXPECT_TRUE(out["result"].is_null());
        EXPECT_EQ(json(out["error"]), c.error) << c.api_url;
        // Each of these failures counts as actionable, unlike the unreachable server in the next
        // test.
        EXPECT_EQ(out["actionable"], true);
    }
}

TEST_F(VerifyTest, NoConnectionIsUnreachableWithAProxyHintForForeignHosts) {
    AiFake closed;
    // Starting and stopping the fake gives an address whose port was just in use and now has no
    // listener, so the connection fails at once instead of running into a time limit.
    closed.start();
    std::string url = closed.base_url();
    closed.stop();
    auto out = openai(url + "/v1");
    EXPECT_EQ(json(out["error"]), json({{"code", "unreachable"}, {"proxy_hint", false}}));
    EXPECT_EQ(out["actionable"], false);
    // The hint is a plain look for the host name in the address.
    auto hinted = openai(url + "/api.openai.com/v1");
    // The request still goes to the closed local port; the host name is only part of the path, and
    // that is enough to set the hint.
    EXPECT_EQ(json(hinted["error"]), json({{"code", "unreachable"}, {"proxy_hint", true}}));
}

TEST_F(VerifyTest, AListenerThatNeverAnswersRunsOutOfTime) {
    fake::FakeReply silent = fake::openai_models_reply({"m"});
    // Five minutes is far beyond both limits passed below, so the check can end only by running
    // out of time.
    silent.head_delay = std::chrono::minutes(5);
    fake_.script("GET", "/v1/models", silent);
    ms::VerifyArgs args{"openai_compatible_custom", v1(), std::nullopt, std::nullopt, std::nullopt};
    // The command's arguments have no place for time limits, so the service is called directly
    // with short ones.
    auto out = ms::verify_endpoint(*state_->db, args,
                                   {std::chrono::seconds(5), std::chrono::milliseconds(300)});
    // Guards the dereference below. The time-out is expected inside the outcome, not as an error
    // of the call.
    ASSERT_TRUE(out) << out.error().display();
    auto j = ms::verify_outcome_to_json(*out);
    EXPECT_EQ(json(j["error"]), json({{"code", "unreachable"}, {"proxy_hint", false}}));
    // The delayed reply is still outstanding here, so the fake is stopped explicitly before the
    // test ends.
    fake_.stop();
}

TEST_F(VerifyTest, AnthropicServicesGetTheirVersionHeaderAndVersionedPath) {
    // A default reply, because two requests in this test ask for the same path.
    fake_.set_default("GET", "/v1/models", fake::anthropic_models_reply({"claude-opus-5"}));
    auto out = verify({{"provider", "anthropic_official"},
                       {"apiUrl", fake_.base_url()},
                       {"modelId", "claude-opus-5"}});
    EXPECT_EQ(out["result"]["modelInList"], true);
    auto keyless = fake_.requests().at(0);
    EXPECT_EQ(keyless.path, "/v1/models");
    EXPECT_EQ(keyless.header("anthropic-version"), "2023-06-01");
    // Without a key neither of the two key headers is sent, while the version header is there all
    // the same.
    EXPECT_FALSE(keyless.header("x-api-key"));
    EXPECT_FALSE(keyless.header("Authorization"));
    verify({{"provider", "claude_code"},
            {"apiUrl", fake_.base_url() + "/v1/messages"},
            {"apiKey", "sk-ant"}});
    auto keyed = fake_.requests().at(1);
    // An address that names the messages endpoint is led back to its version root, so the request
    // does not go to /v1/messages/v1/models.
    EXPECT_EQ(keyed.path, "/v1/models");
    EXPECT_EQ(keyed.header("x-api-key"), "sk-ant");
    EXPECT_FALSE(keyed.header("Authorization"));
}

TEST_F(VerifyTest, ASavedServiceLendsItsKeyAndBadArgumentsFail) {
    fake_.set_default("GET", "/v1/models", fake::openai_models_reply({"m"}));
    // Empties the table so that the service created next is the only one saved.
    exec("DELETE FROM ai_models");
    auto id = ok("create_ai_model", {{"input",
                                      {{"name", "n"},
                                       {"provider", "deepseek"},
                                       {"api_url", v1()},
                                       {"model_id", "m"},
                                       {"api_key", "sk-saved"}}}})["id"];
    // The saved service has another provider than the one in this call. That does not matter: its
    // key is used because the call brings none.
    openai(v1(), {{"savedId", id}});
    EXPECT_EQ(fake_.requests().at(0).header("Authorization"), "Bearer sk-saved");
    openai(v1(), {{"savedId", id}, {"apiKey", "sk-typed"}});
    EXPECT_EQ(fake_.requests().at(1).header("Authorization"), "Bearer sk-typed");
    // A key of spaces counts as no key, so the saved one is used again. A typed key wins only if
    // something is left after trimming.
    openai(v1(), {{"savedId", id}, {"apiKey", "  "}});
    EXPECT_EQ(fake_.requests().at(2).header("Authorization"), "Bearer sk-saved");

    EXPECT_EQ(
        error("verify_ai_model_endpoint", {{"provider", "x"}, {"apiUrl", v1()}, {"savedId", 4242}}),
        "数据库错误: Query returned no rows");
    EXPECT_EQ(error("verify_ai_model_endpoint", {{"provider", "x"}, {"apiUrl", "  "}}),
              "参数无效: API 地址不能为空");
    // Still the three requests from above: an unknown saved id and a blank address are both
    // refused before anything is sent.
    EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST(SuggestedAddress, AddsAVersionOnlyWhereNoneIsSeen) {
    struct Case {
        std::string base;
        std::optional<std::string> suggested;
    };
    // Spaces and slashes at the end are removed before /v1 is added. A version is recognised in
    // any path segment, also with more path behind it, and v1beta counts as one. If nothing is
    // left after trimming, there is nothing to suggest.
    const Case cases[] = {
        {"https://relay.example", "https://relay.example/v1"},
        {" https://relay.example// ", "https://relay.example/v1"},
        {"https://relay.example/v1", std::nullopt},
        {"https://host/api/paas/v4", std::nullopt},
        {"https://host/v1/extra", std::nullopt},
        {"https://host/v1beta/openai", std::nullopt},
        {"https://host/v1beta", std::nullopt},
        {"https://host/openai", "https://host/openai/v1"},
        {"", std::nullopt},
        {" / ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provdeck::client::suggest_versioned_base_url(c.base), c.suggested) << c.base;
}

TEST(ChatModelFilter, KnowsTheNonChatFamilies) {
    // The telling part may stand anywhere in the id, also behind a publisher's prefix, and the
    // start of the name does not settle it: gpt-image-1 and qwen-vl-ocr are refused, while gpt-5
    // and qwen-plus pass below. A blank id is no chat model either.
    for (const char* id : {"text-embedding-3",
                           "BAAI/bge-m3",
                           "gte-large",
                           "multilingual-e5-x",
                           "jina-rerank",
                           "whisper-1",
                           "FunAudioLLM/SenseVoice",
                           "cosyvoice-v2",
                           "tts-1",
                           "paraformer-asr",
                           "stable-diffusion-xl",
                           "sdxl-turbo",
                           "Kwai/Kolors",
                           "FLUX.1-dev",
                           "gpt-image-1",
                           "dall-e-3",
                           "doubao-seedream-4",
                           "seedance-1",
                           "wan-t2i",
                           "wan-i2v",
                           "wan-t2v",
                           "img2video",
                           "cogvideox",
                           "hailuo-02",
                           "MiniMax-H3",
                           "speech-02",
                           "gpt-4o-transcribe",
                           "qwen-captioner",
                           "qwen-vl-ocr",
                           "omni-moderation",
                           "llama-guard-4",
                           "LoRA/x",
                           "  "})
        EXPECT_FALSE(provdeck::models::is_chat_model(id)) << id;
    // The counterpart: a pattern added to the filter must not catch these ordinary chat ids, or
    // they would disappear from the list a check returns.
    for (const char* id : {"gpt-5", "deepseek-chat", "qwen-plus", "claude-opus-5", "glm-4.6"})
        EXPECT_TRUE(provdeck::models::is_chat_model(id)) << id;
}

}  // namespace
