// The writing-side assistant commands through the program's command table
// against the AI service fake: an application state on a fresh database, a
// default model row per dialect pointing at the fake, and the events the
// commands emit, recorded in order.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ai_fake.h"
#include "recording_events.h"
#include "state_fixture.h"

namespace write_test {

using ojson = nlohmann::ordered_json;
using velmora::test::FakeEnd;
using velmora::test::FakeReply;

// The ways a model row reaches the fake.
struct Dialect {
    const char* name;      // in golden file names
    const char* provider;  // ai_models.provider
    const char* base_suffix;
    const char* path;  // where the fake answers
};
inline constexpr Dialect kOpenAi{"openai", "openai_compatible_custom", "/v1",
                                 "/v1/chat/completions"};
inline constexpr Dialect kAnthropic{"anthropic", "anthropic_official", "", "/v1/messages"};
inline constexpr Dialect kOllama{"ollama", "ollama", "/v1/", "/api/chat"};

// An Ollama stream: each string one step, sent as it stands.
inline FakeReply ndjson_reply(std::vector<std::string> steps, FakeEnd end = FakeEnd::Close) {
    FakeReply r;
    r.headers.emplace_back("Content-Type", "application/x-ndjson");
    for (auto& s : steps) r.steps.push_back({std::move(s), {}});
    r.end = end;
    return r;
}

// A stream of the dialect that says the pieces and ends normally.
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

// The golden file's text; empty when it does not exist.
inline std::string golden(const std::string& name) {
    std::ifstream in(std::string(VELMORA_TEST_SOURCE_DIR) + "/ai_assist/golden/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class WriteCommandTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        fake_.start();
        invoker_.set_events(&events_);
    }
    // Makes a model of the dialect the only default one; its row id.
    std::int64_t use_model(const Dialect& d, std::optional<std::int64_t> max_tokens = {}) {
        exec("UPDATE ai_models SET is_default = 0");
        return exec(
            "INSERT INTO ai_models (name, provider, api_url, api_key, model_id, is_default, "
            "max_tokens) VALUES ('m', ?1, ?2, 'sk-test', 'test-model', 1, ?3)",
            d.provider, fake_.base_url() + d.base_suffix, max_tokens);
    }
    // The event names in order, each with its payload.
    std::vector<std::pair<std::string, ojson>> events() const {
        std::vector<std::pair<std::string, ojson>> out;
        for (auto& e : events_.all()) out.emplace_back(e.name, e.payload);
        return out;
    }

    velmora::test::AiFake fake_;
    test_support::RecordingEvents events_;
};

}  // namespace write_test
