// Pinning, the Markdown export and forking of chat conversations, through
// the commands on a real database file.
#include <gtest/gtest.h>

#include "state_fixture.h"

namespace {

using nlohmann::json;

// Seeds conversations and messages with direct SQL, runs a command through ok or error, then reads
// rows back with SQL to see what was stored. The rows made by the helpers share the model inserted
// in SetUp, whose id is kept in model_, so SetUp has to finish before conversation is called. The
// failure tests for forking compare row counts taken before and after the command, which shows
// whether a partial copy was left behind.
class ConversationToolsTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        model_ = exec(
            "INSERT INTO ai_models (name, provider, api_url, model_id) VALUES ('m', 'openai', "
            "'http://127.0.0.1:9', 'x')");
    }
    std::int64_t conversation(const std::string& title) {
        return exec("INSERT INTO ai_conversations (title, model_id) VALUES (?1, ?2)", title,
                    model_);
    }
    // Messages made without a time share one timestamp, so tests that care about time order pass
    // `at` themselves. references_json is a fixed '[1]', which lets the fork test see that the
    // column is copied.
    std::int64_t say(std::int64_t conv, const std::string& role, const std::string& content,
                     const std::optional<std::string>& meta = std::nullopt,
                     const std::string& at = "2025-01-01 10:00:00") {
        return exec(
            "INSERT INTO ai_messages (conversation_id, role, content, turn_meta_json, "
            "references_json, created_at) VALUES (?1, ?2, ?3, ?4, '[1]', ?5)",
            conv, role, content, meta, at);
    }
    // A table name cannot be a bound parameter in SQL, so it is joined into the text and callers
    // pass literal names.
    std::int64_t count(const std::string& table) {
        return value<std::int64_t>("SELECT COUNT(*) FROM " + table);
    }
    std::int64_t model_ = 0;
};

TEST_F(ConversationToolsTest, PinSetsTheFlagWithoutTouchingUpdatedAt) {
    auto conv = conversation("c");
    // A date far in the past makes any refresh of updated_at show up in the last check.
    exec("UPDATE ai_conversations SET updated_at = '2020-01-01 00:00:00' WHERE id = ?1", conv);
    // The repeated true shows that the command sets the value and does not toggle it.
    for (bool pinned : {true, true, false}) {
        EXPECT_TRUE(ok("set_ai_conversation_pinned", {{"conversationId", conv}, {"pinned", pinned}})
                        .is_null());
        EXPECT_EQ(value<std::int64_t>("SELECT is_pinned FROM ai_conversations WHERE id = ?1", conv),
                  pinned ? 1 : 0);
    }
    EXPECT_EQ(value<std::string>("SELECT updated_at FROM ai_conversations WHERE id = ?1", conv),
              "2020-01-01 00:00:00");
    EXPECT_EQ(error("set_ai_conversation_pinned", {{"conversationId", 999}, {"pinned", true}}),
              "未找到: 会话 999 不存在");
}

TEST_F(ConversationToolsTest, MarkdownKeepsTheExportedMessagesAndEndsWithOneLineFeed) {
    // With no messages the heading is followed by one line feed, not by the blank line that
    // separates sections.
    auto empty = conversation("空的");
    EXPECT_EQ(ok("get_ai_conversation_markdown", {{"conversationId", empty}}), "# 空的\n");

    // The blank user message is kept but the blank assistant one is dropped, as is the assistant
    // message whose meta ends in "error". Meta that is not JSON does not exclude a message. Tool
    // and system messages come out as quotes instead of sections.
    auto conv = conversation("标题");
    say(conv, "user", "   ");
    say(conv, "assistant", "回答", std::string(R"({"endReason":"done","durationMs":1})"));
    say(conv, "assistant", "  \n ");
    say(conv, "assistant", "坏了", std::string(R"({"endReason":"error","error":"x"})"));
    say(conv, "assistant", "旧格式", std::string("not json"));
    say(conv, "tool", "结果");
    say(conv, "system", "说明\n\n\n");
    EXPECT_EQ(ok("get_ai_conversation_markdown", {{"conversationId", conv}}),
              "# 标题\n\n## 我\n\n   \n\n## AI\n\n回答\n\n## AI\n\n旧格式\n\n> [tool]\n结果\n\n"
              "> [system]\n说明\n");
    // An unknown id surfaces as the raw query error here, unlike pinning, which has its own
    // not-found message.
    EXPECT_EQ(error("get_ai_conversation_markdown", {{"conversationId", 999}}),
              "数据库错误: Query returned no rows");
}

