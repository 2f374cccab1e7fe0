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
#include <vector>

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

// What one read leaves for the next data of the same stream: that data
// and, at the start of each top-level member before choices (OpenAI) or
// delta (Anthropic), what had been read so far. The reader's state at a
// byte depends only on the bytes before it, so data that begins with the
// same bytes up to such a point goes on from there (the id, object,
// created and model of every chunk of one answer are the same).
struct ResumeCache {
    struct Point {
        std::size_t at = 0;      // just past the comma
        unsigned seen = 0;       // the members read so far, one bit each
        TextField field;         // model, or the Anthropic type
        std::size_t raw_at = 0;  // the field's raw text, as an offset
        std::uint64_t index = 0;
    };
    std::string data;
    std::vector<Point> points;  // ascending

    // The result of the last read, when it went through, its raw texts
    // seen in `data`, and the delta text it read last: its opening quote
    // at text_at, its end at text_end. Data that shares every byte before
    // that text and every byte after it reads as that result with its own
    // text, since no member after a text depends on what the text says.
    bool has_result = false;
    std::size_t text_at = 0, text_end = 0;
    OpenAiDelta openai;
    TextField OpenAiDelta::*openai_text = nullptr;
    AnthropicDelta anthropic;
    TextField AnthropicDelta::*anthropic_text = nullptr;
};

// Each reads exactly one JSON object (JSON white space around it allowed).
// With a cache, the read starts from the last point the data shares with
// the data before it, and leaves the cache for the next read.
bool read_openai_delta(std::string_view data, OpenAiDelta& out, ResumeCache* cache = nullptr);
bool read_anthropic_delta(std::string_view data, AnthropicDelta& out, ResumeCache* cache = nullptr);
bool read_ollama_line(std::string_view data, OllamaLine& out);

}  // namespace provdeck::stream::detail
