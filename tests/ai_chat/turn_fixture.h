// Chat turns through the program's command table against the AI service
// fake: an application state on a fresh database, a model row per dialect
// pointing at the fake, and the events the turn emits, recorded in order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_fake.h"
#include "chat_fixture.h"
#include "database/ai_chat.h"
#include "database/ai_models.h"
#include "state_fixture.h"

namespace turn_test {

using ojson = nlohmann::ordered_json;

// The ways a model row reaches the fake.
struct Dialect {
    const char* provider;
    const char* base_suffix;  // appended to the fake's base URL
    const char* path;         // where the fake answers
};
inline constexpr Dialect kOpenAi{"openai_compatible_custom", "/v1", "/v1/chat/completions"};
inline constexpr Dialect kAnthropic{"anthropic_official", "", "/v1/messages"};
inline constexpr Dialect kOllama{"ollama", "/v1/", "/api/chat"};

// An Ollama stream: one JSON object per line, each line a step.
inline velmora::test::FakeReply ndjson_reply(
    std::vector<std::string> lines, velmora::test::FakeEnd end = velmora::test::FakeEnd::Close) {
    velmora::test::FakeReply r;
    r.headers.emplace_back("Content-Type", "application/x-ndjson");
    for (auto& l : lines) r.steps.push_back({std::move(l), {}});
    r.end = end;
    return r;
}

// The answer a dialect streams for the given pieces and stop reason.
inline velmora::test::FakeReply stream_reply(
    const Dialect& d, std::vector<std::string> pieces, std::string stop = "",
    velmora::test::FakeEnd end = velmora::test::FakeEnd::Close) {
    velmora::test::ScriptedStream s;
    s.text_pieces = std::move(pieces);
    const bool anthropic = std::string(d.provider) == kAnthropic.provider;
    s.stop_reason = stop.empty() ? (anthropic ? "end_turn" : "stop") : stop;
    if (end == velmora::test::FakeEnd::Silence) s.end_marker = false;
    if (std::string(d.provider) == kOllama.provider)
        return ndjson_reply(velmora::test::ollama_stream_lines(s), end);
    if (anthropic) return velmora::test::sse_reply(velmora::test::anthropic_stream_events(s), end);
    return velmora::test::sse_reply(velmora::test::openai_stream_events(s), end);
}

// The stop reason of a reply cut by the output limit, per dialect.
inline std::string length_stop(const Dialect& d) {
    return std::string(d.provider) == kAnthropic.provider ? "max_tokens" : "length";
}

class TurnTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        fake_.start();
        invoker_.set_events(&events_);
    }

    std::int64_t add_model(const Dialect& d, std::optional<std::int64_t> context = std::nullopt) {
        velmora::database::ai::AiModelInput in;
        in.name = d.provider;
        in.provider = d.provider;
        in.api_url = fake_.base_url() + d.base_suffix;
        in.model_id = "fake-model";
        if (context) {
            in.max_context = *context;
            in.limits_source = std::string("user");
        }
        auto m = velmora::database::ai::create_ai_model(*state_->db, in);
        EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
        return m ? m->id : 0;
    }

    std::int64_t conversation(const Dialect& d) {
        auto c = velmora::database::ai::insert_conversation(*state_->db, "新对话", add_model(d),
                                                            std::nullopt);
        EXPECT_TRUE(c.has_value());
        return c ? c->id : 0;
    }

    nlohmann::json send_args(std::int64_t conv, const std::string& message, bool rag = false) {
        return {
            {"conversationId", conv}, {"message", message}, {"useRag", rag}, {"useSkills", false}};
    }

    test_support::CallOutcome send(std::int64_t conv, const std::string& message,
                                   bool rag = false) {
        return invoker_.call("send_ai_message", send_args(conv, message, rag));
    }

    std::vector<velmora::database::ai::AiMessage> messages(std::int64_t conv) {
        auto m = velmora::database::ai::list_ai_messages(*state_->db, conv);
        EXPECT_TRUE(m.has_value());
        return m.value_or(std::vector<velmora::database::ai::AiMessage>{});
    }

    // The names of the recorded events, in order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events_.all()) out.push_back(e.name);
        return out;
    }
    // The contents of the ai:token events, joined.
    std::string streamed() const {
        std::string out;
        for (const auto& e : events_.all())
            if (e.name == "ai:token") out += e.payload["content"].get<std::string>();
        return out;
    }

    // The messages of the n-th request the fake received at `path`.
    ojson request_messages(const std::string& path, std::size_t n = 0) {
        std::size_t seen = 0;
        for (const auto& r : fake_.requests()) {
            if (r.path != path) continue;
            if (seen++ == n) return r.json()["messages"];
        }
        ADD_FAILURE() << "no request " << n << " at " << path;
        return ojson::array();
    }

    velmora::test::AiFake fake_;
    test_support::ChatEvents events_;
};

}  // namespace turn_test
