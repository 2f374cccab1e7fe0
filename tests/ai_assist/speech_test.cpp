// Speech-to-text through the commands against the fake standing in for
// DashScope: the request a transcription sends, every error form of the
// answer, the connection check's outcomes and the choice of endpoint.
#include <gtest/gtest.h>

#include "assist_fixture.h"
#include "services/asr/dashscope.h"

namespace {

using nlohmann::json;
using velmora::test::json_reply;
using velmora::test::text_reply;
namespace asr = velmora::services::asr;

constexpr const char* kChatPath = "/compatible-mode/v1/chat/completions";
constexpr const char* kModelsPath = "/compatible-mode/v1/models";

// Two fakes take the place of the two regional hosts: fake_ for the mainland and intl_ for the
// international one. Both addresses go into app_config, so the commands find them the way they
// find a stored endpoint, and a test can see which host was called.
class SpeechTest : public assist_test::AssistCommandTest {
  protected:
    // The base setup has to run first, because point_hosts needs the database and the address of
    // fake_. The international address is stored with a slash at its end, so the region test also
    // covers joining such an address with a path.
    void SetUp() override {
        AssistCommandTest::SetUp();
        intl_.start();
        point_hosts(fake_.base_url(), intl_.base_url() + "/");
    }
    // INSERT OR REPLACE lets a test call this again to move the hosts after SetUp has already
    // stored them.
    void point_hosts(const std::string& mainland, const std::string& intl) {
        for (auto [key, value] : {std::pair{asr::kMainlandBaseUrlKey, mainland},
                                  std::pair{asr::kInternationalBaseUrlKey, intl}})
            exec("INSERT OR REPLACE INTO app_config (key, value) VALUES (?1, ?2)", std::string(key),
                 value);
    }
    static json config(const std::string& key, const std::string& region = "beijing",
                       bool enabled = true) {
        return {{"provider", "dashscope"},
                {"apiKey", key},
                {"model", "qwen3-asr-flash"},
                {"region", region},
                {"enabled", enabled}};
    }
    // Saving goes through the command and not through SQL, so the key is stored in the form that
    // the transcription later reads.
    void save(const json& c) { ok("asr_save_config", {{"config", c}}); }
    // A null language leaves the key out of the request altogether, so json(nullptr) stands for a
    // caller that sends no hint, unlike the empty string.
    static json request(json language) {
        json r = {{"audioBase64", "UklGRg=="}, {"mime", "audio/wav"}};
        if (!language.is_null()) r["language"] = language;
        return r;
    }
    velmora::test::AiFake intl_;
};

// Blanks are treated differently on the way in and on the way out: those around the saved key are
// removed before it reaches the Authorization header, while those around the recognized text are
// returned untouched.
TEST_F(SpeechTest, TranscriptionSendsTheAudioAsADataUrlAndReturnsTheTextAsReceived) {
    save(config("  sk-asr  "));
    fake_.script("POST", kChatPath,
                 json_reply(200, {{"choices", {{{"message", {{"content", " 你好，世界 "}}}}}}}));
    json result = ok("asr_transcribe_audio", {{"request", request("zh")}});
    EXPECT_EQ(result["text"], " 你好，世界 ");
    EXPECT_EQ(result["model"], "qwen3-asr-flash");
    EXPECT_TRUE(result["latencyMs"].is_number_unsigned());
    // The size check makes an additional result field fail the test, which the separate field
    // checks above would not notice.
    EXPECT_EQ(json(result).size(), 3u);

    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-asr");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The language hint sits in a top-level "asr_options", where the service reads it.
    EXPECT_EQ(requests[0].body,
              assist_test::golden("speech_asr_transcribe_audio.json", requests[0].body));
}

TEST_F(SpeechTest, NoHintSendsOnlyTheItnSwitch) {
    save(config("sk-asr"));
    // No hint, an empty one and "auto" must all lead to the same request, with no language key in
    // asr_options. The comparison covers the whole object, so a language sent as null would fail
    // too.
    for (json language : {json(nullptr), json(""), json("auto")}) {
        SCOPED_TRACE(language.dump());
        // Without clearing, the second round would find two requests and index 0 would still be
        // the one from the first round.
        fake_.clear_requests();
        fake_.script("POST", kChatPath, json_reply(200, {{"choices", json::array()}}));
        // An empty choice list is a successful empty transcription.
        EXPECT_EQ(ok("asr_transcribe_audio", {{"request", request(language)}})["text"], "");
        ASSERT_EQ(fake_.requests().size(), 1u);
        EXPECT_EQ(fake_.requests()[0].json()["asr_options"], json({{"enable_itn", false}}));
    }
}

// The service can report a failure inside a 200 answer, so the status alone does not decide. Each
// row gives one form of the answer and the text the user gets for it.
TEST_F(SpeechTest, TranscriptionErrorForms) {
    save(config("sk-asr"));
    struct Case {
        const char* what;
        velmora::test::FakeReply reply;
        std::string expected;
    };
    // An empty code is handled in two ways: inside an error object the brackets disappear, while
    // at the top level they stay as "[]". A code without a message gets a fixed text in its place.
    // For a failing status the body is quoted raw after the status line, and a numeric code is a
    // parse failure because the field has to be a string.
    std::vector<Case> cases = {
        {"error object with code",
         json_reply(200, {{"error", {{"message", "quota"}, {"code", "Throttling"}}}}),
         "DashScope 报错 [Throttling]: quota"},
        {"error object with empty code",
         json_reply(200, {{"error", {{"message", "bad"}, {"code", ""}, {"type", nullptr}}}}),
         "DashScope 报错: bad"},
        {"error object without message", json_reply(200, {{"error", json::object()}}),
         "DashScope 报错: "},
        {"top-level code only", json_reply(200, {{"code", "InvalidParameter"}}),
         "DashScope 报错 [InvalidParameter]: 未提供错误信息"},
        {"top-level empty code with message",
         json_reply(200, {{"code", ""}, {"message", "audio too long"}}),
         "DashScope 报错 []: audio too long"},
        {"401 with a body", text_reply(401, "application/json", R"({"message":"Invalid API-key"})"),
         R"(提交识别请求失败 (401 Unauthorized): {"message":"Invalid API-key"})"},
        {"numeric code", json_reply(200, {{"code", 400}}),
         "解析识别响应失败: invalid type: integer `400`, expected a string"},
        {"not JSON", text_reply(200, "text/plain", "oops"), "解析识别响应失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.script("POST", kChatPath, c.reply);
        auto text = error("asr_transcribe_audio", {{"request", request(nullptr)}});
        // An expected text that ends in ": " is compared as a prefix. The row that is not JSON
        // needs this, since the parser's own wording follows; the row without a message ends the
        // same way and is also checked only by its start.
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(text.starts_with(c.expected)) << text;
        else
            EXPECT_EQ(text, c.expected);
    }
}

TEST_F(SpeechTest, TranscriptionRefusesBeforeSendingWhenOffOrWithoutKeyAndReportsAClosedPort) {
    // Nothing has been saved at this point, so the service counts as switched off, and that is
    // checked before the key is looked at.
    EXPECT_EQ(error("asr_transcribe_audio", {{"request", request(nullptr)}}),
              "参数无效: 语音识别未启用");
    // A key sealed elsewhere reads as none.
    save(config("sk-asr"));
    // The row is changed directly, which leaves the rest of the saved config in place. The service
    // is still enabled, so the refusal moves on to the missing key.
    exec("UPDATE app_config SET value = 'enc:v1:AAAA' WHERE key = 'asr.api_key'");
    EXPECT_EQ(error("asr_transcribe_audio", {{"request", request(nullptr)}}),
              "参数无效: 尚未配置 API Key");
    EXPECT_TRUE(fake_.requests().empty());

    // Saving again replaces the unreadable key, so the next failure can only come from the
    // connection. The address is read before the fake stops and then stored again, which makes the
    // command call a port where nobody listens.
    save(config("sk-asr"));
    auto port = fake_.base_url();
    fake_.stop();
    point_hosts(port, intl_.base_url());
    EXPECT_TRUE(error("asr_transcribe_audio", {{"request", request(nullptr)}})
                    .starts_with("提交识别请求失败: "));
}

TEST_F(SpeechTest, ConnectionCheckOutcomes) {
    struct Case {
        int status;
        bool ok;
        json message;
    };
    // Only a refused key and a server failure count against the connection. 404 and 429 pass,
    // because the host answered and did not reject the key, and a passing check carries a null
    // message. 555 has no standard reason phrase, so a placeholder is shown after the number.
    for (const Case& c :
         {Case{200, true, nullptr}, Case{404, true, nullptr}, Case{429, true, nullptr},
          Case{401, false, "鉴权失败：API Key 无效或权限不足"},
          Case{403, false, "鉴权失败：API Key 无效或权限不足"},
          Case{503, false, "DashScope 服务异常: HTTP 503 Service Unavailable"},
          Case{555, false, "DashScope 服务异常: HTTP 555 <unknown status code>"}}) {
        SCOPED_TRACE(c.status);
        fake_.clear_requests();
        fake_.script("GET", kModelsPath, json_reply(c.status, {{"data", json::array()}}));
        // The config travels with the call and is never saved, and it has enabled set to false.
        // The check therefore works on a form that is still being edited, where a transcription
        // would be refused.
        json result = ok("asr_test_connection", {{"config", config(" sk-t", "beijing", false)}});
        EXPECT_EQ(result["ok"], c.ok);
        EXPECT_EQ(result["message"], c.message);
        EXPECT_TRUE(result["latencyMs"].is_number_unsigned());
        ASSERT_EQ(fake_.requests().size(), 1u);
        // The key as the form gives it, not trimmed and not the stored one.
        EXPECT_EQ(fake_.requests()[0].header("Authorization"), "Bearer  sk-t");
    }
}

TEST_F(SpeechTest, ConnectionCheckWithoutKeyOrServer) {
    // A key made only of blanks is refused before the network is used, hence the latency of
    // exactly 0 and the empty request list. The command itself succeeds; the failure is reported
    // inside its result.
    json blank = ok("asr_test_connection", {{"config", config("   ")}});
    EXPECT_EQ(blank, json({{"ok", false}, {"latencyMs", 0}, {"message", "API Key 不能为空"}}));
    EXPECT_TRUE(fake_.requests().empty());

    auto port = fake_.base_url();
    fake_.stop();
    point_hosts(port, intl_.base_url());
    // A closed port is an outcome of the check and not an error of the command, so the call still
    // goes through ok and the reason arrives in message. A transcription in the same situation
    // fails as a command.
    json closed = ok("asr_test_connection", {{"config", config("sk")}});
    EXPECT_EQ(closed["ok"], false);
    EXPECT_TRUE(closed["message"].get<std::string>().starts_with("无法连接 DashScope: "))
        << closed.dump();
}

TEST_F(SpeechTest, RegionsPickTheEndpointByExactWord) {
    fake_.set_default("GET", kModelsPath, json_reply(200, json::object()));
    intl_.set_default("GET", kModelsPath, json_reply(200, json::object()));
    struct Case {
        const char* region;
        bool international;
    };
    // Only "intl" and "singapore" in lower case lead abroad. Other spellings and unknown regions
    // fall back to the mainland host without an error.
    for (const Case& c : {Case{"intl", true}, Case{"singapore", true}, Case{"Singapore", false},
                          Case{"beijing", false}, Case{"hangzhou", false}}) {
        SCOPED_TRACE(c.region);
        fake_.clear_requests();
        intl_.clear_requests();
        EXPECT_EQ(ok("asr_test_connection", {{"config", config("sk", c.region)}})["ok"], true);
        // Both fakes are counted, so a request sent to the two hosts at once would fail as well as
        // one sent to the wrong host.
        EXPECT_EQ(intl_.requests().size(), c.international ? 1u : 0u);
        EXPECT_EQ(fake_.requests().size(), c.international ? 0u : 1u);
    }
    // Without the settings the real hosts are used.
    EXPECT_EQ(asr::dashscope_base_url("intl"), "https://dashscope-intl.aliyuncs.com");
    EXPECT_EQ(asr::dashscope_base_url("beijing"), "https://dashscope.aliyuncs.com");
}

TEST_F(SpeechTest, AStoredEndpointMustKeepTheKeyOffPlainRemoteHttp) {
    struct Case {
        const char* stored;
        const char* used;
    };
    for (const Case& c : {Case{" https://gw.example.com/ ", "https://gw.example.com"},
                          Case{"http://192.168.1.5:8080", "http://192.168.1.5:8080"},
                          Case{"http://gw.example.com", "https://dashscope.aliyuncs.com"},
                          Case{"ftp://gw.example.com", "https://dashscope.aliyuncs.com"},
                          Case{"not a url", "https://dashscope.aliyuncs.com"},
                          Case{"", "https://dashscope.aliyuncs.com"}}) {
        SCOPED_TRACE(c.stored);
        // The international setting is left empty in every row, so its default is checked next to
        // each mainland value and the two cannot be mixed up.
        point_hosts(c.stored, "");
        auto hosts = asr::load_dashscope_hosts(*state_->db);
        ASSERT_TRUE(hosts);
        EXPECT_EQ(hosts->mainland, c.used);
        EXPECT_EQ(hosts->international, "https://dashscope-intl.aliyuncs.com");
    }
}

}  // namespace
