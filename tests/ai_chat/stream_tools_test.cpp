// The streaming call of the tool-calling turn against the AI service fake,
// in both event-stream dialects: the request body it sends, the merging of
// tool-call pieces by stream index, reasoning, cut and refused answers, the
// end marker, a cut connection, an HTML page and a cancel.
#include <gtest/gtest.h>

#include "ai_fake.h"
#include "services/ai/chat_stream.h"

namespace {

using velmora::database::ai::AiModel;
using velmora::services::ai::CancelSignal;
using velmora::services::ai::StreamSink;
using velmora::services::ai::ToolCall;
using velmora::services::ai::ToolStreamResult;
using velmora::test::AiFake;
using velmora::test::FakeEnd;
using velmora::test::ScriptedStream;
using velmora::test::ScriptedToolCall;
using ojson = nlohmann::ordered_json;

// Runs the tool-calling stream against scripted replies and compares what comes out on three ways:
// the returned result, the callbacks collected in Recorded, and the reasoning text passed in by
// reference. A Protocol value picks the dialect for the model, the reply and the expected request,
// so the parameterized tests hold both dialects to the same outcome. The other tests use the
// OpenAI form alone, with handwritten chunks where the order of pieces or the way the stream ends
// matters. A test scripts the fake before it makes the call.
struct Protocol {
    const char* provider;
    // Appended to the address of the fake to form the configured API address. With "/v1" the
    // request lands on "/v1/chat/completions", and with an empty suffix on "/v1/messages", so the
    // client adds a different tail for each dialect.
    const char* base_suffix;
    const char* path;
    // The same two endings, a stop for tool calls and a stop at the length limit, as each dialect
    // spells them.
    const char* tool_stop;
    const char* length_stop;
};
constexpr Protocol kOpenAi{"openai_compatible_custom", "/v1", "/v1/chat/completions", "tool_calls",
                           "length"};
constexpr Protocol kAnthropic{"anthropic_official", "", "/v1/messages", "tool_use", "max_tokens"};

// What the sink received, in order.
struct Recorded {
    std::vector<std::string> tokens, errors, reasoning;
    // The callbacks hold a pointer to this object, so it must outlive the sink and stay where it
    // is. They copy each piece, because a string_view need not stay valid after the callback
    // returns.
    StreamSink sink() {
        StreamSink s;
        s.on_token = [this](std::string_view t) { tokens.emplace_back(t); };
        s.on_error = [this](std::string_view t) { errors.emplace_back(t); };
        s.on_reasoning = [this](std::string_view t) { reasoning.emplace_back(t); };
        return s;
    }
    std::string text() const {
        std::string out;
        for (const auto& t : tokens) out += t;
        return out;
    }
};

// Builds a definition in the OpenAI function form. The OpenAI request must carry it unchanged,
// while the Anthropic request is expected to have the name directly on the tool.
ojson tool(const std::string& name) {
    return {{"type", "function"},
            {"function",
             {{"name", name},
              {"description", "d"},
              {"parameters", {{"type", "object"}, {"properties", ojson::object()}}}}}};
}

class StreamTools : public ::testing::Test {
  protected:
    void SetUp() override { fake_.start(); }

    AiModel model(const Protocol& p) const {
        AiModel m;
        m.provider = p.provider;
        m.api_url = fake_.base_url() + p.base_suffix;
        m.model_id = "fake-model";
        return m;
    }

    velmora::test::FakeReply reply(const Protocol& p, const ScriptedStream& s,
                                   FakeEnd end = FakeEnd::Close) {
        // provider is a const char*, so one side is turned into a std::string; comparing two
        // pointers would compare addresses, not text.
        if (std::string(p.provider) == kAnthropic.provider)
            return velmora::test::sse_reply(velmora::test::anthropic_stream_events(s), end);
        return velmora::test::sse_reply(velmora::test::openai_stream_events(s), end);
    }