TEST_F(ConversationToolsTest, ForkCopiesOrBranchesTheMessagesInOrder) {
    auto source = conversation("原");
    exec(
        "UPDATE ai_conversations SET is_pinned = 1, attached_note_ids = '[3,4]', preset_id = 7 "
        "WHERE id = ?1",
        source);
    // Inserted out of time order: the copy follows created_at, then id.
    auto late = say(source, "assistant", "三", std::nullopt, "2025-01-01 10:00:03");
    // `late` was inserted first, so it has the lowest id but the latest time, and `second` has the
    // highest id. The fork checks below rely on that mismatch.
    auto first = say(source, "user", "一", std::nullopt, "2025-01-01 10:00:01");
    auto second = say(source, "assistant", "二", std::string(R"({"endReason":"done"})"),
                      "2025-01-01 10:00:02");
    (void)first;

    // An ordered_json keeps the keys as they were sent, which the key list check below needs. The
    // pin is reset in the copy, while the notes, preset and model carry over.
    nlohmann::ordered_json copy = ok("fork_ai_conversation", {{"conversationId", source}});
    EXPECT_EQ(copy["title"], "原（副本）");
    EXPECT_EQ(copy["is_pinned"], false);
    EXPECT_EQ(copy["attached_note_ids"], json({3, 4}));
    EXPECT_EQ(copy["preset_id"], 7);
    EXPECT_EQ(copy["model_id"], model_);
    std::vector<std::string> keys;
    for (auto& [k, v] : copy.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "model_id", "attached_note_ids",
                                              "scope_folder_id", "preset_id", "created_at",
                                              "updated_at", "is_pinned"}));
    auto guard = velmora::database::lock_conn(*state_->db);
    ASSERT_TRUE(guard);
    auto rows =
        (*guard)->query_rows<std::string, std::string, std::optional<std::string>, std::string>(
            "SELECT content, created_at, turn_meta_json, references_json FROM ai_messages "
            "WHERE conversation_id = ?1 ORDER BY id",
            copy["id"].get<std::int64_t>());
    // Assigning an error destroys the lock held in `guard`, so the next fork command can take the
    // connection. The rows were already fetched and stay valid.
    guard = std::unexpected(velmora::AppError::custom("released"));
    ASSERT_TRUE(rows);
    const auto& copied = *rows;
    ASSERT_EQ(copied.size(), 3u);
    EXPECT_EQ(std::get<0>(copied[0]), "一");
    EXPECT_EQ(std::get<0>(copied[1]), "二");
    EXPECT_EQ(std::get<2>(copied[1]), R"({"endReason":"done"})");
    EXPECT_EQ(std::get<3>(copied[1]), "[1]");
    EXPECT_EQ(std::get<0>(copied[2]), "三");
    EXPECT_EQ(std::get<1>(copied[2]), "2025-01-01 10:00:03");

    // Up to the message with the highest id: those with an id at most it.
    json branch =
        ok("fork_ai_conversation", {{"conversationId", source}, {"upToMessageId", second}});
    EXPECT_EQ(branch["title"], "原（分叉）");
    // The cut goes by id, not by time: 三 is later than `second` but has a lower id, so all 3
    // messages are copied. A cut by time would give 2.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_messages WHERE conversation_id = ?1",
                                  branch["id"].get<std::int64_t>()),
              3);
    // `late` has the lowest id, so it is copied alone, although both other messages have earlier
    // times.
    json early = ok("fork_ai_conversation", {{"conversationId", source}, {"upToMessageId", late}});
    EXPECT_EQ(
        value<std::string>("SELECT group_concat(content, '') FROM (SELECT content FROM ai_messages "
                           "WHERE conversation_id = ?1 ORDER BY id)",
                           early["id"].get<std::int64_t>()),
        "三");
}

TEST_F(ConversationToolsTest, AForkPointOutsideTheConversationWritesNothing) {
    auto source = conversation("原");
    say(source, "user", "一");
    auto other = conversation("别的");
    auto foreign = say(other, "user", "外");
    auto conversations = count("ai_conversations");
    auto messages = count("ai_messages");
    // One id exists but belongs to another conversation, the other does not exist at all; both
    // give the same message.
    for (std::int64_t point : {foreign, std::int64_t{987654}}) {
        EXPECT_EQ(
            error("fork_ai_conversation", {{"conversationId", source}, {"upToMessageId", point}}),
            "参数无效: 分叉点不在这个会话里");
    }
    EXPECT_EQ(error("fork_ai_conversation", {{"conversationId", 555}}),
              "数据库错误: Query returned no rows");
    EXPECT_EQ(count("ai_conversations"), conversations);
    EXPECT_EQ(count("ai_messages"), messages);
}

TEST_F(ConversationToolsTest, AFailedMessageCopyRollsTheNewConversationBack) {
    auto source = conversation("原");
    say(source, "user", "一");
    auto conversations = count("ai_conversations");
    // The trigger is created after the fixture's own message, which it would refuse too. ABORT
    // undoes just the failing statement, so the new conversation row disappears only if the
    // command rolls back its transaction. A temp trigger is seen only by the connection that made
    // it, so exec and the command have to share one.
    exec(
        "CREATE TEMP TRIGGER refuse_copy BEFORE INSERT ON ai_messages BEGIN "
        "SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_EQ(error("fork_ai_conversation", {{"conversationId", source}}), "数据库错误: disk full");
    EXPECT_EQ(count("ai_conversations"), conversations);
    exec("DROP TRIGGER refuse_copy");
    // The connection is usable again: no transaction was left open.
    EXPECT_EQ(ok("fork_ai_conversation", {{"conversationId", source}})["title"], "原（副本）");
}

}  // namespace
