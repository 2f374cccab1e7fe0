// The plain chat turn through send_ai_message against the AI service fake
// in its three dialects: streamed tokens and the stored rows, the shorter
// history after a context overflow, continuations of cut answers, the
// citations of retrieved notes and failures of the model call.
#include <gtest/gtest.h>

#include "database/notes.h"
#include "turn_fixture.h"

namespace {

using namespace turn_test;
using velmora::test::FakeEnd;
using velmora::test::openai_error_reply;

// Parameterised by Dialect, so a TEST_P below runs once for each dialect listed in the
// instantiation. Every run gets a new fixture, hence its own fake and event recorder, and no
// scripted reply carries over from one dialect to the next.
class PlainTurn : public TurnTest, public ::testing::WithParamInterface<Dialect> {};

TEST_P(PlainTurn, TokensStreamInOrderAndTheAnswerIsStored) {
    const Dialect d = GetParam();
    const auto conv = conversation(d);
    fake_.script("POST", d.path, stream_reply(d, {"你好", "，", "世界"}));

    // The odd spacing serves two checks at once. The request and the stored row must keep the
    // message byte for byte, while the title made from it must have its outer spaces cut and the
    // tab and line feed turned into single spaces.
    const auto out = send(conv, "  第一个\t问题\n是什么  ");
    EXPECT_TRUE(expect_ok(out, "send_ai_message").is_null());

    // Tokens in order, then ai:done with the bare id; nothing else (the
    // closing Ollama object carries an empty piece, passed on as it is).
    auto events = events_.all();
    // Dropping the empty pieces gives the three dialects the same event list, so the fixed indexes
    // 0 to 3 below hold for Ollama as well.
    std::erase_if(events,
                  [](const auto& e) { return e.name == "ai:token" && e.payload["content"] == ""; });
    // ASSERT rather than EXPECT: the indexes that follow would read past the end of a shorter
    // list.
    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].name, "ai:token");
        // The payload is an ordered JSON object, so its first entry is the first key written. This
        // pins the key order and not just the presence of the id.
        EXPECT_EQ(events[i].payload.begin().key(), "conversationId");
        EXPECT_EQ(events[i].payload["conversationId"], conv);
    }
    EXPECT_EQ(streamed(), "你好，世界");
    EXPECT_EQ(events[3].name, "ai:done");
    // Comparing the dumped text proves that the payload is the number itself: for conversation 1
    // it is `1`, not an object holding the id.
    EXPECT_EQ(events[3].payload.dump(), std::to_string(conv));

    // The request: model, messages, stream, the base instruction alone as
    // the system message (Anthropic carries it apart).
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = requests[0].json();
    auto key = body.begin();
    EXPECT_EQ(key.key(), "model");
    EXPECT_EQ(body["stream"], true);
    const auto msgs = body["messages"];
    // The user's message is looked up from the back because its index differs by dialect: a system
    // message can stand at the front of the list, while Anthropic has its system text outside it.
    EXPECT_EQ(msgs.back()["role"], "user");
    EXPECT_EQ(msgs.back()["content"], "  第一个\t问题\n是什么  ");

    // Stored: the user's text as sent, the answer with exactly endReason and
    // durationMs, no references, and the title from the user's text.
    const auto stored = messages(conv);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].role, "user");
    EXPECT_FALSE(stored[0].turn_meta_json.has_value());
    EXPECT_EQ(stored[1].role, "assistant");
    EXPECT_EQ(stored[1].content, "你好，世界");
    EXPECT_FALSE(stored[1].references_json.has_value());
    EXPECT_FALSE(stored[1].skill_calls_json.has_value());
    // An absent column parses as an empty object, so a missing meta shows up as a failed size
    // check below instead of an exception from the parser.
    const auto meta = ojson::parse(stored[1].turn_meta_json.value_or("{}"));
    // Exactly two keys: a turn that was neither continued nor failed must not carry autoContinued
    // or error, which other tests in this file find in the same object.
    ASSERT_EQ(meta.size(), 2u);
    EXPECT_EQ(meta.begin().key(), "endReason");
    EXPECT_EQ(meta["endReason"], "done");
    // The duration depends on the machine, so its type alone is checked. A negative or fractional
    // value would not parse as an unsigned number.
    EXPECT_TRUE(meta["durationMs"].is_number_unsigned());
    EXPECT_EQ(value<std::string>("SELECT title FROM ai_conversations WHERE id = ?1", conv),
              "第一个 问题 是什么");
}

