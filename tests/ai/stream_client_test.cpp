// stream_chat_sse against the fake service: deltas reach the sink as they
// arrive, every end state gives its reply or failure text, a cancel ends a
// silent stream at once; plus the Ollama helpers.
#include "services/ai/stream_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "ai_fake.h"
#include "provdeck/stream.h"
#include "test_support.h"

namespace {

using namespace velmora::services::ai;
using provdeck::stream::Protocol;
using velmora::database::ai::AiModel;
using velmora::test::AiFake;
using velmora::test::FakeEnd;
using velmora::test::FakeReply;
using velmora::test::ScriptedStream;

// What a sink saw.
struct Seen {
    // The two callbacks below hold this lock while they write tokens and errors. The cancel test
    // takes it as well, from its own hook, to compare the tokens.
    std::mutex mutex;
    std::string tokens;
    std::vector<std::string> errors;
    // Runs after every text delta, once the delta has been added to tokens. It is empty unless a
    // test sets it, and calling an empty std::function would throw, so the sink tests it first.
    std::function<void()> after_token;

    // Both callbacks capture this, so a Seen has to stay alive and in place for as long as the
    // sink made from it can be called.
    StreamSink sink() {
        StreamSink s;
        s.on_token = [this](std::string_view t) {
            {
                // The inner block ends the lock before after_token runs. The hook of the cancel
                // test locks the same mutex, and std::mutex is not recursive, so calling the hook
                // under the lock would hang the test.
                std::lock_guard lock(mutex);
                tokens += t;
            }
            if (after_token) after_token();
        };
        s.on_error = [this](std::string_view m) {
            std::lock_guard lock(mutex);
            errors.emplace_back(m);
        };
        return s;
    }
};

// Each piece of the reply split into single-byte steps, so the client sees
// the bytes cut at arbitrary places.
FakeReply bytewise(FakeReply reply) {
    // A step "ab" with a 5 ms delay becomes "a" after 5 ms and "b" after 0 ms, so the total wait
    // stays the same. A step with no bytes yields no new step, and its delay goes with it. The
    // other fields of the reply stay as they were.
    std::vector<velmora::test::FakeStep> steps;
    for (const auto& step : reply.steps)
        for (std::size_t i = 0; i < step.bytes.size(); ++i)
            steps.push_back(
                {step.bytes.substr(i, 1), i == 0 ? step.delay : std::chrono::milliseconds(0)});
    // The new steps replace the old ones after the loop, because the loop still reads reply.steps.
    reply.steps = std::move(steps);
    return reply;
}

// GoogleTest builds a new fixture object for each test, so a reply scripted in one test cannot be
// served to another.
class Streams : public ::testing::Test {
  protected:
    void SetUp() override { fake.start(); }

