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

// Reads a whole stream body with one parser. The fast argument decides whether that parser may use
// the delta reader or has to read each event in full.
Parsed run(Protocol protocol, const std::string& body, bool fast) {
    // Generated ids start over for each run. Without this the second run would go on counting, and
    // two equal streams could differ in their ids alone.
    reset_stream_ids_for_tests();
    StreamParser p = new_stream_parser(protocol);
    // Has to be set before the first chunk is fed, or events would already have been read the
    // other way.
    p.fast_deltas = fast;
    Parsed r;
    r.events = feed_stream_chunk(p, body);
    // The drain takes over the parser and gives the events still held back along with the final
    // message, so the parser must not be used after this line.
    auto [tail, message] = drain_stream_events(std::move(p));
    // The late events go behind the earlier ones, so the comparison covers the order of events
    // too.
    r.events.insert(r.events.end(), tail.begin(), tail.end());
    r.message = std::move(message);
    return r;
}

// Runs the same body twice and compares events and message field by field, so that a failure names
// the field that differs. The where text is printed to tell which table row or stream it was.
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
    // Broken JSON must be counted alike in both runs: a delta reader that accepted a bad frame
    // would show up here even if it gave no text.
    EXPECT_EQ(fast.message.invalid_frames, full.message.invalid_frames) << where;
}

struct Case {
    const char* data;
    // The result expected from the delta reader itself. False means that it gives the event up, be
    // it valid JSON or not.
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
        // The blank line ends the event, so even a row with broken JSON cannot swallow the [DONE]
        // event that closes the stream.
        std::string body = std::string("data: ") + c.data + "\n\ndata: [DONE]\n\n";
        expect_agree(Protocol::OpenAiCompatible, body, c.data);
        // A new delta for every row, so that no field found in an earlier row is still marked as
        // present.
        provdeck::stream::detail::OpenAiDelta d;
        // Calls the reader directly, since the parser's output does not tell which of the two ways
        // was taken.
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
    // Closes the message with a stop reason and output tokens. With the 5 input tokens from the
    // head, the comparison of usage has real numbers on both sides.
    const std::string tail =
        "event: message_delta\n"
        R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"
        "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    struct AnthropicCase {
        const char* event;  // the event line's name, or none
        const char* data;
        bool fast;
    };
    // The index has to be a plain whole number: 01 is not valid JSON, and -1 and 0.0 are left to
    // the full reading, as is an event with no index or two. Index 2 was not opened by the head
    // and still counts as a fast delta. The row without a type relies on its event line, and the
    // row under an "error" event shows that the event name outweighs a valid delta in the data.
    // The last row lacks its closing brace.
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
        // Without a name there is no event line at all, so the type has to come from the data.
        std::string event = c.event ? std::string("event: ") + c.event + "\n" : "";
        std::string body = head + event + "data: " + c.data + "\n\n" + tail;
        expect_agree(Protocol::Anthropic, body, c.data);
        provdeck::stream::detail::AnthropicDelta d;
        bool read = provdeck::stream::detail::read_anthropic_delta(c.data, d);
        // The type inside the data comes first, then the name from the event line, then an empty
        // text. The view may point into d, so d has to outlive it.
        std::string_view type = d.type.present ? d.type.text() : (c.event ? c.event : "");
        // The reader sees the data but not the event line, so a successful read is not enough. The
        // event also has to be a content block delta and must not come under an "error" event
        // line.
        bool taken = read && type == "content_block_delta" &&
                     !(c.event && std::string_view(c.event) == "error");
        EXPECT_EQ(taken, c.fast) << c.data;
    }
}

// Which texts a read gave, to compare a read that went on from the data
// before it with one from the start.
std::string texts(const provdeck::stream::detail::TextField& t) {
    // The brackets keep a present but empty text, "<>", apart from a missing one, "-". A plain
    // empty string would make the two look equal.
    return t.present ? "<" + std::string(t.text()) + ">" : "-";
}
std::string texts(const provdeck::stream::detail::OpenAiDelta& d) {
    // Joins the fields in a fixed order, with "c" for a choice. A delta with model m, a choice and
    // content a, and nothing else, gives <m>c---<a>.
    return texts(d.model) + (d.has_choice ? "c" : "") + texts(d.finish_reason) +
           texts(d.reasoning_content) + texts(d.reasoning) + texts(d.content);
}
std::string texts(const provdeck::stream::detail::AnthropicDelta& d) {
    // The index is a number with no mark for being absent, so it is written as it stands. These
    // texts are compared only for lines that both reads accepted.
    return texts(d.type) + std::to_string(d.index) + texts(d.delta_type) + texts(d.text) +
           texts(d.thinking) + texts(d.partial_json);
}