    // Passes the sink, the cancel signal and the reasoning text of the fixture, so their state
    // carries over when one test calls more than once.
    ToolStreamResult call(const Protocol& p,
                          const ojson& tools = ojson::array({tool("get_note")})) {
        const ojson messages = ojson::array(
            {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "问题"}}});
        return velmora::services::ai::stream_openai_chat_with_tools(model(p), messages, tools,
                                                                    cancel_, sink_, reasoning_);
    }

    AiFake fake_;
    CancelSignal cancel_;
    Recorded recorded_;
    // Built from recorded_, which therefore has to be declared before it: members are initialized
    // in declaration order.
    StreamSink sink_ = recorded_.sink();
    // Starts out non-empty so that the tests can tell appending from overwriting: "想" and "一想"
    // must give "前文;想一想".
    std::string reasoning_ = "前文;";
};

class StreamToolsPerProtocol : public StreamTools,
                               public ::testing::WithParamInterface<Protocol> {};

TEST_P(StreamToolsPerProtocol, ArgumentPiecesJoinIntoOneCallAndReasoningIsForwarded) {
    const Protocol p = GetParam();
    ScriptedStream s;
    s.reasoning_pieces = {"想", "一想"};
    s.text_pieces = {"我查", "一下"};
    // The three pieces are joined byte for byte into {"id": 7}, with the space of the last piece
    // kept.
    s.tool_calls = {{"call_a", "get_note", {"{\"id\"", ":", " 7}"}}};
    s.stop_reason = p.tool_stop;
    fake_.script("POST", p.path, reply(p, s));

    auto r = call(p);
    ASSERT_TRUE(r.has_value()) << r.error().error.display();
    EXPECT_EQ(r->content, "我查一下");
    EXPECT_FALSE(r->cut);
    EXPECT_EQ(r->tool_calls, (std::vector<ToolCall>{{"call_a", "get_note", "{\"id\": 7}"}}));
    EXPECT_EQ(recorded_.text(), "我查一下");
    // The sink gets the reasoning piece by piece, while reasoning_ receives the joined text.
    EXPECT_EQ(recorded_.reasoning, (std::vector<std::string>{"想", "一想"}));
    EXPECT_EQ(reasoning_, "前文;想一想");
    EXPECT_TRUE(recorded_.errors.empty());

    // The body offers the tools in the provider's form.
    const ojson body = fake_.requests().at(0).json();
    EXPECT_EQ(body["model"], "fake-model");
    EXPECT_EQ(body["stream"], true);
    if (std::string(p.provider) == kOpenAi.provider) {
        EXPECT_EQ(body["tools"], ojson::array({tool("get_note")}));
        EXPECT_EQ(body["tool_choice"], "auto");
        EXPECT_EQ(body["messages"].size(), 2u);
    } else {
        EXPECT_EQ(body["tools"][0]["name"], "get_note");
        EXPECT_EQ(body["tool_choice"], (ojson{{"type", "auto"}}));
        // The system message leaves the message list and becomes a field of its own here; the
        // OpenAI body keeps it as one of its two messages.
        EXPECT_EQ(body["system"], "sys");
    }
}

TEST_P(StreamToolsPerProtocol, AnEmptyToolListSendsNeitherToolsNorToolChoice) {
    const Protocol p = GetParam();
    ScriptedStream s;
    s.text_pieces = {"答"};
    s.stop_reason = std::string(p.provider) == kAnthropic.provider ? "end_turn" : "stop";
    fake_.script("POST", p.path, reply(p, s));

    auto r = call(p, ojson::array());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content, "答");
    const ojson body = fake_.requests().at(0).json();
    // The keys must be absent altogether. contains() would also be true for a key holding null or
    // an empty array.
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
}

TEST_P(StreamToolsPerProtocol, ACutAnswerDropsItsToolCalls) {
    const Protocol p = GetParam();
    ScriptedStream s;
    s.reasoning_pieces = {"r"};
    s.text_pieces = {"半"};
    // The arguments break off in the middle of the JSON, as they do when the length limit hits
    // during a call. Such a call cannot be run, so it is dropped, yet the result counts as a
    // success with cut set, and text and reasoning are kept.
    s.tool_calls = {{"call_a", "get_note", {"{\"id\":"}}};
    s.stop_reason = p.length_stop;
    fake_.script("POST", p.path, reply(p, s));

    auto r = call(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->cut);
    EXPECT_EQ(r->content, "半");
    EXPECT_TRUE(r->tool_calls.empty());
    EXPECT_EQ(reasoning_, "前文;r");
}