// Four cut replies are scripted for one question: the first answer and three continuations. The
// last one is cut as well, so the turn has to stop by its own limit and not because the model
// finished.
TEST_P(PlainTurn, ACutAnswerIsContinuedThreeTimesAndThenNoticed) {
    const Dialect d = GetParam();
    const auto conv = conversation(d);
    const std::string cut = length_stop(d);
    // The pieces steer the fence check, which goes by the number of backquote runs so far. After
    // the first reply there is one run, so a block is open; the second adds none; the third brings
    // the count to two and closes it. Hence the first two continuations get the code-block
    // addition and the third does not.
    fake_.script("POST", d.path, stream_reply(d, {"甲", "```c"}, cut));
    fake_.script("POST", d.path, stream_reply(d, {"乙"}, cut));
    fake_.script("POST", d.path, stream_reply(d, {"丙```"}, cut));
    fake_.script("POST", d.path, stream_reply(d, {"丁"}, cut));

    expect_ok(send(conv, "写长文"), "send_ai_message");
    ASSERT_EQ(fake_.requests().size(), 4u);

    // Each continuation sends the whole answer so far and the instruction,
    // with the code-block addition while a fence is open.
    const std::string instruction =
        "上一条回答因长度限制被截断。请从断点处直接接着写，不要重复已经写过的内容，不要加开场白或总"
        "结。";
    const std::string fence = "你正写到一个代码块中间，直接续写代码，不要重新输出 ```。";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"甲```c", instruction + fence},
        {"甲```c乙", instruction + fence},
        {"甲```c乙丙```", instruction}};
    // Request 0 is the original question, so expected[i] belongs to request i + 1.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto msgs = request_messages(d.path, i + 1);
        // Guards the unsigned subtractions below: with fewer than three messages, size() - 3 would
        // wrap around to a huge index.
        ASSERT_GE(msgs.size(), 3u);
        EXPECT_EQ(msgs[msgs.size() - 2]["role"], "assistant");
        EXPECT_EQ(msgs[msgs.size() - 2]["content"], expected[i].first);
        EXPECT_EQ(msgs.back()["content"], expected[i].second);
        // The question stands directly before the joined answer. Earlier parts are therefore
        // merged into a single assistant message, rather than piling up as one answer and
        // instruction pair per continuation.
        EXPECT_EQ(msgs[msgs.size() - 3]["content"], "写长文");
    }

    const std::string notice =
        "\n\n> ⚠️ 已自动续写 3 次仍未写完。可以发送「继续」接着写，或到「设置 → 模型服务 → 编辑 "
        "→ "
        "单次回答上限 token」调大。";
    // The notice goes out as token content too, so what the user saw streaming equals the stored
    // answer compared two lines below.
    EXPECT_EQ(streamed(), "甲```c乙丙```丁" + notice);
    const auto stored = messages(conv);
    EXPECT_EQ(stored.back().content, "甲```c乙丙```丁" + notice);
    const auto meta = ojson::parse(stored.back().turn_meta_json.value_or("{}"));
    EXPECT_EQ(meta["autoContinued"], 3);
    EXPECT_EQ(names().back(), "ai:done");
}

// The provider string becomes the suffix of the test name. GoogleTest wants such suffixes unique
// and made of letters, digits and underscores, which a new dialect's provider has to respect as
// well.
INSTANTIATE_TEST_SUITE_P(Dialects, PlainTurn, ::testing::Values(kOpenAi, kAnthropic, kOllama),
                         [](const auto& info) { return std::string(info.param.provider); });

