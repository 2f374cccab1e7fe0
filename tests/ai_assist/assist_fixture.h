// Command tests of the assistant commands: the program's command table on a
// fresh database, the AI fake on 127.0.0.1 as the default model's service,
// a fixed present in a fixed time zone, and golden request bodies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "ai_fake.h"
#include "services/ai_assist/clock.h"
#include "state_fixture.h"
#include "test_support.h"

namespace assist_test {

// The ways a default model reaches the fake.
struct Dialect {
    const char* name;  // in golden file names
    const char* provider;
    const char* base_suffix;  // appended to the fake's base URL
    const char* path;         // where the fake answers
};
// An OpenAI-compatible service that takes JSON mode, and one that speaks the
// Anthropic protocol (which never does).
inline constexpr Dialect kDeepseek{"openai", "deepseek", "/v1", "/v1/chat/completions"};
inline constexpr Dialect kAnthropic{"anthropic", "anthropic_official", "", "/v1/messages"};
inline constexpr Dialect kOllama{"ollama", "ollama", "", "/api/chat"};

// The instant of a UTC wall-clock reading.
inline velmora::services::ai_assist::TimePoint utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The local zone of these tests: eight hours ahead of UTC, no daylight saving,
// so a local date differs from the UTC one in the first eight hours.
inline void use_test_zone() {
    setenv("TZ", "CST-8", 1);
    tzset();
}

// The bytes of a golden file; with VELMORA_UPDATE_GOLDEN=1 in the
// environment the file is written from `actual` first.
inline std::string golden(const std::string& name, const std::string& actual) {
    std::filesystem::path path = std::filesystem::path(VELMORA_AI_ASSIST_GOLDEN_DIR) / name;
    if (const char* update = std::getenv("VELMORA_UPDATE_GOLDEN"); update && *update == '1')
        test_support::write_file(path, actual);
    return test_support::read_file(path);
}

class AssistCommandTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        use_test_zone();
        fake_.start();
    }

    // Makes a service of this dialect the only default model.
    void use_model(const Dialect& d) {
        exec("UPDATE ai_models SET is_default = 0");
        exec(
            "INSERT INTO ai_models (name, provider, api_url, model_id, is_default) "
            "VALUES ('m', ?1, ?2, 'fake-model', 1)",
            std::string(d.provider), fake_.base_url() + d.base_suffix);
    }
    // No model service at all.
    void remove_models() { exec("DELETE FROM ai_models"); }

    // Queues a reply whose text is `text`, in the dialect's answer form.
    void reply_text(const Dialect& d, const std::string& text) {
        using namespace velmora::test;
        std::string provider = d.provider;
        fake_.script("POST", d.path,
                     provider == "anthropic_official" ? anthropic_chat_reply(text)
                     : provider == "ollama"           ? ollama_chat_reply(text)
                                                      : openai_chat_reply(text));
    }

    // The JSON body of the one request the fake received.
    nlohmann::ordered_json only_request() {
        auto requests = fake_.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? nlohmann::ordered_json{} : requests.front().json();
    }
    // The user message of the one request (the second message of an
    // OpenAI body, the first of an Anthropic one).
    std::string user_message() {
        auto body = only_request();
        for (const auto& message : body["messages"])
            if (message["role"] == "user") {
                if (message["content"].is_string()) return message["content"];
                return message["content"][0]["text"];
            }
        return {};
    }
    std::string system_prompt() {
        auto body = only_request();
        if (body.contains("system")) {
            if (body["system"].is_string()) return body["system"];
            return body["system"][0]["text"];
        }
        return body["messages"][0]["content"];
    }

    velmora::test::AiFake fake_;
    // Tuesday 2025-05-20, 00:30 in the test zone (still the 19th in UTC).
    velmora::services::ai_assist::ScopedAssistClock clock_{utc(2025, 5, 19, 16, 30, 5)};
};

}  // namespace assist_test
