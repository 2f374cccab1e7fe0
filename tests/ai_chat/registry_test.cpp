// The generation registry and the cancellable sends: per-conversation flags
// by identity, one cancel reaching every turn of a conversation, and a send
// that a raised flag never starts or abandons at once.
#include <gtest/gtest.h>

#include <thread>

#include "ai_fake.h"
#include "database/ai_models.h"
#include "services/ai/cancellable.h"
#include "services/ai/chat_client.h"
#include "state/generation_registry.h"

namespace {

using namespace velmora;
using state::GenerationRegistry;
using state::GenerationTicket;

TEST(GenerationRegistry, OneCancelRaisesEveryTurnOfItsConversationOnly) {
    GenerationRegistry registry;
    EXPECT_TRUE(registry.cancel(5));  // nothing running: no effect, no error
    auto first = *registry.register_generation(5);
    auto second = *registry.register_generation(5);
    auto other = *registry.register_generation(6);
    auto assist = *registry.register_generation(-1);
    EXPECT_FALSE(first->cancelled());  // the earlier cancel is not remembered

    ASSERT_TRUE(registry.cancel(5));
    EXPECT_TRUE(first->cancelled());
    EXPECT_TRUE(second->cancelled());
    EXPECT_FALSE(other->cancelled());
    EXPECT_FALSE(assist->cancelled());

    // The flags stay until each turn removes its own, by identity.
    ASSERT_TRUE(registry.unregister_generation(5, first));
    auto left = *registry.flags(5);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], second);
    ASSERT_TRUE(registry.unregister_generation(5, first));  // twice: harmless
    ASSERT_TRUE(registry.unregister_generation(5, second));
    EXPECT_TRUE(registry.flags(5)->empty());

    // A new turn after the cancel starts with a fresh flag.
    GenerationTicket next(registry, 5);
    ASSERT_TRUE(next.flag());
    EXPECT_FALSE((*next.flag())->cancelled());
}

TEST(GenerationRegistry, TicketUnregistersItsOwnFlagOnly) {
    GenerationRegistry registry;
    auto kept = *registry.register_generation(9);
    {
        GenerationTicket ticket(registry, 9);
        EXPECT_EQ(registry.flags(9)->size(), 2u);
    }
    auto left = *registry.flags(9);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], kept);
}

TEST(GenerationRegistry, WaitOnAFlagEndsWhenItIsRaised) {
    GenerationRegistry registry;
    auto flag = *registry.register_generation(1);
    std::thread waiter([&] { flag->wait(); });
    ASSERT_TRUE(registry.cancel(1));
    waiter.join();  // would hang if the raise did not wake the waiter
    EXPECT_TRUE(flag->cancelled());
}

class CancellableSendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_.start();
        model_.provider = "openai";
        model_.api_url = fake_.base_url();
        model_.model_id = "m";
        body_ = {{"model", "m"}, {"messages", services::ai::Json::array()}, {"stream", false}};
        request_ = services::ai::build_chat_http_request(services::ai::shared_ai_http_client(),
                                                         model_, body_);
    }
    test::AiFake fake_;
    database::ai::AiModel model_;
    services::ai::Json body_;
    services::ai::ChatRequest request_;
};

TEST_F(CancellableSendTest, ARaisedFlagNeverStartsTheRequest) {
    fake_.set_default("POST", "/chat/completions", test::openai_chat_reply("hi"));
    services::ai::CancelSignal flag;
    flag.cancel();
    EXPECT_TRUE(std::holds_alternative<services::ai::Cancelled>(
        services::ai::send_unless_cancelled(request_, flag)));
    EXPECT_TRUE(std::holds_alternative<services::ai::Cancelled>(
        services::ai::complete_unless_cancelled(request_, "openai", body_, flag)));
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CancellableSendTest, ACancelDuringASilentWaitAbandonsTheRequest) {
    test::FakeReply silent = test::openai_chat_reply("late");
    silent.head_delay = std::chrono::minutes(5);
    fake_.set_default("POST", "/chat/completions", silent);
    services::ai::CancelSignal flag;
    std::thread raiser([&] {
        if (fake_.wait_for_requests(1)) flag.cancel();
    });
    auto outcome = services::ai::complete_unless_cancelled(request_, "openai", body_, flag);
    raiser.join();
    EXPECT_TRUE(std::holds_alternative<services::ai::Cancelled>(outcome));
}

TEST_F(CancellableSendTest, AnUnraisedFlagLetsTheAnswerOrTheFailureThrough) {
    fake_.set_default("POST", "/chat/completions", test::openai_chat_reply("hi"));
    services::ai::CancelSignal flag;
    auto outcome = services::ai::send_unless_cancelled(request_, flag);
    ASSERT_TRUE(std::holds_alternative<services::ai::ChatResponse>(outcome));
    EXPECT_EQ(std::get<services::ai::ChatResponse>(outcome).status(), 200);

    request_.url = "http://127.0.0.1:1/chat/completions";
    auto refused = services::ai::send_unless_cancelled(request_, flag);
    ASSERT_TRUE(std::holds_alternative<services::http::HttpError>(refused));
    std::string line = services::ai::describe_send_failure(
        std::get<services::http::HttpError>(refused), "http://user:secret@127.0.0.1:1/x?key=k");
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("key=k"), std::string::npos) << line;
    EXPECT_NE(line.find("is_connect=true is_timeout=false"), std::string::npos) << line;
    EXPECT_NE(line.find("| chain: "), std::string::npos) << line;
}

}  // namespace