// The new question is message 31, after history 0 to 29. The last 20 of these are 11 to 30; 11 is
// odd and so an answer, which is dropped, leaving 19 plus the system message: 20 in the request.
// In the same way 10 gives 21 to 30, cut to 9 plus one, and 4 gives 27 to 30, cut to 3 plus one.
TEST_F(TurnTest, ContextOverflowRetriesWithTwentyTenAndFourMessages) {
    const auto conv = conversation(kOpenAi);
    // 30 stored messages, a question first and an answer last.
    for (int i = 0; i < 30; ++i) {
        exec("INSERT INTO ai_messages (conversation_id, role, content) VALUES (?1, ?2, ?3)", conv,
             i % 2 == 0 ? "user" : "assistant", "历史 " + std::to_string(i));
    }
    const std::string overflow =
        "This model's maximum context length is 8192 tokens (context_length_exceeded)";
    // Two ways to report an overflow: a 400 whose text speaks of the context length, and a 413
    // whose text does not mention it. Both must lead to a retry with a shorter history.
    fake_.script("POST", kOpenAi.path, openai_error_reply(400, overflow));
    fake_.script("POST", kOpenAi.path, openai_error_reply(413, "too large"));
    fake_.script("POST", kOpenAi.path, stream_reply(kOpenAi, {"短答"}));

    expect_ok(send(conv, "新问题"), "send_ai_message");
    // The window of 20 starts at an answer and moves to the next question;
    // so do those of 10 and 4.
    EXPECT_EQ(request_messages(kOpenAi.path, 0).size(), 20u);
    EXPECT_EQ(request_messages(kOpenAi.path, 1).size(), 10u);
    EXPECT_EQ(request_messages(kOpenAi.path, 2).size(), 4u);
    // An ai:error is sent for each failed attempt although the turn goes on and the command
    // succeeds. A listener therefore can't take ai:error as the end of a turn.
    EXPECT_EQ(names(), (std::vector<std::string>{"ai:error", "ai:error", "ai:token", "ai:done"}));
    EXPECT_EQ(
        events_.all()[0].payload["error"].get<std::string>().rfind("对话超出模型的上下文窗口", 0),
        0u);
    EXPECT_EQ(messages(conv).back().content, "短答");
}

// The three texts differ in their last digit so that the test can tell which attempt's error is
// kept. With the windows of 20, 10 and 4 used up there is no fourth attempt, and the third error
// becomes the result of the command.
TEST_F(TurnTest, ThreeOverflowsStoreAFailureCardWithTheLastText) {
    const auto conv = conversation(kOpenAi);
    for (const char* m :
         {"maximum context length 1", "maximum context length 2", "maximum context length 3"})
        fake_.script("POST", kOpenAi.path, openai_error_reply(400, m));

    const std::string error = expect_error(send(conv, "问"), "send_ai_message");
    EXPECT_NE(error.find("maximum context length 3"), std::string::npos);
    EXPECT_EQ(names(), (std::vector<std::string>{"ai:error", "ai:error", "ai:error"}));
    const auto stored = messages(conv);
    // The user's row stays even though the model gave no answer, and the failure is stored as an
    // assistant row with empty content and the error in its meta.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, "");
    const auto meta = ojson::parse(stored[1].turn_meta_json.value_or("{}"));
    EXPECT_EQ(meta["endReason"], "error");
    EXPECT_EQ(meta["error"], error);
    // The conversation keeps the title the fixture gave it: here a failed turn does not derive one
    // from the question.
    EXPECT_EQ(value<std::string>("SELECT title FROM ai_conversations WHERE id = ?1", conv),
              "新对话");
}

