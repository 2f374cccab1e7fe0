// The writing-side assistant commands against the AI fake: the assistant
// fixture plus the events the commands emit and the streamed answers of
// each dialect.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assist_fixture.h"
#include "recording_events.h"

namespace write_test {

using assist_test::Dialect;
using ojson = nlohmann::ordered_json;
using velmora::test::FakeEnd;
using velmora::test::FakeReply;

// An OpenAI-compatible service without JSON mode, the plainest road.
inline constexpr Dialect kOpenAi{"openai", "openai_compatible_custom", "/v1",
                                 "/v1/chat/completions"};
inline constexpr Dialect kOllama{"ollama", "ollama", "/v1/", "/api/chat"};
using assist_test::kAnthropic;

// An Ollama answer: each string one step, sent as it stands.
inline FakeReply ndjson_reply(std::vector<std::string> steps, FakeEnd end = FakeEnd::Close) {
    FakeReply r;
    r.headers.emplace_back("Content-Type", "application/x-ndjson");
    for (auto& s : steps) r.steps.push_back({std::move(s), {}});
    r.end = end;
    return r;
}

// A stream of the dialect that says the pieces (and, unless silent, ends).
inline FakeReply stream_reply(const Dialect& d, std::vector<std::string> pieces,
                              FakeEnd end = FakeEnd::Close) {
    velmora::test::ScriptedStream s;
    s.text_pieces = std::move(pieces);
    const bool anthropic = std::string(d.provider) == kAnthropic.provider;
    s.stop_reason = anthropic ? "end_turn" : "stop";
    if (end == FakeEnd::Silence) s.end_marker = false;
    if (std::string(d.provider) == kOllama.provider)
        return ndjson_reply(velmora::test::ollama_stream_lines(s), end);
    if (anthropic) return velmora::test::sse_reply(velmora::test::anthropic_stream_events(s), end);
    return velmora::test::sse_reply(velmora::test::openai_stream_events(s), end);
}

class WriteCommandTest : public assist_test::AssistCommandTest {
  protected:
    void SetUp() override {
        AssistCommandTest::SetUp();
        invoker_.set_events(&events_);
    }
    // The only default model, of this dialect, with an optional output limit.
    void use_limited_model(const Dialect& d, std::optional<std::int64_t> max_tokens) {
        use_model(d);
        exec("UPDATE ai_models SET max_tokens = ?1, api_key = 'sk-test' WHERE is_default = 1",
             max_tokens);
    }
    // The events in order as (name, payload).
    std::vector<std::pair<std::string, ojson>> events() const {
        std::vector<std::pair<std::string, ojson>> out;
        for (auto& e : events_.all()) out.emplace_back(e.name, e.payload);
        return out;
    }
    // The payloads of the token events joined.
    std::string tokens() const {
        std::string out;
        for (auto& p : events_.named("ai-write:token")) out += p.get<std::string>();
        return out;
    }

    test_support::RecordingEvents events_;
};

}  // namespace write_test