// One stream of data lines, each read after the one before it: the reader
// goes on from the bytes a line shares with the last one, and must give
// what a read from the start gives, line by line and for the whole stream.
template <class Delta, class Read>
void expect_same_in_sequence(Protocol protocol, const std::vector<std::string>& lines,
                             const std::string& head, const std::string& tail, Read read) {
    // One cache for the whole sequence. It links each line to the one before it, so the order of
    // the lines is part of the test, and every call of this function starts with an empty one.
    provdeck::stream::detail::ResumeCache cache;
    std::string body = head;
    for (const auto& line : lines) {
        // Two fresh deltas per line, so that a field left over from the last line cannot hide a
        // resumed read that failed to set it.
        Delta alone, after;
        // Without a cache the line is read from its first byte, which gives the result to compare
        // with.
        bool ok_alone = read(line, alone, nullptr);
        bool ok_after = read(line, after, &cache);
        // Both reads must also agree on refusing a line. A resumed read that skipped the shared
        // bytes could otherwise accept a line that a fresh read gives up.
        EXPECT_EQ(ok_after, ok_alone) << line;
        // The fields of a refused read are not compared, because they may hold whatever was read
        // before the reader gave up.
        if (ok_alone && ok_after) {
            EXPECT_EQ(texts(after), texts(alone)) << line;
        }
        // Refused lines go into the body too, so the parser meets the same sequence as the direct
        // reads.
        body += "data: " + line + "\n\n";
    }
    // Now the same lines go through whole parsers, which shows that the events and the final
    // message agree as well, not just the single reads.
    expect_agree(protocol, body + tail, body);
}