TEST_F(TurnTest, AFailedStreamStoresItsPartialAnswerAsAFailureCard) {
    const auto conv = conversation(kOpenAi);
    velmora::test::ScriptedStream s;
    s.text_pieces = {"半截", "<!--refs:[1]-->"};
    // With neither an end marker nor a stop reason, the close of the connection can't pass for a
    // finished answer. The pieces received until then count as partial.
    s.end_marker = false;
    s.stop_reason = "";
    fake_.script("POST", kOpenAi.path,
                 velmora::test::sse_reply(velmora::test::openai_stream_events(s)));

    const std::string error = expect_error(send(conv, "问"), "send_ai_message");
    EXPECT_EQ(error, "AI 服务的响应在结束前中断（连接断开或服务端中途停止），回复不完整");
    // Both pieces, the refs comment included, had already been streamed when the failure showed.
    // The comment is taken out of the stored text only, so the row below holds just the first
    // piece.
    EXPECT_EQ(names(), (std::vector<std::string>{"ai:token", "ai:token", "ai:error"}));
    const auto stored = messages(conv);
    EXPECT_EQ(stored.back().content, "半截");
    EXPECT_EQ(ojson::parse(stored.back().turn_meta_json.value_or("{}"))["endReason"], "error");
}

TEST_F(TurnTest, OllamaErrorsCarryTheStatusAndTheBody) {
    const auto conv = conversation(kOllama);
    // The body is JSON with escaped quotes inside. The expected error repeats it character for
    // character, which shows that the message is built from the raw body and not from its parsed
    // error field.
    const std::string body = R"({"error":"model \"x\" not found, try pulling it first"})";
    fake_.script("POST", kOllama.path, velmora::test::text_reply(404, "application/json", body));

    const std::string error = expect_error(send(conv, "问"), "send_ai_message");
    EXPECT_EQ(error, "Ollama 返回错误 404 Not Found: " + body);
    ASSERT_EQ(names(), std::vector<std::string>{"ai:error"});
    EXPECT_EQ(events_.all()[0].payload["error"], error);
}

TEST_F(TurnTest, OllamaLinesSplitAcrossChunksAndAnUnterminatedLastLine) {
    const auto conv = conversation(kOllama);
    // One object split over two chunks, CRLF line ends, no done object, and
    // a last line without its line feed.
    fake_.script(
        "POST", kOllama.path,
        ndjson_reply({"{\"message\":{\"content\":\"前", "半\"},\"done\":false}\r\n", "not json\n",
                      "{\"error\":\"ignored\"}\n", "{\"message\":{\"content\":\"后\"}}"}));
    // The turn succeeds without a done object, unlike the OpenAI stream above that breaks off
    // without its end marker. The line that is not JSON and the one with an error field add
    // nothing and don't end the turn.
    expect_ok(send(conv, "问"), "send_ai_message");
    // The first two characters come from the object that was put together from two chunks, the
    // third from the last line, which has to be handled when the stream ends because no line feed
    // completes it.
    EXPECT_EQ(streamed(), "前半后");
    EXPECT_EQ(messages(conv).back().content, "前半后");
}

// Once part of an answer exists, a failing continuation no longer fails the turn. The command
// returns ok, the second ai:token carries the notice, and the row ends as done.
TEST_F(TurnTest, AFailedContinuationEndsWithANoticeAndNoErrorEvent) {
    const auto conv = conversation(kOpenAi);
    fake_.script("POST", kOpenAi.path, stream_reply(kOpenAi, {"开头"}, "length"));
    fake_.script("POST", kOpenAi.path, openai_error_reply(500, "boom"));

    expect_ok(send(conv, "问"), "send_ai_message");
    EXPECT_EQ(names(), (std::vector<std::string>{"ai:token", "ai:token", "ai:done"}));
    const auto stored = messages(conv).back();
    EXPECT_TRUE(stored.content.starts_with(
        "开头\n\n> ⚠️ 自动续写失败（服务端暂时故障"));
    EXPECT_TRUE(stored.content.ends_with("），以上内容不完整，可以发送「继续」重试。"));
    const auto meta = ojson::parse(stored.turn_meta_json.value_or("{}"));
    EXPECT_EQ(meta["endReason"], "done");
    // The attempt is counted although it brought no text.
    EXPECT_EQ(meta["autoContinued"], 1);
}

