// Conversation and message storage on a real database file: the records as
// the UI reads them, the JSON an answer keeps, the title rule, the history
// filter and the failure card.
#include <gtest/gtest.h>

#include <thread>

#include "chat_fixture.h"
#include "database/ai_chat.h"
#include "db_fixture.h"
#include "services/ai/chat_store.h"

namespace {

using namespace velmora;
namespace chat = velmora::database::ai;
using Json = nlohmann::ordered_json;
using test_support::add_conversation;
using test_support::add_model;
using test_support::add_note;

// Exercises conversation and message storage by writing through the chat functions or raw SQL,
// then reading back through the other of the two or through the same functions. Each fixture test
// begins with one model row whose id is in model_, and the conversations it adds refer to that
// model. Raw SQL sets up states that need exact control, such as damaged JSON columns and fixed
// timestamps. The title and history filter suites work on values in memory and use no database.
class ChatStoreTest : public test_support::DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        // The base SetUp has to run first, because this insert already goes through db_.
        model_ = add_model(*db_);
    }
    std::int64_t model_ = 0;
};

TEST_F(ChatStoreTest, ConversationRecordRoundTripsWithDefaultsAndKeyOrder) {
    auto made = chat::insert_conversation(*db_, "读书", model_, 9);
    ASSERT_TRUE(made) << made.error().display();
    auto read = chat::get_ai_conversation(*db_, made->id);
    ASSERT_TRUE(read);
    // ordered_json keeps keys in insertion order, so the list collected below is the order the
    // record is written in. The default nlohmann::json would sort the keys by name and hide a
    // change of order.
    Json j = chat::to_json(*read);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "model_id", "attached_note_ids",
                                              "scope_folder_id", "preset_id", "created_at",
                                              "updated_at", "is_pinned"}));
    EXPECT_EQ(j["title"], "读书");
    EXPECT_EQ(j["attached_note_ids"], Json::array());
    EXPECT_EQ(j["scope_folder_id"], 9);
    EXPECT_TRUE(j["preset_id"].is_null());
    EXPECT_EQ(j["is_pinned"], false);

    auto missing = chat::get_ai_conversation(*db_, 999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "数据库错误: Query returned no rows");
}

// A damaged column must not make the conversation unreadable: the read succeeds and the list falls
// back to empty. One element that is no integer voids the whole list, so [1,"2"] gives nothing
// rather than 1. A valid list keeps its order and its duplicates, as [5,5,2] shows.
TEST_F(ChatStoreTest, AttachedNoteIdsThatAreNoIdArrayReadAsEmpty) {
    struct Case {
        const char* stored;
        std::vector<std::int64_t> ids;
    };
    for (const Case& c : {Case{"[5,5,2]", {5, 5, 2}}, Case{"not json", {}}, Case{"{}", {}},
                          Case{"[1,\"2\"]", {}}, Case{"[1.5]", {}}, Case{"", {}}}) {
        auto id = add_conversation(*db_, model_);
        exec("UPDATE ai_conversations SET attached_note_ids = ?1 WHERE id = ?2",
             std::string(c.stored), id);
        auto read = chat::get_ai_conversation(*db_, id);
        ASSERT_TRUE(read) << c.stored;
        EXPECT_EQ(read->attached_note_ids, c.ids) << c.stored;
    }
}

