// The event-stream parser: framing, both dialects, tool-call keys, usage and
// outcomes. Every script runs whole and split at every byte boundary (and
// at every pair of boundaries for the short CR/LF scripts): the events and
// the message must not depend on where the chunks were cut.
#include <gtest/gtest.h>

#include "provdeck/stream.h"

namespace {

using namespace provdeck::stream;
using Json = nlohmann::ordered_json;

// Feeds literal event-stream scripts to the parser and checks the two things it yields: events
// returned while feeding and draining, and the message built up alongside them. Parsed holds both,
// so runs cut in different places can be compared as a whole. Most tests go through
// run_everywhere, whose uncut run is the reference for the cut ones and is also what the test's
// own expectations look at. A parser is created, fed piece by piece and then moved into
// drain_stream_events or finish_stream, after which it must not be used. Stream ids come from a
// counter shared by all parsers, so tests that depend on them reset it first.
struct Parsed {
    std::vector<StreamEvent> events;
    StreamMessage message;
};

Parsed run_pieces(Protocol protocol, const std::vector<std::string_view>& pieces) {
    // Made-up tool-call ids contain the stream's number, as in call_1_1. Without the reset the
    // second run of the same script would give call_2_1, and comparing it with the first would
    // fail.
    reset_stream_ids_for_tests();
    StreamParser p = new_stream_parser(protocol);
    Parsed r;
    for (auto piece : pieces) {
        // Events are gathered in the order the pieces return them. Which piece an event came out
        // of is lost on purpose, since that does depend on the cuts.
        auto ev = feed_stream_chunk(p, piece);
        r.events.insert(r.events.end(), ev.begin(), ev.end());
    }
    // Draining can still yield events, for example from a last line with no line ending, so the
    // tail belongs to the result. The move ends the use of p.
    auto [tail, message] = drain_stream_events(std::move(p));
    r.events.insert(r.events.end(), tail.begin(), tail.end());
    r.message = std::move(message);
    return r;
}

// Uses EXPECT rather than ASSERT, so one bad cut reports each field that differs and the remaining
// cuts still run. A message field is held to the rule about cuts only if it is listed here.
void expect_same(const Parsed& a, const Parsed& b, const std::string& where) {
    EXPECT_EQ(a.events, b.events) << where;
    EXPECT_EQ(a.message.outcome, b.message.outcome) << where;
    EXPECT_EQ(a.message.content, b.message.content) << where;
    EXPECT_EQ(a.message.stop_reason, b.message.stop_reason) << where;
    EXPECT_EQ(a.message.usage, b.message.usage) << where;
    EXPECT_EQ(a.message.reasoning, b.message.reasoning) << where;
    EXPECT_EQ(a.message.invalid_frames, b.message.invalid_frames) << where;
}

// The whole script, then every split into two pieces; short scripts also
// every split into three.
Parsed run_everywhere(Protocol protocol, std::string_view script) {
    Parsed whole = run_pieces(protocol, {script});
    // The bound is inclusive: at 0 the first piece is empty and at size() the last one is, so
    // feeding an empty chunk is covered too.
    for (std::size_t i = 0; i <= script.size(); ++i)
        expect_same(whole, run_pieces(protocol, {script.substr(0, i), script.substr(i)}),
                    "split at " + std::to_string(i));
    // The number of triples grows with the square of the length: n bytes give (n+1)(n+2)/2 runs,
    // which is 20301 at the limit of 200. Starting j at i includes empty middle pieces.
    if (script.size() <= 200)
        for (std::size_t i = 0; i <= script.size(); ++i)
            for (std::size_t j = i; j <= script.size(); ++j)
                expect_same(whole,
                            run_pieces(protocol, {script.substr(0, i), script.substr(i, j - i),
                                                  script.substr(j)}),
                            "split at " + std::to_string(i) + "," + std::to_string(j));
    return whole;
}

// Builds one complete event in the OpenAI form. dump() without an indent writes a single line and
// escapes line breaks inside strings, so one data field is enough and the empty line dispatches
// it. By default finish_reason is an explicit null, which must not count as an end.
std::string chunk(const Json& delta, const Json& finish = nullptr) {
    Json c = {
        {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + c.dump() + "\n\n";
}

// Picks the events of one type in their original order; get_if gives null for the other
// alternatives. Use it where the order between different event types is not the point.
template <class T>
std::vector<T> only(const std::vector<StreamEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
        if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
}

TEST(StreamParser, LineEndingsAreOneTerminatorWhereverTheyAreCut) {
    // The same content with CR LF, lone CR and lone LF, then with a leading UTF-8 byte order mark
    // and no final line ending. The hard cut falls between CR and LF: the LF that opens the next
    // piece must not count as a second, empty line.
    const char* scripts[] = {
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\rdata: [DONE]\r\r",
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n",
        "\xEF\xBB\xBF"
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]",
        // One event over two data lines: an extra empty line between them
        // would dispatch the first half alone.
        "data: {\"choices\":[{\"delta\":\r\ndata: {\"content\":\"a\"}}]}\r\n\r\ndata: "
        "[DONE]\r\n\r\n",
    };
    // These scripts are short enough for three pieces. The first has 65 bytes and so 66*67/2 =
    // 2211 triples, among them those that feed a single CR or LF by itself or cut the byte order
    // mark into its three bytes.
    for (const char* s : scripts) {
        Parsed r = run_everywhere(Protocol::OpenAiCompatible, s);
        EXPECT_EQ(only<TextDelta>(r.events), (std::vector<TextDelta>{{"a", 0}})) << s;
        // No chunk here carries a finish_reason, so [DONE] alone has to make the stream Complete.
        EXPECT_EQ(r.message.outcome, StreamOutcome(Complete{})) << s;
        EXPECT_EQ(message_text(r.message), "a");
    }
}

TEST(StreamParser, DataFieldSpacingCommentsAndMultiLineData) {
    // One space after the colon is dropped, a second one is kept.
    Parsed r = run_everywhere(Protocol::OpenAiCompatible,
                              ": keep-alive\n"
                              "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"
                              "data:  {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n\n"
                              "id: 7\nretry: 100\n"
                              "data: {\"choices\":[{\"delta\":\n"
                              "data: {\"content\":\"z\"}}]}\n\n"
                              "data: {\"choices\":[{\"delta\":{\"content\":\"1\"}}]}\n"
                              "data: {\"choices\":[{\"delta\":{\"content\":\"2\"}}]}\n\n"
                              "data: [DONE]\n\n");
    // The z event is valid JSON only when its two data lines are joined. The last event is the
    // opposite case: its two lines are each a whole document, and joined they are not one. Both
    // must give their text, with no frame counted as invalid. The second space before y is
    // harmless because JSON allows leading whitespace.
    EXPECT_EQ(message_text(r.message), "xyz12");
    EXPECT_EQ(r.message.invalid_frames, 0u);
    EXPECT_EQ(r.message.outcome, StreamOutcome(Complete{}));
}

TEST(StreamParser, PlainBodiesAreNoEventStream) {
    Parsed json =
        run_everywhere(Protocol::OpenAiCompatible, "{\"error\":\n  {\"message\": \"bad key\"}}\n");
    // The first line has a colon, but what stands before it is no SSE field name, so the body
    // counts as plain text. The inner line break and indentation survive; only the final line
    // break is gone.
    EXPECT_EQ(json.message.outcome,
              StreamOutcome(NotEventStream{"{\"error\":\n  {\"message\": \"bad key\"}}"}));
    EXPECT_TRUE(json.events.empty());

    Parsed html =
        run_pieces(Protocol::Anthropic, {"<!doctype html>\n<html><body>login</body></html>"});
    // The body has no line ending after its last line, so that line must be picked up when the
    // stream is drained.
    EXPECT_EQ(html.message.outcome,
              StreamOutcome(NotEventStream{"<!doctype html>\n<html><body>login</body></html>"}));

    // Lines before the first SSE field are forgotten once one comes.
    Parsed late = run_everywhere(Protocol::OpenAiCompatible,
                                 "HTTP junk\nmore\n" + chunk({{"content", "ok"}}, "stop"));
    // There is no [DONE] in this script; here the finish_reason "stop" alone makes the stream
    // Complete.
    EXPECT_EQ(late.message.outcome, StreamOutcome(Complete{}));
    EXPECT_EQ(message_text(late.message), "ok");

    // With no bytes at all there is no body to report, so the outcome is Truncated and not a
    // NotEventStream with empty text.
    Parsed empty = run_pieces(Protocol::OpenAiCompatible, {""});
    EXPECT_EQ(empty.message.outcome, StreamOutcome(Truncated{}));
}

TEST(StreamParser, RawTextOfAPlainBodyIsBounded) {
    std::string line(1000, 'x');
    std::string body;
    for (int i = 0; i < 3000; ++i) body += line + "\n";
    // One run only: the body is 3000 * 1001 = 3003000 bytes, far too long to try at every cut.
    Parsed r = run_pieces(Protocol::OpenAiCompatible, {body});
    auto* nes = std::get_if<NotEventStream>(&r.message.outcome);
    ASSERT_NE(nes, nullptr);
    // The two bounds leave one line of 1001 bytes on either side of 1048575, so a cap that works
    // in whole lines passes whether it stops before or after the line that crosses it: 1047 lines
    // are 1048047 bytes, 1048 lines are 1049048.
    EXPECT_LE(nes->body.size(), 1048575u + 1001u);
    EXPECT_GT(nes->body.size(), 1048575u - 1001u);
}

TEST(StreamParser, OpenAiToolCallWithIdInFirstChunkOnly) {
    std::string s =
        chunk({{"tool_calls",
                Json::array({{{"index", 0},
                              {"id", "call_x"},
                              {"type", "function"},
                              {"function", {{"name", "search_notes"}, {"arguments", ""}}}}})}}) +
        chunk({{"tool_calls",
                Json::array({{{"index", 0}, {"function", {{"arguments", "{\"q\":"}}}}})}}) +
        chunk({{"tool_calls",
                Json::array({{{"index", 0}, {"function", {{"arguments", "\"a\"}"}}}}})}}) +
        chunk(Json::object(), "tool_calls") + "data: [DONE]\n\n";
    Parsed r = run_everywhere(Protocol::OpenAiCompatible, s);
    // Key 0 is the text's, so the tool call at index 0 gets key 1. The empty arguments of the
    // first chunk give no delta. Later chunks carry only the index, which is enough to find the
    // call again.
    std::vector<StreamEvent> want = {
        ToolCallStart{"call_x", "search_notes", 1}, ToolCallArgsDelta{"{\"q\":", 1},
        ToolCallArgsDelta{"\"a\"}", 1}, Finish{{StopReason::Kind::ToolUse, {}}}};
    EXPECT_EQ(r.events, want);
    // The input is the parsed object, not the text: the pieces {"q": and "a"} become JSON only
    // once joined.
    Json block = {
        {"type", "tool_use"}, {"id", "call_x"}, {"name", "search_notes"}, {"input", {{"q", "a"}}}};
    EXPECT_EQ(r.message.content, Json::array({block}));
}

TEST(StreamParser, ToolCallsWithoutIdsGetStreamIds) {
    // Name and arguments in one piece, no id, no index: key 1 of stream 1.
    std::string s =
        chunk({{"tool_calls",
                Json::array(
                    {{{"function", {{"name", "get_note"}, {"arguments", {{"id", 12}}}}}}})}}) +
        chunk(Json::object(), "tool_calls");
    Parsed r = run_everywhere(Protocol::OpenAiCompatible, s);
    // The arguments arrive as a JSON object instead of a string and are passed on as its compact
    // text. The id is built from the stream number and the key, so it is the same on every run
    // only after the counter was reset.
    std::vector<StreamEvent> want = {ToolCallStart{"call_1_1", "get_note", 1},
                                     ToolCallArgsDelta{"{\"id\":12}", 1},
                                     Finish{{StopReason::Kind::ToolUse, {}}}};
    EXPECT_EQ(r.events, want);
}

TEST(StreamParser, ReusedIndexWithANewIdGetsANewKey) {
    auto call = [](Json fields) { return chunk({{"tool_calls", Json::array({fields})}}); };
    // The second call reuses index 0 with another id, which starts a new call. The third repeats
    // id b, which does not: its brace must join the one already stored under key 2.
    std::string s =
        call({{"index", 0}, {"id", "a"}, {"function", {{"name", "one"}, {"arguments", "{}"}}}}) +
        call({{"index", 0}, {"id", "b"}, {"function", {{"name", "two"}, {"arguments", "{"}}}}) +
        call({{"index", 0}, {"id", "b"}, {"function", {{"arguments", "}"}}}}) +
        chunk(Json::object(), "tool_calls");
    Parsed r = run_everywhere(Protocol::OpenAiCompatible, s);
    auto starts = only<ToolCallStart>(r.events);
    EXPECT_EQ(starts, (std::vector<ToolCallStart>{{"a", "one", 1}, {"b", "two", 2}}));
    auto args = only<ToolCallArgsDelta>(r.events);
    EXPECT_EQ(args, (std::vector<ToolCallArgsDelta>{{"{}", 1}, {"{", 2}, {"}", 2}}));
    // Stops the test before element 1 is read from a list that may be shorter.
    ASSERT_EQ(r.message.content.size(), 2u);
    EXPECT_EQ(r.message.content[1]["id"], "b");
}

TEST(StreamParser, NameWithoutIdWaitsForArguments) {
    std::string s =
        chunk({{"tool_calls", Json::array({{{"index", 2}, {"function", {{"name", "later"}}}}})}}) +
        chunk({{"tool_calls",
                Json::array({{{"index", 2}, {"function", {{"arguments", "{\"a\":1}"}}}}})}}) +
        "data: [DONE]\n\n";
    Parsed r = run_everywhere(Protocol::OpenAiCompatible, s);
    // Index 2 gives key 3, one above the index, and the made-up id ends in that key. No chunk has
    // a finish_reason, yet the stream must end as ToolUse because it held a tool call.
    std::vector<StreamEvent> want = {ToolCallStart{"call_1_3", "later", 3},
                                     ToolCallArgsDelta{"{\"a\":1}", 3},
                                     Finish{{StopReason::Kind::ToolUse, {}}}};
    EXPECT_EQ(r.events, want);
}

TEST(StreamParser, AnthropicTextAndToolUse) {
    // Writes the event name and the data, which repeats the name in its type member, as this
    // dialect does.
    auto ev = [](const char* name, Json data) {
        return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
    };
    std::string s =
        ev("message_start",
           {{"type", "message_start"},
            {"message",
             {{"model", "claude-x"}, {"usage", {{"input_tokens", 25}, {"output_tokens", 1}}}}}}) +
        ev("content_block_start", {{"type", "content_block_start"},
                                   {"index", 0},
                                   {"content_block", {{"type", "text"}, {"text", ""}}}}) +
        ev("ping", {{"type", "ping"}}) +
        ev("content_block_delta", {{"type", "content_block_delta"},
                                   {"index", 0},
                                   {"delta", {{"type", "text_delta"}, {"text", "Hi"}}}}) +
        ev("content_block_delta", {{"type", "content_block_delta"},
                                   {"index", 0},
                                   {"delta", {{"type", "text_delta"}, {"text", "!"}}}}) +
        ev("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
        ev("content_block_start", {{"type", "content_block_start"},
                                   {"index", 1},
                                   {"content_block",
                                    {{"type", "tool_use"},
                                     {"id", "toolu_1"},
                                     {"name", "search_notes"},
                                     {"input", Json::object()}}}}) +
        ev("content_block_delta",
           {{"type", "content_block_delta"},
            {"index", 1},
            {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"q\""}}}}) +
        ev("content_block_delta",
           {{"type", "content_block_delta"},
            {"index", 1},
            {"delta", {{"type", "input_json_delta"}, {"partial_json", ":\"x\"}"}}}}) +
        ev("message_delta", {{"type", "message_delta"},
                             {"delta", {{"stop_reason", "tool_use"}}},
                             {"usage", {{"output_tokens", 15}, {"cache_read_input_tokens", 3}}}}) +
        ev("message_stop", {{"type", "message_stop"}});
    Parsed r = run_everywhere(Protocol::Anthropic, s);
    // The opening text block is empty and gives no delta; ping and content_block_stop give no
    // event either. Here the block index is the key itself, so the tool call at index 1 has key 1.
    // The second Usage still says 25 because message_delta brings no input count and the one from
    // message_start stands.
    std::vector<StreamEvent> want = {Usage{25, 1},
                                     TextDelta{"Hi", 0},
                                     TextDelta{"!", 0},
                                     ToolCallStart{"toolu_1", "search_notes", 1},
                                     ToolCallArgsDelta{"{\"q\"", 1},
                                     ToolCallArgsDelta{":\"x\"}", 1},
                                     Usage{25, 15},
                                     Finish{{StopReason::Kind::ToolUse, {}}}};
    EXPECT_EQ(r.events, want);
    Json content = Json::array({{{"type", "text"}, {"text", "Hi!"}},
                                {{"type", "tool_use"},
                                 {"id", "toolu_1"},
                                 {"name", "search_notes"},
                                 {"input", {{"q", "x"}}}}});
    EXPECT_EQ(r.message.content, content);
    EXPECT_EQ(r.message.model, "claude-x");
    // The cache count of 3 shows only in the message's counters; the Usage events compared above
    // carry two numbers.
    EXPECT_EQ(r.message.usage, (UsageCounters{25, 15, 0, 3}));
}

TEST(StreamParser, UsageKeepsEarlierCountsAndRepeatsNothing) {
    // The zero matters: a later prompt count of 0 must not wipe out the 9 that came before.
    Json u = {{"prompt_tokens", 0}, {"completion_tokens", 5}};
    std::string s =
        "data: " + Json{{"usage", {{"prompt_tokens", 9}}}}.dump() + "\n\n" +
        "data: " + Json{{"usage", u}}.dump() + "\n\n" + "data: " + Json{{"usage", u}}.dump() +
        "\n\n" + "data: " + Json{{"usage", {{"completion_tokens", 99999999999}}}}.dump() + "\n\n";
    Parsed r = run_everywhere(Protocol::OpenAiCompatible, s);
    // Four frames give three events. The first gives {9, 0}; the second raises the output to 5 and
    // keeps the 9; the third changes nothing and stays silent; the last is too big for 32 bits and
    // is held at 4294967295.
    EXPECT_EQ(only<Usage>(r.events), (std::vector<Usage>{{9, 0}, {9, 5}, {9, 4294967295u}}));
}

TEST(StreamParser, TruncatedStreamLeavesToolCallsOut) {
    std::string s = chunk({{"content", "par"}}) +
                    chunk({{"tool_calls",
                            Json::array({{{"index", 0},
                                          {"id", "c"},
                                          {"function", {{"name", "n"}, {"arguments", "{}"}}}}})}});
    // Neither a finish_reason nor [DONE] arrives. The arguments {} would already parse, but
    // nothing says the call is complete, so it must not reach the content, while the text before
    // it does.
    Parsed r = run_everywhere(Protocol::OpenAiCompatible, s);
    EXPECT_EQ(r.message.outcome, StreamOutcome(Truncated{}));
    EXPECT_EQ(r.message.content, Json::array({{{"type", "text"}, {"text", "par"}}}));
    EXPECT_TRUE(only<Finish>(r.events).empty());
}

TEST(StreamParser, ErrorsEndTheHandling) {
    // The error sits between two text chunks. What follows it is ignored, so b never joins the
    // text and the later [DONE] cannot turn Failed into Complete.
    Parsed quota = run_everywhere(Protocol::OpenAiCompatible,
                                  chunk({{"content", "a"}}) +
                                      "data: {\"error\": {\"message\": \"quota\"}}\n\n" +
                                      chunk({{"content", "b"}}) + "data: [DONE]\n\n");
    EXPECT_EQ(only<Error>(quota.events), (std::vector<Error>{{"quota"}}));
    EXPECT_EQ(quota.message.outcome, StreamOutcome(Failed{"quota"}));
    EXPECT_EQ(message_text(quota.message), "a");

    Parsed named = run_everywhere(Protocol::Anthropic,
                                  "event: error\ndata: "
                                  "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                                  "\"message\":\"Overloaded\"}}\n\n");
    EXPECT_EQ(named.message.outcome, StreamOutcome(Failed{"Overloaded"}));

    // Here only the event name marks the error. The data has no message to take, so its whole text
    // becomes the message.
    Parsed bare = run_pieces(Protocol::OpenAiCompatible, {"event: error\ndata: {\"code\":5}\n\n"});
    EXPECT_EQ(bare.message.outcome, StreamOutcome(Failed{"{\"code\":5}"}));

    Parsed text = run_pieces(Protocol::OpenAiCompatible, {"data: {\"error\": \"boom\"}\n\n"});
    EXPECT_EQ(text.message.outcome, StreamOutcome(Failed{"boom"}));
}

TEST(StreamParser, OversizeEventsEndTheStream) {
    // One line that never ends, so the limit has to act on unfinished input and cannot wait for a
    // line ending.
    std::string long_line = "data: \"" + std::string(kMaxEventBytes + 10, 'x');
    std::string many_lines;
    // Many short lines with no empty line between them form a single event that is never
    // dispatched, so the limit has to count the data of an open event as well.
    while (many_lines.size() <= kMaxEventBytes + (1 << 20))
        many_lines += "data: " + std::string(1000, 'y') + "\n";
    for (const std::string& body : {long_line, many_lines}) {
        reset_stream_ids_for_tests();
        StreamParser p = new_stream_parser(Protocol::OpenAiCompatible);
        // The events of this chunk are dropped; the list below holds only what the oversize body
        // causes.
        feed_stream_chunk(p, chunk({{"content", "kept"}}));
        std::vector<StreamEvent> events;
        for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
            auto e = feed_stream_chunk(p, std::string_view(body).substr(at, 1 << 20));
            events.insert(events.end(), e.begin(), e.end());
        }
        // The total may pass the limit by at most one fed piece of 1 << 20 bytes. It is read
        // before the drain, which moves the parser away.
        EXPECT_LE(p.buffer.size() + p.data_bytes, kMaxEventBytes + (1 << 20));
        auto [tail, message] = drain_stream_events(std::move(p));
        // Exactly one Error: the pieces fed after the limit was hit must neither report it again
        // nor be stored.
        EXPECT_EQ(events, (std::vector<StreamEvent>{Error{kOversizeMessage}}));
        EXPECT_EQ(message.outcome, StreamOutcome(Failed{kOversizeMessage}));
        EXPECT_EQ(message_text(message), "kept");
    }
}