TEST_P(StreamToolsPerProtocol, AReasoningOnlyAnswerBecomesTheAnswer) {
    const Protocol p = GetParam();
    ScriptedStream s;
    // No text and no tool call is scripted. The joined reasoning then serves as the content and
    // also goes through on_token, so that the listener sees an answer.
    s.reasoning_pieces = {"全部", "在思考里"};
    s.stop_reason = std::string(p.provider) == kAnthropic.provider ? "end_turn" : "stop";
    fake_.script("POST", p.path, reply(p, s));

    auto r = call(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content, "全部在思考里");
    EXPECT_EQ(recorded_.text(), "全部在思考里");
    EXPECT_EQ(reasoning_, "前文;");  // not counted twice
}

TEST_P(StreamToolsPerProtocol, AStreamClosedBeforeItsEndFailsWithTheTextSoFar) {
    const Protocol p = GetParam();
    ScriptedStream s;
    s.text_pieces = {"一半"};
    // With no stop reason and no end marker, the closed connection is the only sign that the
    // stream is over. Unlike an answer cut at the length limit this is an error, and the text
    // received so far travels in partial_text.
    s.stop_reason = "";
    s.end_marker = false;
    fake_.script("POST", p.path, reply(p, s));

    auto r = call(p);
    ASSERT_FALSE(r.has_value());
    const std::string text = "AI 服务的响应在结束前中断（连接断开或服务端中途停止），回复不完整";
    EXPECT_EQ(r.error().error.display(), text);
    EXPECT_EQ(r.error().partial_text, "一半");
    EXPECT_EQ(recorded_.text(), "一半");
    EXPECT_EQ(recorded_.errors, std::vector<std::string>{text});
}

// The provider becomes the suffix of the test name. GoogleTest accepts only letters, digits and
// underscores there and wants each name once, so a further Protocol needs a provider that fits.
INSTANTIATE_TEST_SUITE_P(Protocols, StreamToolsPerProtocol, ::testing::Values(kOpenAi, kAnthropic),
                         [](const auto& info) { return std::string(info.param.provider); });