// endReason and durationMs are written in both records, while error, roundTexts, reasoning and
// autoContinued appear only once they are set. The texts are compared as a whole, so the key order
// is fixed too.
TEST_F(ChatStoreTest, TurnMetaWritesOnlyTheKeysThatCarrySomething) {
    chat::TurnMeta bare;
    bare.end_reason = "done";
    bare.duration_ms = 1234;
    EXPECT_EQ(chat::to_json(bare).dump(), R"({"endReason":"done","durationMs":1234})");

    chat::TurnMeta full;
    full.end_reason = "error";
    full.error = "坏了";
    full.duration_ms = 7;
    full.round_texts = {"a", "b"};
    full.reasoning = "想";
    full.auto_continued = 2;
    EXPECT_EQ(chat::to_json(full).dump(),
              R"({"endReason":"error","error":"坏了","durationMs":7,"roundTexts":["a","b"],)"
              R"("reasoning":"想","autoContinued":2})");

    auto back = chat::turn_meta_from_json(chat::to_json(full).dump());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->error, "坏了");
    EXPECT_EQ(back->round_texts, full.round_texts);
    EXPECT_EQ(back->auto_continued, 2u);

    // Unknown keys are skipped and a missing durationMs reads as 0, so a record with fewer or more
    // keys still loads.
    auto extra = chat::turn_meta_from_json(R"({"endReason":"stopped","other":[1,{"x":2}]})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->end_reason, "stopped");
    EXPECT_EQ(extra->duration_ms, 0u);
    // endReason is the one key that must be present, and it must be a string. A known key of the
    // wrong type, such as roundTexts holding a string, rejects the whole record instead of being
    // dropped.
    for (const char* bad : {R"({"durationMs":1})", "[]", "nonsense", R"({"endReason":3})",
                            R"({"endReason":"done","roundTexts":"x"})"})
        EXPECT_FALSE(chat::turn_meta_from_json(bad)) << bad;
    // The nesting sits under a key that is otherwise ignored, yet it must still yield an ordinary
    // failed parse. The brackets are never closed, so the text is invalid at whatever depth the
    // parser gives up.
    std::string deep(5000, '[');
    EXPECT_FALSE(chat::turn_meta_from_json(R"({"endReason":"done","x":)" + deep));
}

TEST_F(ChatStoreTest, AssistantMessageStoresToolCallsOrNullAndTouchesTheConversation) {
    auto conv = add_conversation(*db_, model_);
    // The old stamp makes the touch visible. These stamps have whole seconds, so a save within the
    // same second as the creation could leave an equal text.
    exec("UPDATE ai_conversations SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", conv);
    chat::TurnMeta meta;
    meta.end_reason = "done";

    auto plain = chat::save_assistant_message(*db_, conv, "答", std::string("[3]"), {}, meta);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->role, "assistant");
    // An empty call list is stored as no value at all, not as the text "[]".
    EXPECT_FALSE(plain->skill_calls_json);
    EXPECT_EQ(plain->references_json, "[3]");
    EXPECT_EQ(plain->turn_meta_json, R"({"endReason":"done","durationMs":0})");
    EXPECT_NE(value<std::string>("SELECT updated_at FROM ai_conversations WHERE id = ?1", conv),
              "2000-01-01 00:00:00");

    chat::SkillCall first{"c1", "search_notes", "{}", "[]", "ok", 0, 12};
    // No duration is given here, so durationMs is missing from the second object below instead of
    // being null. The arguments are kept as a JSON string, not as a nested object, which is why
    // their quotes come out escaped.
    chat::SkillCall second{"c2", "get_note", R"({"id":1})", "", "running", 1, std::nullopt};
    auto with_calls =
        chat::save_assistant_message(*db_, conv, "答2", std::nullopt, {first, second}, meta);
    ASSERT_TRUE(with_calls);
    EXPECT_EQ(*with_calls->skill_calls_json,
              R"([{"id":"c1","name":"search_notes","argsJson":"{}","result":"[]","status":"ok",)"
              R"("round":0,"durationMs":12},{"id":"c2","name":"get_note","argsJson":"{\"id\":1}",)"
              R"("result":"","status":"running","round":1}])");

    // Invalid UTF-8 in a tool result cannot be written: nothing is stored.
    chat::SkillCall broken = first;
    // The byte 0xFF occurs nowhere in valid UTF-8, so serializing the calls fails and the error
    // kind is Json.
    broken.result = "\xff";
    auto refused = chat::save_assistant_message(*db_, conv, "x", std::nullopt, {broken}, meta);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Json);
    // The two rows are the saves of plain and with_calls; a third would mean the refused save had
    // left a row behind.
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM ai_messages WHERE conversation_id = ?1", conv),
        2);

    auto orphan =
        chat::insert_message(*db_, 999, "user", "q", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(orphan);  // the foreign key
}