TEST(StreamParser, InvalidFramesAreCounted) {
    Parsed r = run_everywhere(Protocol::OpenAiCompatible,
                              "data: {oops\n\n" + chunk({{"content", "k"}}, "length"));
    // A frame that does not parse is counted and skipped, and the next one is still handled: its
    // "length" becomes MaxTokens.
    EXPECT_EQ(r.message.invalid_frames, 1u);
    EXPECT_EQ(r.message.stop_reason, (StopReason{StopReason::Kind::MaxTokens, {}}));
}

TEST(StreamParser, ReasoningAndMessageForm) {
    std::string s =
        "data: " +
        Json{{"model", "m1"},
             {"choices",
              Json::array({{{"message",
                             {{"reasoning_content", "r1"}, {"reasoning", "r2"}, {"content", "t"}}},
                            {"finish_reason", "content_filter"}}})}}
            .dump() +
        "\n\n";
    Parsed r = run_everywhere(Protocol::OpenAiCompatible, s);
    // The choice has a whole message in place of a delta, and both reasoning fields are filled.
    // Each gives its own event, and the message joins them in that order.
    EXPECT_EQ(only<ReasoningDelta>(r.events), (std::vector<ReasoningDelta>{{"r1"}, {"r2"}}));
    EXPECT_EQ(r.message.reasoning, "r1r2");
    EXPECT_EQ(r.message.model, "m1");
    // A finish reason with no kind of its own becomes Other and keeps its original text.
    EXPECT_EQ(r.message.stop_reason, (StopReason{StopReason::Kind::Other, "content_filter"}));
}

TEST(StreamParser, AbandonedStreamIsCancelled) {
    reset_stream_ids_for_tests();
    StreamParser p = new_stream_parser(Protocol::OpenAiCompatible);
    // The second event has no empty line after it and is still pending when the stream is given
    // up.
    feed_stream_chunk(p, chunk({{"content", "so far"}}) +
                             "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}");
    StreamMessage m = finish_stream(std::move(p));
    EXPECT_EQ(m.outcome, StreamOutcome(Cancelled{}));
    // finish_stream does not dispatch the pending event, so x is missing. Draining, in contrast,
    // also takes in a last event that was left open.
    EXPECT_EQ(message_text(m), "so far");
    // The counter goes up by one per parser, whatever the protocol: the abandoned stream was 1,
    // and ending it does not free its number.
    EXPECT_EQ(new_stream_parser(Protocol::Anthropic).stream_id, "2");
}

}  // namespace