    // Sends a streamed request to `path` and reads the answer as a stream.
    StreamResult stream(const std::string& path, Protocol protocol, Seen& seen,
                        const CancelSignal& cancel) {
        // The provider shapes the request, while the protocol picks how the answer is parsed. The
        // two have to be chosen together, or the scripted path and event format would not match
        // what the client does.
        std::string provider = protocol == Protocol::Anthropic ? "anthropic_official" : "deepseek";
        AiModel row;
        row.provider = provider;
        // The path is a prefix of the final address. With "/v1" the tests script
        // "/v1/chat/completions" or "/v1/messages", and the Anthropic test with an empty prefix
        // also scripts "/v1/messages".
        row.api_url = fake.base_url() + path;
        row.model_id = "m";
        Json body = {{"model", "m"},
                     {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
                     {"stream", true}};
        auto response = chat_completion_json(
            build_chat_http_request(shared_ai_http_client(), row, body), provider, body, &cancel);
        // ASSERT macros need a function that returns void, so the failure is recorded by hand and
        // an error is returned. The ASSERT on the result in the calling test then stops it.
        if (!response) {
            ADD_FAILURE() << error_chain_text(response.error());
            return std::unexpected(StreamFailure{"", velmora::AppError::custom("no answer")});
        }
        EXPECT_EQ(response->status(), 200);
        // Kept before the body is read, so that it is there even when the stream fails.
        // FailureTexts needs it to fill in the expected message.
        url = response->url();
        // The same cancel signal covers both the request above and the reading of the stream.
        return stream_chat_sse(*response, seen.sink(), cancel, protocol);
    }

    AiFake fake;
    // Address of the latest response. It changes with each call of stream(), so a test has to read
    // it before it sends the next request.
    std::string url;
};

TEST_F(Streams, OpenAiTextArrivesWholeAtAnyCut) {
    ScriptedStream s{
        .text_pieces = {"你好", "，世界", "!"}, .stop_reason = "stop", .usage = std::pair{3u, 4u}};
    // The second round sends one byte at a time, which splits characters such as 你 (three bytes in
    // UTF-8) as well as the line ends between events.
    for (bool cut : {false, true}) {
        FakeReply reply = velmora::test::sse_reply(velmora::test::openai_stream_events(s));
        fake.script("POST", "/v1/chat/completions", cut ? bytewise(reply) : reply);
        Seen seen;
        CancelSignal cancel;
        auto result = stream("/v1", Protocol::OpenAiCompatible, seen, cancel);
        ASSERT_TRUE(result) << result.error().error.display();
        // The text is checked twice: as the deltas the sink joined together, and as the whole text
        // in the result.
        EXPECT_EQ(seen.tokens, "你好，世界!");
        EXPECT_EQ(result->text, "你好，世界!");
        EXPECT_FALSE(result->cut_by_length);
        EXPECT_EQ(result->message.usage.output, 4u);
        EXPECT_TRUE(seen.errors.empty());
    }
}

TEST_F(Streams, StopReasonsAndTheLengthFlag) {
    struct Case {
        Protocol protocol;
        const char* reason;
        // The expected name after normalize_finish_reason, which maps the reasons of both
        // protocols to one set: "max_tokens" becomes "length" and "tool_use" becomes "tool_calls".
        const char* finish;
        bool cut;
    };
    // Of these reasons, "length" and "max_tokens" set the length flag. The reasons
    // "content_filter" and "refusal" keep their names and do not set it.
    const Case cases[] = {
        {Protocol::OpenAiCompatible, "length", "length", true},
        {Protocol::OpenAiCompatible, "stop", "stop", false},
        {Protocol::OpenAiCompatible, "content_filter", "content_filter", false},
        {Protocol::Anthropic, "max_tokens", "length", true},
        {Protocol::Anthropic, "end_turn", "stop", false},
        {Protocol::Anthropic, "pause_turn", "stop", false},
        {Protocol::Anthropic, "stop_sequence", "stop", false},
        {Protocol::Anthropic, "refusal", "refusal", false},
        {Protocol::Anthropic, "tool_use", "tool_calls", false},
    };
    for (const auto& c : cases) {
        ScriptedStream s{.text_pieces = {"x"}, .stop_reason = c.reason};
        bool anthropic = c.protocol == Protocol::Anthropic;
        auto events = anthropic ? velmora::test::anthropic_stream_events(s)
                                : velmora::test::openai_stream_events(s);
        fake.script("POST", anthropic ? "/v1/messages" : "/v1/chat/completions",
                    velmora::test::sse_reply(events));
        Seen seen;
        CancelSignal cancel;
        auto result = stream("/v1", c.protocol, seen, cancel);
        // Every reason in the table, a refusal included, is a successful result. The reason is
        // printed because all cases share this line.
        ASSERT_TRUE(result) << c.reason;
        EXPECT_EQ(result->cut_by_length, c.cut) << c.reason;
        EXPECT_EQ(normalize_finish_reason(result->message), c.finish) << c.reason;
    }
}

TEST_F(Streams, AnthropicToolCallsAndReasoning) {
    // The tool arguments come in two pieces, {"query": and "plans"}, and neither is valid JSON
    // alone. They can be parsed only after they are joined.
    ScriptedStream s{.text_pieces = {"Let me look."},
                     .reasoning_pieces = {"think"},
                     .tool_calls = {{"toolu_1", "search_notes", {"{\"query\":", "\"plans\"}"}}},
                     .stop_reason = "tool_use",
                     .usage = std::pair{10u, 20u}};
    fake.script("POST", "/v1/messages",
                bytewise(velmora::test::sse_reply(velmora::test::anthropic_stream_events(s))));
    Seen seen;
    CancelSignal cancel;
    auto result = stream("", Protocol::Anthropic, seen, cancel);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->message.reasoning, "think");
    // The tool call is expected as the last content block, after the text, with its input as a
    // parsed object and not as a string.
    EXPECT_EQ(result->message.content.back(), (Json{{"type", "tool_use"},
                                                    {"id", "toolu_1"},
                                                    {"name", "search_notes"},
                                                    {"input", {{"query", "plans"}}}}));
    EXPECT_EQ(result->message.usage.input, 10u);
    EXPECT_EQ(result->message.usage.output, 20u);
}

TEST_F(Streams, FailureTexts) {
    // With neither a stop reason nor an end marker, the reader has no sign that the reply is
    // complete, although "partial" has arrived.
    ScriptedStream cut{.text_pieces = {"part", "ial"}, .stop_reason = "", .end_marker = false};
    struct Case {
        FakeReply reply;
        std::string message;  // "{url}" stands for the request address
        std::string partial;
    };
    std::vector<Case> cases;
    cases.push_back({velmora::test::sse_reply(velmora::test::openai_stream_events(cut)),
                     "AI 服务的响应在结束前中断（连接断开或服务端中途停止），回复不完整",
                     "partial"});
    // Status 200 alone does not make a stream: a plain JSON body has to fail, with the start of
    // the body quoted in the message.
    cases.push_back(
        {velmora::test::json_reply(200, {{"error", {{"message", "no stream for you"}}}}),
         "接口没有返回事件流（请求地址：{url}），响应开头：{\"error\":{\"message\":\"no stream for "
         "you\"}}",
         ""});
    // The byte order mark and the two spaces before the doctype check that a web page is still
    // recognised when it does not begin with its first tag.
    cases.push_back(
        {velmora::test::text_reply(200, "text/html",
                                   "\xEF\xBB\xBF  <!DOCTYPE html><html><body>登录</body></html>"),
         "接口返回的是网页而不是模型响应，请检查「模型服务」里的 API "
         "地址路径是否正确（请求地址：{url}）",
         ""});
    // A mid-stream error stops the read at once: the fake stays silent after it.
    auto quota = velmora::test::openai_stream_events(
        {.text_pieces = {"before"}, .stop_reason = "", .end_marker = false});
    quota.push_back("data: {\"error\":{\"message\":\"quota\"}}\n\n");
    cases.push_back(
        {velmora::test::sse_reply(quota, FakeEnd::Silence), "AI 服务中途出错: quota", "before"});
    // Sends the same two deltas as the first case, but ends with a reset connection, which has to
    // give a read error and not the text for an early end.
    FakeReply reset =
        velmora::test::sse_reply(velmora::test::openai_stream_events(cut), FakeEnd::Reset);
    cases.push_back({reset, "流读取错误: ", "partial"});

    for (auto& c : cases) {
        fake.script("POST", "/v1/chat/completions", c.reply);
        Seen seen;
        CancelSignal cancel;
        auto result = stream("/v1", Protocol::OpenAiCompatible, seen, cancel);
        ASSERT_FALSE(result) << c.message;
        std::string want = c.message;
        // Must follow the call of stream(), which sets url. The 5 is the length of "{url}".
        if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
        std::string got = result.error().error.display();
        if (c.message == "流读取错误: ")
            EXPECT_TRUE(got.starts_with(want)) << got;
        else
            EXPECT_EQ(got, want);
        // A reset may drop bytes the client had not read yet: whatever arrived
        // is the partial text.
        if (c.message == "流读取错误: ")
            EXPECT_TRUE(c.partial.starts_with(result.error().partial_text));
        else
            EXPECT_EQ(result.error().partial_text, c.partial) << c.message;
        EXPECT_EQ(seen.tokens, result.error().partial_text) << c.message;
        // ASSERT, because the next line reads element 0. The sink has to hear of a failure exactly
        // once, with the same text that the result carries.
        ASSERT_EQ(seen.errors.size(), 1u) << c.message;
        EXPECT_EQ(seen.errors[0], got);
    }
}

TEST_F(Streams, CancelWhileTheServiceIsSilent) {
    auto events = velmora::test::openai_stream_events(
        {.text_pieces = {"so ", "far"}, .stop_reason = "", .end_marker = false});
    fake.script("POST", "/v1/chat/completions", velmora::test::sse_reply(events, FakeEnd::Silence));
    Seen seen;
    CancelSignal cancel;
    // Cancel from another thread once the last delta is in.
    std::promise<void> got_text;
    // A second set_value on a promise throws, so exchange lets just the first match through, even
    // if the hook runs again while the text is still "so far".
    std::atomic<bool> signalled{false};
    seen.after_token = [&] {
        std::lock_guard lock(seen.mutex);
        if (seen.tokens == "so far" && !signalled.exchange(true)) got_text.set_value();
    };
    // The main thread is blocked inside stream() while the service is silent, so the cancel has to
    // come from another thread.
    std::thread canceller([&] {
        got_text.get_future().wait();
        cancel.cancel();
    });
    auto result = stream("/v1", Protocol::OpenAiCompatible, seen, cancel);
    // The thread uses got_text and cancel by reference and has to end before they do. Destroying a
    // thread that is still joinable would also end the program.
    canceller.join();
    // A cancel counts as a success: the text so far is kept, the outcome says Cancelled and the
    // sink gets no error.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "so far");
    EXPECT_FALSE(result->cut_by_length);
    EXPECT_TRUE(std::holds_alternative<provdeck::stream::Cancelled>(result->message.outcome));
    EXPECT_TRUE(seen.errors.empty());
    wait_for_cancel(cancel);  // already set: returns at once
}

TEST(OllamaHelpers, BuildBody) {
    AiModel row;
    row.provider = "ollama";
    row.max_tokens = 2048;
    Json body = {{"model", "q"}, {"options", {{"temperature", 0.2}}}};
    ASSERT_TRUE(build_ollama_chat_body(body, row));
    // The row's token limit joins the options that are already there, so temperature is kept.
    EXPECT_EQ(body["options"], (Json{{"temperature", 0.2}, {"num_predict", 2048}}));
    Json bare = {{"model", "q"}};
    row.max_tokens = -1;
    ASSERT_TRUE(build_ollama_chat_body(bare, row));
    // The options object is created when the body has none, and -1 is passed on as it stands.
    EXPECT_EQ(bare["options"], (Json{{"num_predict", -1}}));
    Json bad = {{"options", 3}};
    EXPECT_EQ(build_ollama_chat_body(bad, row).error().display(), "options 必须是对象");

    row.provider = "openai_compatible_custom";
    row.max_tokens = 2048;
    Json other = {{"model", "q"}, {"max_tokens", 5}};
    ASSERT_TRUE(build_ollama_chat_body(other, row));
    // The 5 in the body gives way to the row's 2048. The dump also fixes the member order: sorted
    // keys would put "max_tokens" before "model".
    EXPECT_EQ(other.dump(), R"({"model":"q","max_tokens":2048})");
    // For this provider a limit of 0 adds no member.
    row.max_tokens = 0;
    Json zero = {{"model", "q"}};
    ASSERT_TRUE(build_ollama_chat_body(zero, row));
    EXPECT_FALSE(zero.contains("max_tokens"));
    // With no limit set, the body is left as it was, without even an empty options object.
    row.max_tokens.reset();
    row.provider = "ollama";
    Json none = {{"model", "q"}};
    ASSERT_TRUE(build_ollama_chat_body(none, row));
    EXPECT_EQ(none.dump(), R"({"model":"q"})");
}

TEST(OllamaHelpers, TakeCompleteLines) {
    std::string buffer;
    // The carriage return goes with the line end, and the unfinished {"b" stays in the buffer for
    // the next call.
    EXPECT_EQ(take_complete_lines(buffer, "{\"a\":1}\r\n{\"b\""),
              (std::vector<std::string>{"{\"a\":1}"}));
    EXPECT_EQ(buffer, "{\"b\"");
    // The kept {"b" and the new :2} form one line. The empty line is returned too, the invalid
    // byte 0xFF becomes U+FFFD, and both carriage returns before the last line end are dropped.
    EXPECT_EQ(take_complete_lines(buffer, ":2}\n\n\xff\r\r\n"),
              (std::vector<std::string>{"{\"b\":2}", "", "\xEF\xBF\xBD"}));
    EXPECT_EQ(buffer, "");
    // Without a line end nothing is returned, but the bytes are kept.
    EXPECT_TRUE(take_complete_lines(buffer, "tail").empty());
    EXPECT_EQ(buffer, "tail");
}

}  // namespace