TEST_F(ChatStoreTest, MessagesListByTimeThenIdAndPassJsonColumnsThrough) {
    auto conv = add_conversation(*db_, model_);
    // The rows go in out of time order, so their ids run later, a, same_second. Sorting by id
    // alone would put later first, and sorting by time alone would leave the two rows of 10:00:01
    // undecided. The expected order is a, later, same_second.
    auto later = exec(
        "INSERT INTO ai_messages (conversation_id, role, content, created_at) VALUES (?1, 'user', "
        "'b', '2024-01-01 10:00:01')",
        conv);
    auto a = exec(
        "INSERT INTO ai_messages (conversation_id, role, content, created_at, turn_meta_json) "
        "VALUES (?1, 'user', 'a', '2024-01-01 10:00:00', ?2)",
        conv, std::string(R"({ "endReason" : "done" })"));
    auto same_second = exec(
        "INSERT INTO ai_messages (conversation_id, role, content, created_at) VALUES (?1, "
        "'assistant', 'c', '2024-01-01 10:00:01')",
        conv);
    auto list = chat::list_ai_messages(*db_, conv);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, a);
    EXPECT_EQ((*list)[1].id, later);
    EXPECT_EQ((*list)[2].id, same_second);
    Json j = chat::to_json((*list)[0]);
    // The spaces inside the braces are the probe: parsing and dumping the column again would
    // remove them.
    EXPECT_EQ(j["turn_meta"], R"({ "endReason" : "done" })");  // verbatim
    EXPECT_TRUE(j["references"].is_null());
    // A conversation id without messages gives an empty list, not an error.
    EXPECT_TRUE(chat::list_ai_messages(*db_, 12345)->empty());
}

TEST(ConversationTitle, CollapsesWhiteSpaceAndCutsAt24Characters) {
    struct Case {
        std::string text, title;
    };
    std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
    // Each of these characters takes three bytes in UTF-8, so 24 * 3 bytes end exactly on a
    // character boundary.
    std::string twenty_four = thirty.substr(0, 24 * 3);
    // Runs of white space, the ideographic space U+3000 included, become one space before the
    // length is counted. In the last case "a", two spaces and 24 characters collapse to 26
    // characters; the cut keeps "a ", leaves room for 22 more and adds the ellipsis. Exactly 24
    // characters stay without one.
    for (const Case& c :
         {Case{"  alpha\tbeta\ngamma  ", "alpha beta gamma"}, Case{"甲\u3000乙\r\n丙", "甲 乙 丙"},
          Case{thirty, twenty_four + "…"}, Case{twenty_four, twenty_four}, Case{" \t\n", ""},
          Case{"a  " + twenty_four, "a " + thirty.substr(0, 22 * 3) + "…"}})
        EXPECT_EQ(services::ai::derive_conversation_title(c.text), c.title) << c.text;
}

TEST_F(ChatStoreTest, AutomaticTitleOnlyReplacesTheDefault) {
    auto fresh = add_conversation(*db_, model_);
    auto renamed = add_conversation(*db_, model_, "我的标题");
    EXPECT_TRUE(*chat::set_title_if_default(*db_, fresh, "自动"));
    EXPECT_FALSE(*chat::set_title_if_default(*db_, renamed, "自动"));
    // The first call already replaced the default, so the same conversation now counts as titled
    // and a second automatic title is refused.
    EXPECT_FALSE(*chat::set_title_if_default(*db_, fresh, "再来"));
    EXPECT_EQ(chat::get_ai_conversation(*db_, fresh)->title, "自动");
    EXPECT_EQ(chat::get_ai_conversation(*db_, renamed)->title, "我的标题");
}

TEST_F(ChatStoreTest, DeletingAConversationTakesItsMessagesAndClearsNoteLinks) {
    auto conv = add_conversation(*db_, model_);
    // The control: its message must survive the delete, which is why one row remains in the count
    // below.
    auto other = add_conversation(*db_, model_);
    ASSERT_TRUE(
        chat::insert_message(*db_, conv, "user", "q", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(
        chat::insert_message(*db_, other, "user", "q", std::nullopt, std::nullopt, std::nullopt));
    auto archived = add_note(*db_, "归档");
    auto companion = add_note(*db_, "伴随");
    ASSERT_TRUE(*chat::set_archived_from(*db_, archived, conv));
    ASSERT_TRUE(chat::set_companion_conversation(*db_, companion, conv));

    ASSERT_TRUE(chat::delete_conversation(*db_, conv));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_messages"), 1);
    // A count of 2 needs both notes to exist still and both link columns to be NULL in each.
    // Deleting the notes along with the conversation would fail here as well.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE id IN (?1, ?2) AND "
                                  "from_ai_conversation_id IS NULL AND companion_conversation_id "
                                  "IS NULL",
                                  archived, companion),
              2);
    EXPECT_TRUE(chat::delete_conversation(*db_, conv));  // gone already: no error

    // The conversation given here still exists, so the missing note is the sole cause of the
    // error.
    auto missing = chat::set_companion_conversation(*db_, 4242, other);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "未找到: 笔记 4242 不存在");
}

