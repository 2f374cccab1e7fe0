// The delta reader against the full JSON reading: each event of the table
// goes through one parser that reads deltas without a JSON document and
// one that reads every event in full; events and message must agree. The
// `fast` column says whether the delta reader takes the event itself, so a
// reader that quietly gives everything up fails too.
#include <gtest/gtest.h>

#include "provdeck/delta_reader.h"
#include "provdeck/stream.h"

namespace {

using namespace provdeck::stream;

struct Parsed {
    std::vector<StreamEvent> events;
    StreamMessage message;
};

Parsed run(Protocol protocol, const std::string& body, bool fast) {
    reset_stream_ids_for_tests();
    StreamParser p = new_stream_parser(protocol);
    p.fast_deltas = fast;
    Parsed r;
    r.events = feed_stream_chunk(p, body);
    auto [tail, message] = drain_stream_events(std::move(p));
    r.events.insert(r.events.end(), tail.begin(), tail.end());
    r.message = std::move(message);
    return r;
}

void expect_agree(Protocol protocol, const std::string& body, const std::string& where) {
    Parsed fast = run(protocol, body, true);
    Parsed full = run(protocol, body, false);
    EXPECT_EQ(fast.events, full.events) << where;
    EXPECT_EQ(fast.message.outcome, full.message.outcome) << where;
    EXPECT_EQ(fast.message.content, full.message.content) << where;
    EXPECT_EQ(fast.message.stop_reason, full.message.stop_reason) << where;
    EXPECT_EQ(fast.message.usage, full.message.usage) << where;
    EXPECT_EQ(fast.message.reasoning, full.message.reasoning) << where;
    EXPECT_EQ(fast.message.model, full.message.model) << where;
    EXPECT_EQ(fast.message.invalid_frames, full.message.invalid_frames) << where;
}

struct Case {
    const char* data;
    bool fast;
};

TEST(StreamDeltaReader, OpenAiChunksReadAsTheFullReadingReadsThem) {
    const Case cases[] = {
        // The usual chunk, with the members the reader passes over.
        {R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m1",)"
         R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},)"
         R"("logprobs":null,"finish_reason":null}]})",
         true},
        {R"( { "choices" : [ { "delta" : { "content" : "spaced" } } ] } )", true},
        // Escapes, a surrogate pair, lone surrogates, an escaped NUL.
        {R"({"choices":[{"delta":{"content":"a\"b\\c\/d\b\f\n\r\tE\u00e9\u4E2D"}}]})", true},
        {R"({"choices":[{"delta":{"content":"\ud83d\ude00!"}}]})", true},
        {R"({"choices":[{"delta":{"content":"x\ud800y"}}]})", true},
        {R"({"choices":[{"delta":{"content":"\udc00"}}]})", true},
        {R"({"choices":[{"delta":{"content":"\ud800\u0041"}}]})", true},
        {R"({"choices":[{"delta":{"content":"\ud800\ud800\udc00"}}]})", true},
        {R"({"choices":[{"delta":{"content":"\\ud800"}}]})", true},
        {R"({"choices":[{"delta":{"content":"nul\u0000byte"}}]})", true},
        {R"({"choices":[{"delta":{"content":"计划 \u8ba1\u5212"}}]})", true},
        // Unknown members of every kind, reasoning, the finish reason.
        {R"({"x":{"a":[1,-2.5e+3,0.0,true,false,null,{"b":[]}],"c":"\u0041"},"y":[[]],)"
         R"("choices":[{"delta":{"reasoning_content":"think","reasoning":"more","content":"t",)"
         R"("extra":{"k":[{}]}},"finish_reason":"length"},{"delta":{"content":"second"}}]})",
         true},
        {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", true},
        {R"({"choices":[{"delta":{"content":null},"finish_reason":"tool_calls"}]})", true},
        {R"({"choices":[{"delta":{"content":7}}],"usage":null,"error":null})", true},
        {R"({"model":"","choices":[]})", true},
        {R"({"model":"m2"})", true},
        {R"({"choices":[{"finish_reason":"content_filter"}]})", true},
        // Shapes left to the full reading.
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
        {R"({"choices":[{"delta":{"con\u0074ent":"escaped key"}}]})", false},
        {R"({"choices":[{"message":{"content":"whole"}}]})", false},
        {R"({"choices":[{"delta":null,"message":{"content":"whole"}}]})", false},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t1","type":"function",)"
         R"("function":{"name":"f","arguments":"{}"}}]}}]})",
         false},
        {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})", false},
        {R"({"error":{"message":"overloaded"}})", false},
        {R"({"choices":null})", false},
        {R"(["not","an","object"])", false},
        {R"({"deep":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]],"choices":[{"delta":{"content":"d"}}]})",
         false},
        // Broken JSON: invalid frames in both readings.
        {R"({"choices":[{"delta":{"content":"cut")", false},
        {R"({"choices":[{"delta":{"content":"a"}}],})", false},
        {R"({"created":01,"choices":[{"delta":{"content":"a"}}]})", false},
        {R"({"created":1.,"choices":[{"delta":{"content":"a"}}]})", false},
        {R"({"choices":[{"delta":{"content":"bad \x escape"}}]})", false},
        {R"({"choices":[{"delta":{"content":"short \u12"}}]})", false},
        {"{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}", false},
        {R"({"choices":[{"delta":{"content":"a"}}]} trailing)", false},
        {R"({"choices":[{"delta":{"content":"a"}}]}{})", false},
        {R"({"flag":tru,"choices":[{"delta":{"content":"a"}}]})", false},
        {R"({'single':'quotes'})", false},
    };
    for (const auto& c : cases) {
        std::string body = std::string("data: ") + c.data + "\n\ndata: [DONE]\n\n";
        expect_agree(Protocol::OpenAiCompatible, body, c.data);
        provdeck::stream::detail::OpenAiDelta d;
        EXPECT_EQ(provdeck::stream::detail::read_openai_delta(c.data, d), c.fast) << c.data;
    }
}

