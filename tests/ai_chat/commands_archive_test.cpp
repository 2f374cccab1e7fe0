// Archiving a conversation into a note and a note's companion conversation,
// through the dispatcher on a real database file.
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "state_fixture.h"
#include "util/local_time.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::add_conversation;
using test_support::add_model;
using test_support::add_note;

// Builds conversations message by message in the database, then runs the archive and companion
// commands and checks both the reply and the rows they leave. Every test starts with one default
// model, which the conversations refer to and a new companion is given. The archive tests follow a
// conversation into a note, the companion tests go from a note to its conversation, and both look
// at what remains once the conversation is deleted.
class ArchiveCommandTest : public test_support::StateCommandTest {
  protected:
    // The base class must run first, because add_model needs the database in state_.
    void SetUp() override {
        StateCommandTest::SetUp();
        model_ = add_model(*state_->db);
    }
    // The metadata decides whether an answer is archived: one whose endReason is "error" is
    // dropped. Leave it out for messages that carry none.
    void say(std::int64_t conv, const std::string& role, const std::string& content,
             const std::optional<std::string>& meta = std::nullopt) {
        exec(
            "INSERT INTO ai_messages (conversation_id, role, content, turn_meta_json) VALUES "
            "(?1, ?2, ?3, ?4)",
            conv, role, content, meta);
    }
    std::int64_t model_ = 0;
};

TEST_F(ArchiveCommandTest, ArchiveWritesHeaderAndKeptMessagesIntoALinkedNote) {
    auto conv = add_conversation(*state_->db, model_, "会话标题");
    EXPECT_EQ(error("archive_ai_conversation_to_note", {{"conversationId", conv}}),
              "对话还没有任何消息，无法归档");
    // The refusal must come before anything is written, so no empty note is left behind.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes"), 0);

    // Of these six messages four are kept: both questions, the finished answer and the system
    // line. The failed answer and the blank one are dropped.
    say(conv, "user", "问题一");
    say(conv, "assistant", "回答一", std::string(R"({"endReason":"done","durationMs":1})"));
    say(conv, "user", "问题二");
    say(conv, "assistant", "半截", std::string(R"({"endReason":"error","error":"x"})"));
    say(conv, "assistant", "   ");
    say(conv, "system", "说明");

    // Read before the command runs, so it is the earliest minute the header can show. Its length
    // also tells how many bytes to cut out of the header below.
    std::string minute = velmora::util::local_time_text("%Y-%m-%d %H:%M");
    Json note =
        ok("archive_ai_conversation_to_note", {{"conversationId", conv}, {"folderId", nullptr}});
    std::string content = note["content"];
    // The clock may pass a minute boundary between the two readings.
    std::string header_minute =
        content.substr(std::string("> 由 AI 对话归档于 ").size(), minute.size());
    EXPECT_TRUE(header_minute == minute ||
                header_minute == velmora::util::local_time_text("%Y-%m-%d %H:%M"));
    // The second question is followed directly by the system message, as both answers between them
    // were dropped. The system text is put under a quoted label and gets no heading of its own.
    EXPECT_EQ(content, "> 由 AI 对话归档于 " + header_minute +
                           "\n\n## 我\n\n问题一\n\n## AI\n\n回答一\n\n## 我\n\n问题二\n\n"
                           "> [system]\n说明\n\n");
    EXPECT_EQ(note["title"], "会话标题");
    EXPECT_TRUE(note["folder_id"].is_null());
    std::int64_t note_id = note["id"];
    EXPECT_EQ(
        value<std::int64_t>("SELECT from_ai_conversation_id FROM notes WHERE id = ?1", note_id),
        conv);

    // Deleting the conversation keeps the note and clears its link.
    ok("delete_ai_conversation", {{"id", conv}});
    // Both conditions sit in one query, so a count of 1 proves that the note survived and that its
    // link was cleared.
    EXPECT_EQ(value<std::int64_t>(
                  "SELECT COUNT(*) FROM notes WHERE id = ?1 AND from_ai_conversation_id IS NULL",
                  note_id),
              1);
}

