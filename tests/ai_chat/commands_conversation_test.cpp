// The conversation and message commands through the dispatcher, on a real
// database file: list order, creation with the default model, age-based
// deletion, the setters' missing-row texts, retraction and cancel.
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "state_fixture.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::add_conversation;
using test_support::add_model;

// Prepares rows directly in the database, calls one command through the dispatcher and then checks
// the reply, the stored columns or both. Helpers set the age of a conversation by hand, because
// list order, deletion by age and the effect of the setters all hang on updated_at. The model is
// made on first use, so a test can clear the table before there is one. The cancel test works on
// the generation registry in memory instead, and the last test makes the database lock fail.
class ConversationCommandTest : public test_support::StateCommandTest {
  protected:
    // 0 stands for "not made yet". Later calls return the same id, so a test that makes many
    // conversations still has one model from here.
    std::int64_t model() {
        if (model_ == 0) model_ = add_model(*state_->db);
        return model_;
    }
    std::int64_t conversation(const std::string& title = "新对话") {
        return add_conversation(*state_->db, model(), title);
    }
    // Writes the column directly, past the commands. Keep the stamps in this fixed-width form, in
    // which text order is also time order.
    void age(std::int64_t id, const std::string& stamp) {
        exec("UPDATE ai_conversations SET updated_at = ?1 WHERE id = ?2", stamp, id);
    }
    std::string updated_at(std::int64_t id) {
        return value<std::string>("SELECT updated_at FROM ai_conversations WHERE id = ?1", id);
    }
    // Inserted behind the commands' back, so the conversation's updated_at stays as the test set
    // it.
    std::int64_t message(std::int64_t conv, const std::string& role) {
        return exec("INSERT INTO ai_messages (conversation_id, role, content) VALUES (?1, ?2, 'x')",
                    conv, role);
    }
    std::int64_t model_ = 0;
};

TEST_F(ConversationCommandTest, ListPutsPinnedFirstThenRecentThenHigherId) {
    auto old_pinned = conversation("old pinned");
    auto today = conversation("today");
    auto tie_low = conversation("tie low");
    auto tie_high = conversation("tie high");
    // The pinned row gets the oldest stamp of all, so only the pin can bring it to the front.
    age(old_pinned, "2001-01-01 00:00:00");
    exec("UPDATE ai_conversations SET is_pinned = 1 WHERE id = ?1", old_pinned);
    age(today, "2030-01-02 00:00:00");
    // Two equal stamps leave the id to decide; tie_high was inserted later and so has the higher
    // one.
    age(tie_low, "2030-01-01 00:00:00");
    age(tie_high, "2030-01-01 00:00:00");
    std::vector<std::int64_t> order;
    for (const auto& c : ok("list_ai_conversations")) order.push_back(c["id"]);
    EXPECT_EQ(order, (std::vector<std::int64_t>{old_pinned, today, tie_high, tie_low}));
}

TEST_F(ConversationCommandTest, CreateTakesTheDefaultModelOrFailsWithoutOne) {
    // No helper has run yet, so this clears the table completely. The call to model() further down
    // then supplies the default that creation needs.
    exec("DELETE FROM ai_models");
    EXPECT_EQ(error("create_ai_conversation"),
              "未找到: 尚未配置任何模型服务，请到「设置 → 模型服务」添加");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_conversations"), 0);

    auto m = model();
    Json made = ok("create_ai_conversation");
    EXPECT_EQ(made["title"], "新对话");
    EXPECT_EQ(made["model_id"], m);
    EXPECT_TRUE(made["scope_folder_id"].is_null());

    // No folder 77 is made here, yet the id is accepted and stored. An empty title is kept too;
    // only a missing or null one becomes the standard title.
    Json titled = ok("create_ai_conversation", {{"title", ""}, {"scopeFolderId", 77}});
    EXPECT_EQ(titled["title"], "");  // stored as given
    EXPECT_EQ(titled["scope_folder_id"], 77);
    EXPECT_EQ(ok("create_ai_conversation", {{"title", nullptr}})["title"], "新对话");

    // The model id, unlike the folder id, is held to an existing row by a foreign key, and the
    // database's own error reaches the caller.
    EXPECT_EQ(error("create_ai_conversation", {{"modelId", 4242}}),
              "数据库错误: FOREIGN KEY constraint failed");
    EXPECT_NE(error("create_ai_conversation", {{"title", 5}}).find("title"), std::string::npos);
}