TEST(StreamDeltaReader, AnthropicDeltasReadAsTheFullReadingReadsThem) {
    // Block 0 is text, block 1 a tool call whose arguments stream in.
    const std::string head =
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"model":"claude-x","usage":{"input_tokens":5}}})"
        "\n\nevent: content_block_start\n"
        R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\nevent: content_block_start\n"
        R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu1","name":"f","input":{}}})"
        "\n\n";
    const std::string tail =
        "event: message_delta\n"
        R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"
        "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    struct AnthropicCase {
        const char* event;  // the event line's name, or none
        const char* data;
        bool fast;
    };
    const AnthropicCase cases[] = {
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi\n\u00e9\ud83d\ude00"}})",
         true},
        {"content_block_delta",
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":\"x\"}"}})",
         true},
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
         true},
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
         true},
        {"content_block_delta",
         R"({"index":0,"delta":{"type":"text_delta","text":"named by the event"}})", true},
        {nullptr, R"({"type":"content_block_delta","index":0,"delta":{"text":"no type"}})", true},
        {nullptr,
         R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"new block","x":[1]}})",
         true},
        {nullptr,
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x\udc00"}})",
         true},
        // Shapes left to the full reading.
        {nullptr,
         R"({"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"a"}})",
         false},
        {nullptr,
         R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"a"}})",
         false},
        {nullptr,
         R"({"type":"content_block_delta","index":0.0,"delta":{"type":"text_delta","text":"a"}})",
         false},
        {nullptr,
         R"({"type":"content_block_delta","index":0,"index":1,"delta":{"type":"text_delta","text":"a"}})",
         false},
        {nullptr,
         R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"no index"}})",
         false},
        {nullptr, R"({"type":"content_block_stop","index":0})", false},
        {"error",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
         false},
        {nullptr, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
         false},
        {nullptr,
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"})",
         false},
    };
    for (const auto& c : cases) {
        std::string event = c.event ? std::string("event: ") + c.event + "\n" : "";
        std::string body = head + event + "data: " + c.data + "\n\n" + tail;
        expect_agree(Protocol::Anthropic, body, c.data);
        provdeck::stream::detail::AnthropicDelta d;
        bool read = provdeck::stream::detail::read_anthropic_delta(c.data, d);
        std::string_view type = d.type.present ? d.type.text() : (c.event ? c.event : "");
        bool taken = read && type == "content_block_delta" &&
                     !(c.event && std::string_view(c.event) == "error");
        EXPECT_EQ(taken, c.fast) << c.data;
    }
}

}  // namespace
