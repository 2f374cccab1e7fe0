// Stopping plain chat turns with cancel_ai_generation: before the model's
// first byte, in the middle of a stream in each dialect, and two turns of
// one conversation with a single cancel.
#include <gtest/gtest.h>

#include "database/notes.h"
#include "turn_fixture.h"

namespace {

using namespace turn_test;
using velmora::test::FakeEnd;

class CancelTurn : public TurnTest {
  protected:
    // Starts send_ai_message without waiting for its answer.
    void start_send(test_support::ReplyRecorder& recorder, std::int64_t conv, bool rag = false) {
        ASSERT_TRUE(invoker_.dispatcher().dispatch_command(
            invoker_.invocation("send_ai_message", send_args(conv, "问题", rag), recorder)));
    }
    // Cancels the conversation's turns and waits until every task has ended.
    void cancel(std::int64_t conv) {
        EXPECT_TRUE(ok("cancel_ai_generation", {{"conversationId", conv}}).is_null());
    }
    ojson stored_meta(std::int64_t conv) {
        return ojson::parse(messages(conv).back().turn_meta_json.value_or("{}"));
    }
};

TEST_F(CancelTurn, AStopBeforeTheFirstByteStoresAnEmptyStoppedAnswer) {
    const auto conv = conversation(kOpenAi);
    auto silent = stream_reply(kOpenAi, {"不会到达"});
    silent.head_delay = std::chrono::minutes(5);
    fake_.script("POST", kOpenAi.path, silent);

    test_support::ReplyRecorder recorder;
    start_send(recorder, conv);
    ASSERT_TRUE(fake_.wait_for_requests(1));
    cancel(conv);

    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_TRUE(recorder.replies()[0].ok);
    EXPECT_EQ(recorder.replies()[0].json_text, "null");
    EXPECT_EQ(names(), std::vector<std::string>{"ai:done"});
    const auto stored = messages(conv);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, "");
    EXPECT_EQ(stored_meta(conv)["endReason"], "stopped");
    EXPECT_EQ(value<std::string>("SELECT title FROM ai_conversations WHERE id = ?1", conv), "问题");
}

class CancelMidStream : public CancelTurn, public ::testing::WithParamInterface<Dialect> {};

TEST_P(CancelMidStream, TheTextSoFarIsStoredAsStoppedWithoutReferences) {
    const Dialect d = GetParam();
    velmora::database::notes::create_note(*state_->db, {"问题", "问题", std::nullopt});
    const auto conv = conversation(d);
    // The first piece, then silence: only the cancel can end the read.
    fake_.script("POST", d.path, stream_reply(d, {"第一段"}, "", FakeEnd::Silence));

    test_support::ReplyRecorder recorder;
    start_send(recorder, conv, true);
    ASSERT_TRUE(events_.wait_for("ai:token"));
    cancel(conv);

    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_TRUE(recorder.replies()[0].ok);
    EXPECT_EQ(names(), (std::vector<std::string>{"ai:token", "ai:done"}));
    const auto stored = messages(conv).back();
    EXPECT_EQ(stored.content, "第一段");
    EXPECT_FALSE(stored.references_json.has_value());
    EXPECT_EQ(stored_meta(conv)["endReason"], "stopped");
}

INSTANTIATE_TEST_SUITE_P(Dialects, CancelMidStream, ::testing::Values(kOpenAi, kAnthropic, kOllama),
                         [](const auto& info) { return std::string(info.param.provider); });

TEST_F(CancelTurn, OneCancelStopsBothTurnsOfAConversation) {
    const auto conv = conversation(kOpenAi);
    const auto other = conversation(kOpenAi);
    for (int i = 0; i < 2; ++i)
        fake_.script("POST", kOpenAi.path, stream_reply(kOpenAi, {"片段"}, "", FakeEnd::Silence));

    test_support::ReplyRecorder first, second;
    start_send(first, conv);
    start_send(second, conv);
    ASSERT_TRUE(fake_.wait_for_requests(2));
    auto flags = state_->generations.flags(conv);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(flags->size(), 2u);
    // A cancel of another conversation touches neither (a synchronous
    // command, answered inside the dispatch).
    test_support::ReplyRecorder other_cancel;
    invoker_.dispatcher().dispatch_command(invoker_.invocation(
        "cancel_ai_generation", nlohmann::json{{"conversationId", other}}, other_cancel));
    ASSERT_EQ(other_cancel.count(), 1u);
    EXPECT_EQ(other_cancel.replies()[0].json_text, "null");
    EXPECT_FALSE((*flags)[0]->cancelled() || (*flags)[1]->cancelled());
    EXPECT_EQ(first.count() + second.count(), 0u);

    cancel(conv);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 1u);
    EXPECT_TRUE(state_->generations.flags(conv)->empty());
    std::size_t stopped = 0;
    for (const auto& m : messages(conv)) {
        if (m.role == "assistant" &&
            ojson::parse(m.turn_meta_json.value_or("{}"))["endReason"] == "stopped")
            ++stopped;
    }
    EXPECT_EQ(stopped, 2u);

    // The cancel is not remembered: the next message is answered in full.
    fake_.script("POST", kOpenAi.path, stream_reply(kOpenAi, {"完整"}));
    expect_ok(send(conv, "再问"), "send_ai_message");
    EXPECT_EQ(messages(conv).back().content, "完整");
    EXPECT_EQ(stored_meta(conv)["endReason"], "done");
}

TEST_F(CancelTurn, AFailedTurnLeavesNoFlagBehind) {
    // A failure before the model call (no such conversation) and failed
    // model calls on both roads: each turn's flag leaves with it.
    EXPECT_FALSE(error("send_ai_message", send_args(424242, "问")).empty());
    EXPECT_TRUE(state_->generations.flags(424242)->empty());

    const auto conv = conversation(kOpenAi);
    fake_.set_default("POST", kOpenAi.path, velmora::test::openai_error_reply(500, "down"));
    for (bool tools : {false, true}) {
        auto args = send_args(conv, "问");
        args["useSkills"] = tools;
        EXPECT_NE(error("send_ai_message", args).find("服务端暂时故障"), std::string::npos);
        EXPECT_TRUE(state_->generations.flags(conv)->empty()) << "tools=" << tools;
    }
}

}  // namespace