TEST_F(ConversationCommandTest, DeleteBeforeByAge) {
    auto fresh = conversation();
    auto month_old = conversation();
    auto year_old = conversation();
    // SQLite works out the stamp in local time and in the same form as the fixed ones. 40 days is
    // well past the 30 used below, so the time of day cannot tip the result.
    age(month_old, value<std::string>("SELECT datetime('now', 'localtime', '-40 days')"));
    age(year_old, "2000-01-01 00:00:00");
    // Gives the oldest conversation a message, to show below that deletion takes the messages
    // along.
    message(year_old, "user");

    // A negative age deletes nothing and is not an error.
    EXPECT_EQ(ok("delete_ai_conversations_before", {{"olderThanDays", -1}}), 0);
    // The 40-day-old conversation and the one from 2000 go, which makes 2; the fresh one stays.
    EXPECT_EQ(ok("delete_ai_conversations_before", {{"olderThanDays", 30}}), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_conversations WHERE id = ?1", fresh), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_messages"), 0);

    conversation();
    // Without an age every conversation goes, however new: the fresh one and the one just made.
    EXPECT_EQ(ok("delete_ai_conversations_before"), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_conversations"), 0);
    EXPECT_TRUE(ok("delete_ai_conversation", {{"id", fresh}}).is_null());  // already gone
}

TEST_F(ConversationCommandTest, SettersMoveTheConversationUpOrNameTheMissingOne) {
    auto id = conversation();
    auto other_model = add_model(*state_->db, "http://127.0.0.1:9", "openai", false);
    struct Case {
        std::string command;
        Json args;
        std::string column, stored;
    };
    // The cases run in order on the same conversation, so each clearing case follows one that
    // stored a value and has something to clear. The casts let every column be read as text, and
    // COALESCE turns NULL into the word null. Note ids are stored as given: 5,5,2 keeps its
    // duplicate and its order. A folder id left out and a preset id of null both clear their
    // column.
    for (const Case& c : {
             Case{"rename_ai_conversation",
                  {{"id", id}, {"title", " 新名字 "}},
                  "title",
                  " 新名字 "},
             Case{"update_ai_conversation_model",
                  {{"id", id}, {"modelId", other_model}},
                  "CAST(model_id AS TEXT)",
                  std::to_string(other_model)},
             Case{"set_ai_conversation_attached_notes",
                  {{"conversationId", id}, {"noteIds", {5, 5, 2}}},
                  "attached_note_ids",
                  "[5,5,2]"},
             Case{"set_ai_conversation_attached_notes",
                  {{"conversationId", id}, {"noteIds", Json::array()}},
                  "attached_note_ids",
                  "[]"},
             Case{"set_ai_conversation_scope_folder",
                  {{"conversationId", id}, {"scopeFolderId", 3}},
                  "CAST(scope_folder_id AS TEXT)",
                  "3"},
             Case{"set_ai_conversation_scope_folder",
                  {{"conversationId", id}},
                  "COALESCE(scope_folder_id, 'null')",
                  "null"},
             Case{"set_ai_conversation_preset",
                  {{"conversationId", id}, {"presetId", 8}},
                  "CAST(preset_id AS TEXT)",
                  "8"},
             Case{"set_ai_conversation_preset",
                  {{"conversationId", id}, {"presetId", nullptr}},
                  "COALESCE(preset_id, 'null')",
                  "null"},
         }) {
        // Set back before each case, so that any new stamp differs. Two calls within the same
        // second could otherwise show the same time.
        age(id, "2000-01-01 00:00:00");
        EXPECT_TRUE(ok(c.command, c.args).is_null()) << c.command;
        EXPECT_EQ(
            value<std::string>("SELECT " + c.column + " FROM ai_conversations WHERE id = ?1", id),
            c.stored)
            << c.command;
        EXPECT_NE(updated_at(id), "2000-01-01 00:00:00") << c.command;
    }
    // The last note list stored was empty, and the list command must answer it as a JSON array,
    // not as the stored text.
    EXPECT_EQ(ok("list_ai_conversations")[0]["attached_note_ids"], Json::array());

    const std::int64_t none = 999;
    // Renaming a missing conversation succeeds silently, while the other setters below report it.
    // The model setter's text also lacks the prefix that the other three share.
    EXPECT_TRUE(ok("rename_ai_conversation", {{"id", none}, {"title", "x"}}).is_null());
    // The model given here exists, so the missing conversation is the only possible cause of the
    // error.
    EXPECT_EQ(error("update_ai_conversation_model", {{"id", none}, {"modelId", model()}}),
              "对话 999 不存在");
    EXPECT_EQ(error("set_ai_conversation_preset", {{"conversationId", none}}),
              "未找到: 对话 999 不存在");
    EXPECT_EQ(error("set_ai_conversation_scope_folder", {{"conversationId", none}}),
              "未找到: 对话 999 不存在");
    EXPECT_EQ(
        error("set_ai_conversation_attached_notes", {{"conversationId", none}, {"noteIds", {1}}}),
        "未找到: 对话 999 不存在");
    // The reverse case: the conversation exists and the model does not, so the foreign key refuses
    // the change.
    EXPECT_EQ(error("update_ai_conversation_model", {{"id", id}, {"modelId", 4242}}),
              "数据库错误: FOREIGN KEY constraint failed");
}