TEST(StreamDeltaReader, ALineReadOnFromTheLastGivesWhatAFreshReadGives) {
    using provdeck::stream::detail::OpenAiDelta;
    // The arguments are pieces of JSON, not values, so callers write the quotes themselves. That
    // lets them pass 7 for a number, leave a string open, or put a second content member into the
    // delta. By default the finish reason is null.
    auto chunk = [](std::string model, std::string content, std::string after = "null") {
        return R"({"id":"c1","object":"chat.completion.chunk","created":17,"model":)" + model +
               R"(,"choices":[{"index":0,"delta":{"content":)" + content + R"(},"finish_reason":)" +
               after + "}]}";
    };
    const std::vector<std::vector<std::string>> streams = {
        // Only the text changes: plain, escaped, empty, a pair, then the end.
        {chunk(R"("m")", R"("a")"), chunk(R"("m")", R"("bc")"), chunk(R"("m")", R"("\n\u00e9")"),
         chunk(R"("m")", R"("")"), chunk(R"("m")", R"("\ud83d\ude00")"),
         chunk(R"("m")", R"("z")", R"("stop")"), chunk(R"("m")", R"("xyz")", R"("stop")"),
         chunk(R"("m")", R"("")", R"("st\u006fp")"), chunk(R"("m")", R"("wv")", R"("st\u006fp")")},
        // The shared bytes end inside the model, one byte apart, inside an
        // escape, or at a key.
        {chunk(R"("m1")", R"("a")"), chunk(R"("m2")", R"("b")"), chunk(R"("m\u0032")", R"("c")"),
         chunk(R"("m\u0033")", R"("d")"), chunk(R"("m\n")", R"("e")"), chunk(R"("m\t")", R"("f")"),
         R"({"id":"c1","object":"chat.completion.chunk","created":170,"model":"m","choices":[]})",
         R"({"id":"c1","object":"chat.completion.chunk","created":18,"modem":"m","choices":[]})",
         R"({"id":"c1","object":"chat.completion.chunk","created":17,"model":null,"choices":[]})"},
        // A text that holds the bytes the last line had after its text.
        {chunk(R"("m")", R"("a")"), chunk(R"("m")", R"("a\"},\"finish_reason\":null}]}")"),
         chunk(R"("m")", R"("a")")},
        // The text turns into another value, breaks, or is given twice; a
        // member after it changes.
        {chunk(R"("m")", R"("a")"), chunk(R"("m")", "7"), chunk(R"("m")", R"("b")"),
         chunk(R"("m")", R"("cut)"), chunk(R"("m")", R"("bad \x")"), chunk(R"("m")", R"("c")"),
         chunk(R"("m")", R"("d","content":"e")"), chunk(R"("m")", R"("f")", R"("length")"),
         chunk(R"("m")", R"("g")", "7")},
        // Reasoning, then content in the same delta, then usage at the end.
        {R"({"model":"m","choices":[{"delta":{"reasoning_content":"r1"}}]})",
         R"({"model":"m","choices":[{"delta":{"reasoning_content":"r2"}}]})",
         R"({"model":"m","choices":[{"delta":{"reasoning_content":"r3","content":"c1"}}]})",
         R"({"model":"m","choices":[{"delta":{"reasoning_content":"r3","content":"c2"}}]})",
         R"({"model":"m","choices":[{"delta":{"content":"c3"}}],"usage":null})",
         R"({"model":"m","choices":[{"delta":{"content":"c4"}}],"usage":{"prompt_tokens":2}})",
         R"({"model":"m","choices":[{"delta":{"content":"c5"}}]} x)"},
    };
    // Each inner list is a stream of its own with its own cache. The delta type has to be named in
    // the call, because no parameter of the template mentions it.
    for (const auto& lines : streams)
        expect_same_in_sequence<OpenAiDelta>(
            Protocol::OpenAiCompatible, lines, "", "data: [DONE]\n\n",
            [](std::string_view data, OpenAiDelta& d, provdeck::stream::detail::ResumeCache* c) {
                return provdeck::stream::detail::read_openai_delta(data, d, c);
            });

    using provdeck::stream::detail::AnthropicDelta;
    // Opens just block 1, the tool call. The deltas for blocks 0 and 2 below therefore arrive
    // without a block start, which both readings have to treat alike.
    const std::string head =
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"model":"claude-x"}})"
        "\n\nevent: content_block_start\n"
        R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu1","name":"f","input":{}}})"
        "\n\n";
    // Index and text go in as raw JSON, while type and member are put between quotes here. This is
    // how the sequence can hold an index of 01 or a text of null.
    auto delta = [](std::string index, std::string type, std::string member, std::string text) {
        return R"({"type":"content_block_delta","index":)" + index + R"(,"delta":{"type":")" +
               type + R"(",")" + member + R"(":)" + text + "}}";
    };
    // The sequence changes the index, the delta type and the text member in turn, so the shared
    // bytes end at different depths. The two tool pieces, {"q" and :1}, join to {"q":1}. The line
    // with index 01 and the block stop stand between ordinary deltas, to check the read that
    // follows each of them.
    expect_same_in_sequence<AnthropicDelta>(
        Protocol::Anthropic,
        {delta("0", "text_delta", "text", R"("a")"), delta("0", "text_delta", "text", R"("b\"")"),
         delta("2", "text_delta", "text", R"("c")"),
         delta("0", "thinking_delta", "thinking", R"("t")"),
         delta("1", "input_json_delta", "partial_json", R"("{\"q\"")"),
         delta("1", "input_json_delta", "partial_json", R"(":1}")"),
         delta("01", "text_delta", "text", R"("d")"), delta("0", "text_delta", "text", R"("e")"),
         R"({"type":"content_block_stop","index":0})", delta("0", "text_delta", "text", R"("f")"),
         delta("0", "text_delta", "text", "null"), delta("0", "text_delta", "text", R"("g")")},
        head, "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
        [](std::string_view data, AnthropicDelta& d, provdeck::stream::detail::ResumeCache* c) {
            return provdeck::stream::detail::read_anthropic_delta(data, d, c);
        });
}

}  // namespace
