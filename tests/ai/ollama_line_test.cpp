// The quick reader of Ollama stream lines against the full JSON reading:
// whenever it takes a line, the content and done flag it reports are those
// the full reading gives; the `fast` column says whether it takes the line
// at all, so a reader that gives every line up fails too.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provdeck/delta_reader.h"

namespace {

using provdeck::stream::detail::OllamaLine;
using provdeck::stream::detail::read_ollama_line;

struct Full {
    std::optional<std::string> content;
    bool done = false;
};

// What the stream reading takes from a line with the full reader.
Full full_reading(const std::string& line) {
    Full out;
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return out;
    if (auto m = v.find("message"); m != v.end() && m->is_object())
        if (auto c = m->find("content"); c != m->end() && c->is_string()) out.content = *c;
    if (auto d = v.find("done"); d != v.end() && d->is_boolean()) out.done = *d;
    return out;
}

TEST(OllamaLineReader, AgreesWithTheFullReading) {
    struct Case {
        std::string line;
        bool fast;
    };
    const std::vector<Case> cases = {
        {R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"春"},"done":false})",
         true},
        {R"({"message":{"content":"a\"b\\n\u4e2d\ud83d\ude00"},"done":false})", true},
        {R"({"message":{"content":null},"done":false})", true},
        {R"({"message":{"role":"assistant"},"done":true,"done_reason":"stop","eval_count":3})",
         true},
        {R"( {"done":false,"message":{"content":"x","images":null}} )", true},
        {R"({"error":"model not found"})", true},
        // Left to the full reader: duplicates, other types, broken text.
        {R"({"message":{"content":"a"},"message":{"content":"b"},"done":false})", false},
        {R"({"message":{"content":"a","content":"b"},"done":false})", false},
        {R"({"message":"hi","done":false})", false},
        {R"({"message":{"content":"a"},"done":"yes"})", false},
        {R"({"message":{"content":"a"},"done":false} trailing)", false},
        {R"({"message":{"content":"a"})", false},
        {"[1,2]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        OllamaLine quick;
        bool taken = read_ollama_line(c.line, quick);
        EXPECT_EQ(taken, c.fast);
        if (!taken) continue;
        Full full = full_reading(c.line);
        EXPECT_EQ(
            quick.content.present ? std::optional<std::string>(quick.content.text()) : std::nullopt,
            full.content);
        EXPECT_EQ(quick.done, full.done);
    }
}

}  // namespace