// The returned bool says whether the message stays in the history. User messages stay even when
// empty or marked as failed. An assistant message goes when its text is only white space, U+3000
// included, or when its metadata says "error"; metadata that cannot be parsed does not count as a
// failure.
TEST(HistoryFilter, KeepsQuestionsAndDropsBlankOrFailedAnswers) {
    struct Case {
        const char* role;
        const char* content;
        std::optional<std::string> meta;
        bool kept;
    };
    for (const Case& c : {
             Case{"user", "", std::nullopt, true},
             Case{"user", "q", std::string(R"({"endReason":"error"})"), true},
             Case{"assistant", "  \n\u3000", std::nullopt, false},
             Case{"assistant", "a", std::nullopt, true},
             Case{"assistant", "a", std::string("garbage"), true},
             Case{"assistant", "a", std::string(R"({"endReason":"error","durationMs":1})"), false},
             Case{"assistant", "a", std::string(R"({"endReason":"stopped","durationMs":1})"), true},
         }) {
        chat::AiMessage m;
        m.role = c.role;
        m.content = c.content;
        m.turn_meta_json = c.meta;
        EXPECT_EQ(chat::parse_turn_meta_json(m), c.kept) << c.role << " " << c.content;
    }
}

TEST_F(ChatStoreTest, FailedTurnStoresItsCardAndHandsTheTextBack) {
    auto conv = add_conversation(*db_, model_);
    // The start lies 1500 ms in the past, so the stored duration can be checked without sleeping.
    // The check is a lower bound because the call itself takes time too.
    auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    AppError e = services::ai::finish_failed_turn(*db_, conv, {}, {"r0"}, start, "连接断开",
                                                  "  部分回答 \n");
    EXPECT_EQ(e.kind(), ErrorKind::Custom);
    EXPECT_EQ(e.display(), "连接断开");
    auto list = *chat::list_ai_messages(*db_, conv);
    ASSERT_EQ(list.size(), 1u);
    // The partial answer is stored without the white space around it.
    EXPECT_EQ(list[0].content, "部分回答");
    auto meta = chat::turn_meta_from_json(*list[0].turn_meta_json);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->end_reason, "error");
    EXPECT_EQ(meta->error, "连接断开");
    EXPECT_EQ(meta->round_texts, std::vector<std::string>{"r0"});
    EXPECT_GE(meta->duration_ms, 1500u);

    test_support::LogCapture logs;
    // Conversation 999 does not exist, so the card cannot be stored. The caller still gets the
    // error of the turn, "x"; the storage failure shows up only in the log and must not replace
    // it.
    AppError lost = services::ai::finish_failed_turn(*db_, 999, {}, {}, start, "x", "");
    EXPECT_EQ(lost.display(), "x");
    EXPECT_TRUE(logs.contains("[ai] 保存失败卡片出错（conversation 999）"));
}

TEST_F(ChatStoreTest, PresetPromptNeedsAnEnabledTemplateWithText) {
    auto conv = add_conversation(*db_, model_);
    // The outer result is a success and the inner optional is empty: having no preset is not an
    // error.
    EXPECT_FALSE(*chat::get_preset_prompt(*db_, conv));
    struct Case {
        const char* prompt;
        int enabled;
        std::optional<std::string> expected;
    };
    // White space counts only for deciding whether there is any text. A prompt with text comes
    // back untrimmed, so the first case keeps its leading and trailing spaces. Each round points
    // the same conversation at a new template.
    for (const Case& c : {Case{"  你是老师 ", 1, std::string("  你是老师 ")},
                          Case{"你是老师", 0, std::nullopt}, Case{" \n ", 1, std::nullopt}}) {
        auto preset =
            exec("INSERT INTO prompt_templates (title, prompt, enabled) VALUES ('t', ?1, ?2)",
                 std::string(c.prompt), c.enabled);
        ASSERT_TRUE(*chat::set_preset(*db_, conv, preset));
        EXPECT_EQ(*chat::get_preset_prompt(*db_, conv), c.expected) << c.prompt;
    }
}

}  // namespace
