// A pull reader for the one shape nearly every event of a streamed answer
// has: a text, reasoning or tool-argument delta. It reads the event's data
// without building a JSON document and hands back only the members the
// parser uses. It answers false for anything it does not fully understand
// (another shape, a member it would have to interpret, a duplicate key, a
// number where it wants none, nesting deeper than a few levels, any syntax
// error); the parser then reads that event with the full JSON reader, so a
// true answer always means the full reading would have given the same
// members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace provdeck::stream::detail {

// A string member: absent, or its text (a view into the data when it held
// no escapes, else the decoded copy).
struct TextField {
    bool present = false;
    bool escaped = false;
    std::string_view raw;
    std::string decoded;

    std::string_view text() const { return escaped ? std::string_view(decoded) : raw; }
};

// An OpenAI-compatible chunk without usage, error or tool calls: the model,
// and of choices[0] its finish reason and the delta's texts. has_choice is
// false when choices is absent, empty or not an array.
struct OpenAiDelta {
    TextField model;
    bool has_choice = false;
    TextField finish_reason;
    TextField reasoning_content, reasoning, content;
};

// An Anthropic content_block_delta event: the block index and the delta's
// type and texts. `type` is the data's own "type" member when it is a text.
struct AnthropicDelta {
    TextField type;
    std::uint64_t index = 0;
    TextField delta_type, text, thinking, partial_json;
};

// One line of an Ollama chat stream: message.content when it is a text,
// and the done flag (false when absent). `message` must be an object and
// `done` a boolean, else the line is left to the full reader.
struct OllamaLine {
    TextField content;
    bool done = false;
};

// Each reads exactly one JSON object (JSON white space around it allowed).
bool read_openai_delta(std::string_view data, OpenAiDelta& out);
bool read_anthropic_delta(std::string_view data, AnthropicDelta& out);
bool read_ollama_line(std::string_view data, OllamaLine& out);

}  // namespace provdeck::stream::detail
