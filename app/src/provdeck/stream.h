// The parser of streamed chat answers: server-sent-event framing (LF, CRLF
// or CR line ends split anywhere across chunks, a byte-order mark, comments,
// multi-line data) and the two chunk dialects, OpenAI-compatible
// chat-completion chunks and Anthropic Messages events. It does no input or
// output: the caller feeds byte chunks as they arrive and forwards the
// events each chunk yields, then ends the parser exactly once, with
// drain_stream_events at the end of the body or finish_stream when it gives
// up. A body that is no event stream at all (a JSON error document, an HTML
// page) is kept, up to about 1 MiB, so the caller can show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "provdeck/delta_reader.h"

namespace provdeck::stream {

enum class Protocol { OpenAiCompatible, Anthropic };

struct StopReason {
    enum class Kind { EndTurn, ToolUse, MaxTokens, StopSequence, Refusal, PauseTurn, Other };
    Kind kind = Kind::EndTurn;
    std::string other;  // the received text, for Other

    // The wire word ("end_turn", ...), or the received text for Other.
    std::string text() const;
    bool operator==(const StopReason&) const = default;
};

// The six wire words map to their kinds; any other text gives Other.
StopReason map_anthropic_stop_reason(std::string_view text);

struct TextDelta {
    std::string text;
    std::uint64_t key = 0;
    bool operator==(const TextDelta&) const = default;
};
struct ReasoningDelta {
    std::string text;
    bool operator==(const ReasoningDelta&) const = default;
};
struct ToolCallStart {
    std::string id;
    std::string name;
    std::uint64_t key = 0;
    bool operator==(const ToolCallStart&) const = default;
};
struct ToolCallArgsDelta {
    std::string arguments;
    std::uint64_t key = 0;
    bool operator==(const ToolCallArgsDelta&) const = default;
};
struct Usage {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
    bool operator==(const Usage&) const = default;
};
struct Finish {
    StopReason reason;
    bool operator==(const Finish&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

using StreamEvent =
    std::variant<TextDelta, ReasoningDelta, ToolCallStart, ToolCallArgsDelta, Usage, Finish, Error>;

struct Complete {
    bool operator==(const Complete&) const = default;
};
struct Truncated {
    bool operator==(const Truncated&) const = default;
};
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
struct NotEventStream {
    std::string body;
    bool operator==(const NotEventStream&) const = default;
};

using StreamOutcome = std::variant<Complete, Truncated, Cancelled, Failed, NotEventStream>;

// The outcome's variant name ("Complete", "Truncated", ...).
std::string_view outcome_name(const StreamOutcome& outcome);

struct UsageCounters {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
    std::uint32_t cache_creation_input = 0;
    std::uint32_t cache_read_input = 0;
    bool operator==(const UsageCounters&) const = default;
};

// What a finished stream assembled.
struct StreamMessage {
    StreamOutcome outcome;
    std::string reasoning;
    std::optional<std::string> model;
    // Anthropic-form blocks in key order: {"type":"text","text"} and, for a
    // complete stream only, {"type":"tool_use","id","name","input"}.
    nlohmann::ordered_json content = nlohmann::ordered_json::array();
    std::optional<StopReason> stop_reason;
    UsageCounters usage;
    std::size_t invalid_frames = 0;  // event data blocks that were not JSON
};

// The joined text of the message's text blocks.
std::string message_text(const StreamMessage& message);

struct TextBlock {
    std::string text;
};
struct ToolUseBlock {
    std::string id;
    std::string name;
    std::string arguments;
    bool started = false;
};
using ContentBlock = std::variant<TextBlock, ToolUseBlock>;

// One response's parser state. Move-only in spirit: the end functions take it
// by rvalue so a parser is consumed once.
struct StreamParser {
    std::string stream_id;
    Protocol protocol = Protocol::OpenAiCompatible;
    std::string buffer;     // a line the last chunk left open
    bool after_cr = false;  // the last chunk ended with CR: an LF next is its pair
    std::vector<std::string> data_lines;
    std::string event_name;
    bool has_event_name = false;
    std::string raw_text;
    bool first_line = true;
    bool saw_field = false;
    bool saw_end = false;
    std::string reasoning;
    std::optional<std::string> model;
    std::optional<std::string> error;
    std::optional<StopReason> stop_reason;
    std::map<std::uint64_t, ContentBlock> blocks;
    UsageCounters usage;
    std::size_t invalid_frames = 0;
    std::size_t data_bytes = 0;  // of the pending data lines
    // Delta events are read without a JSON document when their shape is
    // the usual one; off, every event takes the full JSON reading (the two
    // must agree: tests and the benchmark compare them).
    bool fast_deltas = true;
    detail::ResumeCache resume;  // the delta reader's, from the last event it read
};

// The most bytes one line, or the data of one event, may hold; past it the
// stream fails with kOversizeMessage (the caller shows it after the
// service-error prefix).
inline constexpr std::size_t kMaxEventBytes = 16u << 20;
inline constexpr const char* kOversizeMessage = "事件流中的单个事件超过 16 MiB，已停止读取";

// A fresh parser with the next stream id of the process ("1", "2", ...).
StreamParser new_stream_parser(Protocol protocol);
// Handles every complete line the chunk completes; the events it produced.
std::vector<StreamEvent> feed_stream_chunk(StreamParser& parser, std::string_view bytes);
// The end of the body: the last line and event, the outcome, the message.
std::pair<std::vector<StreamEvent>, StreamMessage> drain_stream_events(StreamParser&& parser);
// Gives the stream up: what arrived, with outcome Cancelled; bytes still
// buffered are ignored.
StreamMessage finish_stream(StreamParser&& parser);

// The id the parser gives a tool call that arrived without one: "call_",
// the parser's stream id, "_" and the call's key. Callers that must tell a
// model's own id from a made-up one compare against it.
std::string generated_tool_id(std::string_view stream_id, std::uint64_t key);

// Tests only: the next parser gets stream id 1 again.
void reset_stream_ids_for_tests();
// Tests and the benchmark only: whether new parsers take the delta reader
// (on unless turned off here).
void set_fast_deltas_for_tests(bool on);

}  // namespace provdeck::stream