TEST_F(ConversationCommandTest, RetractionStartsAtAQuestionOfThisConversation) {
    auto conv = conversation();
    auto other = conversation();
    auto q1 = message(conv, "user");
    auto a1 = message(conv, "assistant");
    auto q2 = message(conv, "user");
    message(conv, "assistant");
    auto foreign = message(other, "user");
    // Set back after the messages are in, so the last check can show that retraction does not move
    // the conversation up.
    age(conv, "2000-01-01 00:00:00");

    EXPECT_EQ(error("delete_ai_messages_from", {{"conversationId", conv}, {"fromMessageId", a1}}),
              "只能从一条提问开始撤回");
    EXPECT_EQ(
        error("delete_ai_messages_from", {{"conversationId", conv}, {"fromMessageId", foreign}}),
        "要撤回的消息不在这个会话里");
    // Both refusals must leave all four messages in place.
    EXPECT_EQ(ok("list_ai_messages", {{"conversationId", conv}}).size(), 4u);

    // The reply is the number of messages deleted, from the given question to the end: the second
    // question and its answer. Starting at the first question afterwards finds only the remaining
    // 2.
    EXPECT_EQ(ok("delete_ai_messages_from", {{"conversationId", conv}, {"fromMessageId", q2}}), 2);
    EXPECT_EQ(ok("delete_ai_messages_from", {{"conversationId", conv}, {"fromMessageId", q1}}), 2);
    EXPECT_EQ(ok("list_ai_messages", {{"conversationId", conv}}), Json::array());
    EXPECT_EQ(ok("list_ai_messages", {{"conversationId", other}}).size(), 1u);
    EXPECT_EQ(updated_at(conv), "2000-01-01 00:00:00");
}

TEST_F(ConversationCommandTest, CancelRaisesEveryTurnOfTheConversationOnly) {
    auto& registry = state_->generations;
    // Two turns under the same id, to show that one cancel reaches both. The one under -1 belongs
    // to no conversation cancelled here and must stay untouched.
    auto first = *registry.register_generation(5);
    auto second = *registry.register_generation(5);
    auto assist = *registry.register_generation(-1);
    // Conversation 6 has no turn registered; cancelling it still succeeds and touches nobody
    // else's.
    EXPECT_TRUE(ok("cancel_ai_generation", {{"conversationId", 6}}).is_null());
    EXPECT_FALSE(first->cancelled());
    EXPECT_TRUE(ok("cancel_ai_generation", {{"conversationId", 5}}).is_null());
    EXPECT_TRUE(first->cancelled());
    EXPECT_TRUE(second->cancelled());
    EXPECT_FALSE(assist->cancelled());
}

TEST_F(ConversationCommandTest, ALockThatFailedEndsEveryCommandWithItsText) {
    // The conversation has to be made before the lock is poisoned, since the helper needs the
    // database itself.
    auto id = conversation();
    poison_db();
    // Two reads and one write, over conversations and messages, must all end with the lock's own
    // text.
    for (auto [command, args] : std::vector<std::pair<std::string, Json>>{
             {"list_ai_conversations", Json::object()},
             {"rename_ai_conversation", {{"id", id}, {"title", "x"}}},
             {"list_ai_messages", {{"conversationId", id}}}})
        EXPECT_EQ(error(command, args), "poisoned lock: another task failed inside") << command;
}

}  // namespace