TEST_F(ArchiveCommandTest, ArchiveTitleIsTrimmedOrFallsBackToTheConversation) {
    auto conv = add_conversation(*state_->db, model_, "原标题");
    say(conv, "user", "q");
    auto folder = exec("INSERT INTO folders (name) VALUES ('f')");
    struct Case {
        Json title;
        std::string expected;
    };
    // A title that is blank after trimming is treated like null, and the conversation's title is
    // used. The same conversation is archived three times here, so an earlier archive does not
    // block a later one.
    for (const Case& c : {Case{"   ", "原标题"}, Case{"  词  ", "词"}, Case{nullptr, "原标题"}}) {
        Json note = ok("archive_ai_conversation_to_note",
                       {{"conversationId", conv}, {"title", c.title}, {"folderId", folder}});
        EXPECT_EQ(note["title"], c.expected) << c.title;
        EXPECT_EQ(note["folder_id"], folder);
    }
    // A conversation of failure cards only still archives, as the header alone.
    auto failed = add_conversation(*state_->db, model_);
    // The refusal for an empty conversation depends on the messages stored, not on those kept, so
    // one failed answer is enough to get past it.
    say(failed, "assistant", "x", std::string(R"({"endReason":"error"})"));
    std::string content =
        ok("archive_ai_conversation_to_note", {{"conversationId", failed}})["content"];
    EXPECT_TRUE(content.starts_with("> 由 AI 对话归档于 "));
    EXPECT_TRUE(content.ends_with("\n\n"));
    EXPECT_EQ(content.find("##"), std::string::npos);

    EXPECT_EQ(error("archive_ai_conversation_to_note", {{"conversationId", 999}}),
              "数据库错误: Query returned no rows");
}

TEST_F(ArchiveCommandTest, CompanionIsMadeOnceAndFollowsTheNote) {
    auto note = add_note(*state_->db, "读书笔记");
    Json first = ok("get_or_create_companion_conversation", {{"noteId", note}});
    EXPECT_EQ(first["title"], "读书笔记");
    EXPECT_EQ(first["attached_note_ids"], Json::array({note}));
    EXPECT_EQ(first["model_id"], model_);
    Json again = ok("get_or_create_companion_conversation", {{"noteId", note}});
    // The whole record is compared, so the second call may not change any field of the reply, not
    // just the id.
    EXPECT_EQ(again, first);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_conversations"), 1);

    // Once the companion is gone the note gets a new one.
    ok("delete_ai_conversation", {{"id", first["id"]}});
    Json renewed = ok("get_or_create_companion_conversation", {{"noteId", note}});
    // This relies on ids not being reused. The table is empty at this point, and a plain SQLite
    // rowid table would hand out 1 again.
    EXPECT_NE(renewed["id"], first["id"]);
    EXPECT_EQ(
        value<std::int64_t>("SELECT companion_conversation_id FROM notes WHERE id = ?1", note),
        renewed["id"].get<std::int64_t>());
}

TEST_F(ArchiveCommandTest, CompanionTitleRules) {
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "题";
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "题";
    struct Case {
        std::string note_title;
        std::string expected;  // "#" stands for "笔记 #<id>"
    };
    // The cut at 40 counts characters, not bytes: forty is 120 bytes long. A title of whitespace
    // only falls back to the note's id, but leading spaces before real text are kept, unlike in an
    // archive title, which is trimmed.
    for (const Case& c :
         {Case{fifty, forty}, Case{"  \t", "#"}, Case{"", "#"}, Case{"  前导", "  前导"}}) {
        auto note = add_note(*state_->db, c.note_title);
        Json conv = ok("get_or_create_companion_conversation", {{"noteId", note}});
        // The id is known only after the insert, so the fallback title is put together here.
        std::string expected = c.expected == "#" ? "笔记 #" + std::to_string(note) : c.expected;
        EXPECT_EQ(conv["title"], expected) << c.note_title;
    }
    // A note in the trash has its companion too.
    auto trashed = add_note(*state_->db, "旧");
    exec("UPDATE notes SET is_deleted = 1 WHERE id = ?1", trashed);
    EXPECT_EQ(ok("get_or_create_companion_conversation", {{"noteId", trashed}})["title"], "旧");
}

TEST_F(ArchiveCommandTest, CompanionFailures) {
    EXPECT_EQ(error("get_or_create_companion_conversation", {{"noteId", 777}}), "笔记 777 不存在");
    // Removes the model made in SetUp along with any other, so there is no default left to fall
    // back on.
    exec("DELETE FROM ai_models");
    auto note = add_note(*state_->db, "n");
    EXPECT_EQ(error("get_or_create_companion_conversation", {{"noteId", note}}),
              "未找到: 尚未配置任何模型服务，请到「设置 → 模型服务」添加");
    // Failing for want of a model must not leave a conversation behind.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_conversations"), 0);
}

}  // namespace
