// The time bounds of the chat streams against the AI service fake: a
// service that goes silent in the middle of its answer fails the call after
// the read-idle limit, one that keeps trickling fails at the whole-request
// bound, one that never answers fails at that bound too, and a whole turn
// that meets a silent service ends with its failure instead of waiting for
// the user to stop it. The bounds are shortened for the test; each call
// returns when its own bound has passed.
#include <gtest/gtest.h>

#include "services/ai/chat_client.h"
#include "services/ai/chat_stream.h"
#include "turn_fixture.h"

namespace {

using namespace turn_test;
using std::chrono::milliseconds;
using velmora::services::ai::AiTimeLimits;
using velmora::services::ai::CancelSignal;
using velmora::services::ai::StreamSink;
using velmora::test::FakeEnd;
using velmora::test::FakeReply;

// Sets the process-wide bounds for one test and puts the program's back.
class LimitsGuard {
  public:
    explicit LimitsGuard(AiTimeLimits limits) { velmora::services::ai::set_ai_time_limits(limits); }
    ~LimitsGuard() { velmora::services::ai::set_ai_time_limits(AiTimeLimits{}); }
};

struct Recorded {
    std::string text;
    std::vector<std::string> errors;
    StreamSink sink() {
        StreamSink s;
        s.on_token = [this](std::string_view t) { text += t; };
        s.on_error = [this](std::string_view t) { errors.emplace_back(t); };
        return s;
    }
};

velmora::database::ai::AiModel model_for(const Dialect& d, const velmora::test::AiFake& fake) {
    velmora::database::ai::AiModel m;
    m.provider = d.provider;
    m.api_url = fake.base_url() + d.base_suffix;
    m.model_id = "fake-model";
    return m;
}

const ojson kMessages = ojson::array({{{"role", "user"}, {"content", "问题"}}});

class StreamLimits : public TurnTest {};
class StreamLimitsPerDialect : public StreamLimits,
                               public ::testing::WithParamInterface<Dialect> {};

TEST_P(StreamLimitsPerDialect, AServiceSilentMidStreamFailsAfterTheReadIdleLimit) {
    const Dialect d = GetParam();
    // The whole-request bound stays far away: only the silence can end the call.
    LimitsGuard limits({std::chrono::minutes(10), milliseconds(400)});
    fake_.script("POST", d.path, stream_reply(d, {"第一段", "第二段"}, "", FakeEnd::Silence));

    Recorded recorded;
    CancelSignal cancel;
    auto r = velmora::services::ai::stream_chat_answer(model_for(d, fake_), kMessages, cancel,
                                                       recorded.sink());
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().error.display();
    EXPECT_TRUE(text.starts_with("流读取错误: Timeout was reached")) << text;
    EXPECT_NE(text.find("超过 400 毫秒没有收到新数据"), std::string::npos) << text;
    EXPECT_EQ(recorded.errors, std::vector<std::string>{text});
    EXPECT_EQ(recorded.text, "第一段第二段");
    // The Ollama road drops what arrived before a read failure; the event
    // stream keeps it for the failure card.
    EXPECT_EQ(r.error().partial_text, d.provider == kOllama.provider ? "" : "第一段第二段");
}

INSTANTIATE_TEST_SUITE_P(Dialects, StreamLimitsPerDialect,
                         ::testing::Values(kOpenAi, kAnthropic, kOllama),
                         [](const auto& info) { return std::string(info.param.provider); });

TEST_F(StreamLimits, TheToolStreamFailsAfterTheReadIdleLimitWithTheTextSoFar) {
    LimitsGuard limits({std::chrono::minutes(10), milliseconds(400)});
    velmora::test::ScriptedStream s;
    s.text_pieces = {"我查"};
    s.tool_calls = {{"call_a", "get_note", {"{\"id\":"}}};
    s.stop_reason = "";
    s.end_marker = false;
    fake_.script(
        "POST", kOpenAi.path,
        velmora::test::sse_reply(velmora::test::openai_stream_events(s), FakeEnd::Silence));

    Recorded recorded;
    CancelSignal cancel;
    std::string reasoning;
    auto r = velmora::services::ai::stream_openai_chat_with_tools(
        model_for(kOpenAi, fake_), kMessages, ojson::array(), cancel, recorded.sink(), reasoning);
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().error.display();
    EXPECT_TRUE(text.starts_with("流读取错误: Timeout was reached")) << text;
    EXPECT_EQ(r.error().partial_text, "我查");
    EXPECT_EQ(recorded.errors, std::vector<std::string>{text});
}

TEST_F(StreamLimits, AStreamThatKeepsTricklingEndsAtTheWholeRequestBound) {
    // A piece every 50 ms for far longer than the bound: the silence limit
    // never trips, the 1.5 s bound on the whole request does.
    LimitsGuard limits({milliseconds(1500), std::chrono::minutes(5)});
    FakeReply trickle = stream_reply(kOpenAi, {"开"}, "", FakeEnd::Close);
    for (int i = 0; i < 2000; ++i) {
        ojson chunk = {{"choices", ojson::array({{{"index", 0}, {"delta", {{"content", "."}}}}})}};
        trickle.steps.push_back({"data: " + chunk.dump() + "\n\n", milliseconds(50)});
    }
    fake_.script("POST", kOpenAi.path, trickle);

    Recorded recorded;
    CancelSignal cancel;
    auto r = velmora::services::ai::stream_chat_answer(model_for(kOpenAi, fake_), kMessages, cancel,
                                                       recorded.sink());
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().error.display();
    EXPECT_TRUE(text.starts_with("流读取错误: Timeout was reached")) << text;
    EXPECT_EQ(text.find("没有收到新数据"), std::string::npos) << text;
    EXPECT_TRUE(r.error().partial_text.starts_with("开")) << r.error().partial_text;
}

TEST_F(StreamLimits, AServiceThatNeverAnswersFailsAtTheWholeRequestBound) {
    // The read-idle limit counts only once the body has begun; a request
    // whose answer never starts is held by the whole-request bound.
    LimitsGuard limits({milliseconds(500), milliseconds(100)});
    FakeReply never = stream_reply(kOpenAi, {"迟到"});
    never.head_delay = std::chrono::minutes(5);
    fake_.script("POST", kOpenAi.path, never);

    Recorded recorded;
    CancelSignal cancel;
    auto r = velmora::services::ai::stream_chat_answer(model_for(kOpenAi, fake_), kMessages, cancel,
                                                       recorded.sink());
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().error.display();
    EXPECT_TRUE(text.starts_with("API 请求失败: Timeout was reached")) << text;
    EXPECT_EQ(text.find("没有收到新数据"), std::string::npos) << text;
    EXPECT_EQ(recorded.errors, std::vector<std::string>{text});
}

TEST_F(StreamLimits, ATurnAgainstASilentServiceEndsWithItsFailure) {
    LimitsGuard limits({std::chrono::minutes(10), milliseconds(400)});
    const auto conv = conversation(kOpenAi);
    fake_.script("POST", kOpenAi.path, stream_reply(kOpenAi, {"半句"}, "", FakeEnd::Silence));

    const std::string error = expect_error(send(conv, "问"), "send_ai_message");
    EXPECT_TRUE(error.starts_with("流读取错误: Timeout was reached")) << error;
    EXPECT_EQ(names(), (std::vector<std::string>{"ai:token", "ai:error"}));
    const auto stored = messages(conv);
    EXPECT_EQ(stored.back().content, "半句");
    EXPECT_EQ(ojson::parse(stored.back().turn_meta_json.value_or("{}"))["endReason"], "error");
    EXPECT_TRUE(state_->generations.flags(conv)->empty());
}

}  // namespace