// The default nullptr turns into a JSON null, which marks a chunk that does not finish the answer.
// The blank line at the end closes the event; without it the next chunk would run into this one.
std::string openai_chunk(const ojson& delta, const ojson& finish = nullptr) {
    ojson c = {
        {"choices", ojson::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + c.dump() + "\n\n";
}

ojson call_piece(int index, std::optional<std::string> id, std::optional<std::string> name,
                 const std::string& arguments) {
    ojson function = ojson::object();
    if (name) function["name"] = *name;
    function["arguments"] = arguments;
    ojson piece = {{"index", index}};
    // A missing id or name leaves the key out instead of sending an empty string, as in the
    // follow-up pieces of a call that carry only the index and more arguments.
    if (id) piece["id"] = *id;
    piece["function"] = function;
    return {{"tool_calls", ojson::array({piece})}};
}

TEST_F(StreamTools, CallsComeOutByIndexAndNamelessOnesAreLeftOut) {
    // Index 1 starts first; index 0 has no id; index 4 never gets a name.
    fake_.script("POST", kOpenAi.path,
                 velmora::test::sse_reply({
                     openai_chunk(call_piece(1, "call_b", "list_tags", "")),
                     openai_chunk(call_piece(0, std::nullopt, "search_notes", "{\"query\":")),
                     openai_chunk(call_piece(4, std::nullopt, std::nullopt, "{\"x\":1}")),
                     openai_chunk(call_piece(1, std::nullopt, std::nullopt, "{}")),
                     openai_chunk(call_piece(0, std::nullopt, std::nullopt, "\"周报\"}")),
                     openai_chunk(ojson::object(), "tool_calls"),
                     "data: [DONE]\n\n",
                 }));
    auto r = call(kOpenAi);
    ASSERT_TRUE(r.has_value()) << r.error().error.display();
    // Index 0 joins {"query": and "周报"} and comes first although index 1 arrived earlier. Its
    // missing id becomes an empty string and does not disqualify it, whereas index 4 is left out
    // for lack of a name. Index 1 joins an empty piece and {}.
    EXPECT_EQ(r->tool_calls, (std::vector<ToolCall>{{"", "search_notes", "{\"query\":\"周报\"}"},
                                                    {"call_b", "list_tags", "{}"}}));
}

TEST_F(StreamTools, NothingIsReadAfterTheEndMarker) {
    // The connection stays open after [DONE]: only the marker can end the read.
    fake_.script("POST", kOpenAi.path,
                 velmora::test::sse_reply(
                     {openai_chunk({{"content", "好"}}), openai_chunk(ojson::object(), "stop"),
                      "data: [DONE]\n\n", openai_chunk({{"content", "多余"}})},
                     FakeEnd::Silence));
    auto r = call(kOpenAi);
    ASSERT_TRUE(r.has_value());
    // One more content chunk is scripted behind the marker, so this also shows that text following
    // [DONE] does not reach the answer.
    EXPECT_EQ(r->content, "好");
}

TEST_F(StreamTools, UnexpectedEndsFailWithTheirTexts) {
    const std::string url = fake_.base_url() + "/v1/chat/completions";
    // The web page comes with status 200, and the filtered stream delivers text and its end
    // marker, so neither a good status nor a complete stream is enough for success.
    struct Case {
        velmora::test::FakeReply reply;
        std::string text;
    } cases[] = {
        {velmora::test::sse_reply({openai_chunk({{"content", "x"}}),
                                   openai_chunk(ojson::object(), "content_filter"),
                                   "data: [DONE]\n\n"}),
         "AI 异常终止 (finish_reason=content_filter)"},
        {velmora::test::text_reply(200, "text/html",
                                   "<!DOCTYPE html><html><body>登录</body></html>"),
         "接口返回的是网页而不是模型响应，请检查「模型服务」里的 API 地址路径是否正确（请求地址：" +
             url + "）"},
        {velmora::test::sse_reply({"data: {\"error\":{\"message\":\"quota\"}}\n\n"}),
         "AI 服务中途出错: quota"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Empties the record for each case; otherwise the errors of earlier rounds would add up
        // and the comparison with a single text would fail from the second case on.
        recorded_ = Recorded{};
        sink_ = recorded_.sink();
        fake_.script("POST", kOpenAi.path, c.reply);
        auto r = call(kOpenAi);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().error.display(), c.text);
        EXPECT_EQ(recorded_.errors, std::vector<std::string>{c.text});
    }
    // A refused request: the mapped status text, reported once.
    recorded_ = Recorded{};
    sink_ = recorded_.sink();
    fake_.script("POST", kOpenAi.path, velmora::test::openai_error_reply(401, "bad key"));
    auto r = call(kOpenAi);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().error.display().find("API Key 无效或已过期"), std::string::npos);
    EXPECT_EQ(recorded_.errors.size(), 1u);
}

TEST_F(StreamTools, ACancelEndsASilentStreamWithTheTextSoFar) {
    ScriptedStream s;
    s.text_pieces = {"开头"};
    // The arguments are complete JSON here, unlike in the cut answer, and the call is still left
    // out of the result: after a cancel there is nothing more to run.
    s.tool_calls = {{"call_a", "get_note", {"{\"id\":1}"}}};
    s.stop_reason = "";
    s.end_marker = false;
    fake_.script("POST", kOpenAi.path, reply(kOpenAi, s, FakeEnd::Silence));
    // The user stops as soon as the first text shows; the stream stays silent.
    sink_.on_token = [this](std::string_view t) {
        recorded_.tokens.emplace_back(t);
        // Cancels from inside the callback, while the call is still reading. The script sends
        // nothing further and does not close the connection, so the cancel has to interrupt the
        // wait itself.
        cancel_.cancel();
    };
    auto r = call(kOpenAi);
    // A cancel is not a failure: the call returns a value with the text so far and reports nothing
    // through on_error.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content, "开头");
    EXPECT_TRUE(r->tool_calls.empty());
    EXPECT_TRUE(recorded_.errors.empty());
}

}  // namespace