// An answer of nothing but white space gives the model nothing to continue from, so the length
// stop leads straight to the notice. Its ending differs from that of the notice after three
// continuations, which tells the two wordings apart.
TEST_F(TurnTest, ABlankCutAnswerGetsTheNoticeWithoutAContinuation) {
    const auto conv = conversation(kOpenAi);
    fake_.script("POST", kOpenAi.path, stream_reply(kOpenAi, {"  \n"}, "length"));
    expect_ok(send(conv, "问"), "send_ai_message");
    EXPECT_EQ(fake_.requests().size(), 1u);
    EXPECT_TRUE(messages(conv).back().content.ends_with("（留空为服务商默认）。"));
}

class RetrievalTurn : public TurnTest {
  protected:
    // Returns 0 after a recorded failure, so a test carries on with an id that won't match instead
    // of reading an empty result.
    std::int64_t note(const std::string& title, const std::string& content) {
        auto n = velmora::database::notes::create_note(*state_->db, {title, content, std::nullopt});
        EXPECT_TRUE(n.has_value());
        return n ? n->id : 0;
    }
};

// The prompt numbers the retrieved notes from 1, and the model cites those numbers rather than
// ids. With two candidates, [2,2,9] yields the second note once: the repeat is merged and 9 is out
// of range.
TEST_F(RetrievalTurn, CitedNumbersBecomeNoteIdsAndTheCommentIsNotStored) {
    const auto first = note("向量数据库", "向量数据库的索引");
    const auto second = note("随笔", "提到向量数据库");
    const auto conv = conversation(kOpenAi);
    fake_.script("POST", kOpenAi.path, stream_reply(kOpenAi, {"答案", "\n\n<!--refs:[2,2,9]-->"}));

    expect_ok(send(conv, "向量数据库", true), "send_ai_message");
    const auto system = request_messages(kOpenAi.path)[0]["content"].get<std::string>();
    EXPECT_NE(system.find("[1] 标题: 向量数据库"), std::string::npos);
    EXPECT_NE(system.find("[2] 标题: 随笔"), std::string::npos);
    EXPECT_NE(system.find("`<!--refs:[编号,编号]-->`"), std::string::npos);

    const auto stored = messages(conv).back();
    // The two line feeds before the comment are gone as well, not just the comment.
    EXPECT_EQ(stored.content, "答案");
    EXPECT_EQ(stored.references_json,
              std::optional<std::string>("[" + std::to_string(second) + "]"));
    (void)first;
}

TEST_F(RetrievalTurn, AnAnswerWithoutCommentCitesEveryRetrievedNote) {
    const auto a = note("向量数据库", "x");
    const auto b = note("向量", "数据库");
    const auto conv = conversation(kOpenAi);
    fake_.script("POST", kOpenAi.path, stream_reply(kOpenAi, {"答案"}));
    expect_ok(send(conv, "向量数据库", true), "send_ai_message");
    // Without a report from the model the references fall back to the whole retrieval, in the
    // order in which the notes were found.
    EXPECT_EQ(messages(conv).back().references_json,
              std::optional<std::string>("[" + std::to_string(a) + "," + std::to_string(b) + "]"));
}

