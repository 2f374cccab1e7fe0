// The chat's event payloads as a window receives them.
#include <gtest/gtest.h>

#include <thread>

#include "chat_fixture.h"
#include "services/ai/chat_events.h"

namespace {

using namespace velmora;
using Json = nlohmann::ordered_json;
using test_support::ChatEvents;

// Events reach the sink in the order of the calls, so the checks go by index. Payloads are
// compared as dumped text, which pins the order of the keys as well as their values.
TEST(ChatEvents, PayloadsCarryTheConversationFirstAndDoneIsABareNumber) {
    ChatEvents events;
    services::ai::emit_ai_token(&events, 7, "你好");
    services::ai::emit_ai_reasoning(&events, 7, "想");
    services::ai::emit_ai_error(&events, 7, "坏了");
    services::ai::emit_ai_round(&events, 7, 2);
    services::ai::emit_ai_done(&events, 7);
    auto all = events.all();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].name, "ai:token");
    EXPECT_EQ(all[0].payload.dump(), R"({"conversationId":7,"content":"你好"})");
    EXPECT_EQ(all[1].name, "ai:reasoning");
    EXPECT_EQ(all[1].payload.dump(), R"({"conversationId":7,"content":"想"})");
    EXPECT_EQ(all[2].name, "ai:error");
    EXPECT_EQ(all[2].payload.dump(), R"({"conversationId":7,"error":"坏了"})");
    EXPECT_EQ(all[3].payload.dump(), R"({"conversationId":7,"round":2})");
    EXPECT_EQ(all[4].name, "ai:done");
    EXPECT_EQ(all[4].payload.dump(), "7");

    // No sink: dropped without harm.
    services::ai::emit_ai_done(nullptr, 7);
}

TEST(ChatEvents, ToolCallStartHasNoDurationAndTheEndHasOne) {
    ChatEvents events;
    // The empty optional at the end is the duration: while it is unset the payload has no
    // durationMs key at all, not a null one.
    database::ai::SkillCall call{"call_1", "search_notes", R"({"q":"x"})", "", "running",
                                 0,        std::nullopt};
    services::skills::emit_tool_call(&events, 3, call);
    call.status = "ok";
    call.result = "[]";
    call.duration_ms = 41;
    // The same record is sent again with its id unchanged, so the start and the end can be matched
    // by that id.
    services::skills::emit_tool_call(&events, 3, call);
    auto calls = events.named("ai:tool_call");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].payload.dump(),
              R"({"id":"call_1","name":"search_notes","argsJson":"{\"q\":\"x\"}","result":"",)"
              R"("status":"running","round":0,"conversationId":3})");
    EXPECT_EQ(calls[1].payload.dump(),
              R"({"id":"call_1","name":"search_notes","argsJson":"{\"q\":\"x\"}","result":"[]",)"
              R"("status":"ok","round":0,"durationMs":41,"conversationId":3})");

    // A result that cannot be written as JSON still announces the call.
    call.result = "\xff\xfe";
    services::skills::emit_tool_call(&events, 3, call);
    // The two bytes are not valid UTF-8, which the JSON writer rejects. The payload then falls
    // back to the conversation id, without the name or status of the call.
    EXPECT_EQ(events.named("ai:tool_call").back().payload.dump(), R"({"conversationId":3})");
}

TEST(ChatEvents, StreamSinkSendsFragmentsAndFailuresOfItsConversation) {
    ChatEvents events;
    // The id is bound when the sink is made, so its callbacks take only the text.
    auto sink = services::ai::chat_stream_sink(&events, 11);
    sink.on_token("a");
    sink.on_token("\xe4\xbd");  // a fragment cut inside a character still goes out
    sink.on_error("断了");
    auto all = events.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].payload.dump(), R"({"conversationId":11,"content":"a"})");
    // The two bytes begin a three-byte character and arrive as one U+FFFD; unlike the tool result
    // above, the rest of the payload is kept.
    EXPECT_EQ(all[1].payload["content"], "\xef\xbf\xbd");
    EXPECT_EQ(all[2].payload.dump(), R"({"conversationId":11,"error":"断了"})");
}

TEST(ChatEvents, TwoConversationsInterleaveWithTheirOwnIds) {
    ChatEvents events;
    auto speak = [&](std::int64_t id) {
        for (int i = 0; i < 200; ++i) services::ai::emit_ai_token(&events, id, std::to_string(i));
    };
    // Both threads write to one sink, and the joins come before the read so that all events are
    // in.
    std::thread a(speak, 1), b(speak, 2);
    a.join();
    b.join();
    // Indexed by conversation id, with slot 0 unused. Each slot holds the number expected next, so
    // a lost, repeated or swapped fragment breaks the comparison, and the final 200 shows that
    // none is missing at the end.
    std::vector<int> next(3, 0);
    for (const auto& e : events.named("ai:token")) {
        auto id = e.payload["conversationId"].get<int>();
        // Each conversation's fragments keep their own order.
        EXPECT_EQ(e.payload["content"], std::to_string(next[id]++));
    }
    EXPECT_EQ(next[1], 200);
    EXPECT_EQ(next[2], 200);
}

}  // namespace