// Retrieval runs before the user's message is stored and before the first request. A failure there
// leaves no row, event or request, in contrast to a failing model call, which leaves a failure
// card.
TEST_F(RetrievalTurn, AFailingSearchEndsTheTurnBeforeAnythingIsStored) {
    const auto conv = conversation(kOpenAi);
    exec("DROP TABLE notes_fts");
    exec("DROP TABLE notes");
    const std::string error = expect_error(send(conv, "向量", true), "send_ai_message");
    EXPECT_NE(error.find("数据库错误"), std::string::npos);
    EXPECT_TRUE(messages(conv).empty());
    EXPECT_TRUE(events_.all().empty());
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RetrievalTurn, ALargeChineseAttachmentWithRetrievalOnSucceeds) {
    std::string content;
    for (int i = 0; i < 60000; ++i) {
        // 7919 shares no factor with 20000, so the text runs through 20000 different characters
        // before it repeats. They lie between U+4E00 and U+9C1F, where UTF-8 takes three bytes: i
        // = 1 gives U+6CEF, written E6 B3 AF. The whole text is 180000 bytes.
        const char32_t c = 0x4E00 + static_cast<char32_t>((i * 7919) % 20000);
        content += static_cast<char>(0xE0 | (c >> 12));
        content += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        content += static_cast<char>(0x80 | (c & 0x3F));
    }
    // Thirty bytes are exactly ten characters; a length not divisible by three would cut one in
    // half and leave invalid UTF-8. The note shares these characters with the attachment and none
    // with the message.
    note("相关", content.substr(0, 30));
    const auto conv = conversation(kOpenAi);
    fake_.script("POST", kOpenAi.path, stream_reply(kOpenAi, {"读完了"}));
    auto args = send_args(conv, "总结附件", true);
    args["attachments"] = nlohmann::json::array({{{"kind", "text"},
                                                  {"filePath", "/tmp/a.txt"},
                                                  {"displayName", "a.txt"},
                                                  {"content", content}}});

    expect_ok(invoker_.call("send_ai_message", args), "send_ai_message");
    const auto user = request_messages(kOpenAi.path).back()["content"].get<std::string>();
    // Comparing the whole text shows that the attachment reaches the model uncut, ahead of the
    // message and apart from the retrieved note, which goes into the system message.
    EXPECT_EQ(user, "📎 用户附带了 1 个附件，内容如下：\n\n## 附件 1: a.txt （文本）\n```\n" +
                        content + "\n```\n\n---\n\n总结附件");
    EXPECT_NE(
        request_messages(kOpenAi.path)[0]["content"].get<std::string>().find("[1] 标题: 相关"),
        std::string::npos);
    EXPECT_EQ(messages(conv).back().content, "读完了");
}

// Two kinds of bad argument: a value of the wrong type, and a list entry that lacks a field its
// kind requires. The second error has to name that field, so the caller can see what is missing.
TEST_F(TurnTest, AttachmentArgumentsAreCheckedBeforeAnythingRuns) {
    const auto conv = conversation(kOpenAi);
    auto args = send_args(conv, "问");
    args["attachments"] = "not a list";
    EXPECT_TRUE(expect_error(invoker_.call("send_ai_message", args), "send_ai_message")
                    .starts_with("invalid args `attachments` for command `send_ai_message`"));
    args["attachments"] = nlohmann::json::array(
        {{{"kind", "excel"}, {"filePath", "a"}, {"displayName", "a"}, {"markdown", ""}}});
    EXPECT_NE(
        expect_error(invoker_.call("send_ai_message", args), "send_ai_message").find("totalRows"),
        std::string::npos);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_TRUE(messages(conv).empty());
}

TEST_F(TurnTest, AConversationWithATitleKeepsIt) {
    const auto conv = conversation(kOpenAi);
    // Any title other than the initial one counts as the user's choice. The first test in this
    // file shows the opposite case, where the initial title is replaced after the first answer.
    exec("UPDATE ai_conversations SET title = '我的标题' WHERE id = ?1", conv);
    fake_.script("POST", kOpenAi.path, stream_reply(kOpenAi, {"答"}));
    expect_ok(send(conv, "问题"), "send_ai_message");
    EXPECT_EQ(value<std::string>("SELECT title FROM ai_conversations WHERE id = ?1", conv),
              "我的标题");
}

// The id does not exist in the fresh database. The lookup error is returned by the command alone,
// with no ai:error, as no model call was reached.
TEST_F(TurnTest, AMissingConversationFailsWithoutEvents) {
    EXPECT_EQ(expect_error(send(987654, "问"), "send_ai_message"),
              "数据库错误: Query returned no rows");
    EXPECT_TRUE(events_.all().empty());
}

}  // namespace
