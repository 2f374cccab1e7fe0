// Writing assistance: the messages each action form builds on a real
// database, the events in order on the event-stream and the Ollama roads,
// the failures before and during a stream, and the cancel of every running
// writing-assist generation.
#include "services/ai_assist/write_assist.h"

#include <gtest/gtest.h>

#include "write_fixture.h"

namespace {

using nlohmann::json;
using write_test::ndjson_reply;
using write_test::ojson;
using write_test::stream_reply;
namespace assist = velmora::services::ai_assist;

// The system messages differ by only a few words, and comparing them in full shows which form was
// chosen. This one belongs to a custom instruction, the next to a stored template, kOther to the
// fallback, and kSummarize to the summarize action once its row is gone.
constexpr const char* kStrict =
    "你是一个写作助手。请严格按照用户的指令处理文本，只输出最终结果，不要额外解释。使用中文。";
constexpr const char* kTemplate =
    "你是一个写作助手。请按照用户的指令处理文本，只输出最终结果，不要额外解释。使用中文。";
constexpr const char* kOther = "你是一个写作助手。请按照用户的要求处理文本。使用中文。";
constexpr const char* kSummarize = "你是一个写作助手。请对以下文本进行简洁的总结概括。使用中文。";
// In the fallback form the context is a user turn of its own. This fixed assistant turn answers
// it, so that the roles still alternate when the selected text follows.
constexpr const char* kAck = "好的，我已了解上下文。请提供需要处理的文本。";

ojson msg(const std::string& role, const std::string& content) {
    return ojson{{"role", role}, {"content", content}};
}

// The message builder is called directly on the database, so these tests need neither a model nor
// the fake server.
class WriteMessagesTest : public test_support::StateCommandTest {
  protected:
    ojson messages(const std::string& action, const std::string& selected,
                   std::optional<std::string> context = std::nullopt) {
        return assist::write_assist_messages(*state_->db, {action, selected, std::move(context)});
    }
};

TEST_F(WriteMessagesTest, CustomInstructionTemplateAndFallbackForms) {
    // Template 7 is switched off here and is still used below: the enabled flag does not stop an
    // action that names the template by id. The bars keep the four placeholders apart, so
    // "处理：正文|||zh-CN" shows an empty context and title between them.
    exec(
        "UPDATE prompt_templates SET enabled = 0, prompt = '处理：{{selection}}|{{context}}|"
        "{{title}}|{{language}}' WHERE id = 7");
    struct Case {
        const char* what;
        std::string action;
        std::optional<std::string> context;
        ojson expected;
    };
    // An instruction is trimmed, and a blank one counts as none, which leads to the fallback. An
    // empty context drops its whole section along with the heading. The id follows integer parsing
    // that takes a plus sign but no leading blank, so "+7" finds the template and " 7" does not.
    // An id without a row falls back too and raises no error.
    const std::vector<Case> cases = {
        {"custom with context", "custom:  改成诗  ", "<p>背景</p>",
         ojson::array(
             {msg("system", kStrict),
              msg("user",
                  "【指令】\n改成诗\n\n【上下文（参考）】\n背景\n\n【待处理文本】\n正文")})},
        {"custom without context", "custom:改成诗", "",
         ojson::array(
             {msg("system", kStrict), msg("user", "【指令】\n改成诗\n\n【待处理文本】\n正文")})},
        {"custom of blanks is no instruction", "custom:   ", std::nullopt,
         ojson::array({msg("system", kOther), msg("user", "正文")})},
        {"disabled template 7", "prompt:7", std::nullopt,
         ojson::array({msg("system", kTemplate), msg("user", "处理：正文|||zh-CN")})},
        {"template id with a plus sign", "prompt:+7", std::nullopt,
         ojson::array({msg("system", kTemplate), msg("user", "处理：正文|||zh-CN")})},
        {"template id that is a letter", "prompt:x", std::nullopt,
         ojson::array({msg("system", kOther), msg("user", "正文")})},
        {"template id after a space", "prompt: 7", std::nullopt,
         ojson::array({msg("system", kOther), msg("user", "正文")})},
        {"template that does not exist", "prompt:999", std::nullopt,
         ojson::array({msg("system", kOther), msg("user", "正文")})},
        {"unknown action with context", "polish", "上下文",
         ojson::array({msg("system", kOther),
                       msg("user", "以下是笔记的上下文内容（供参考）：\n上下文"),
                       msg("assistant", kAck), msg("user", "正文")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(messages(c.action, "正文", c.context), c.expected);
    }
}

TEST_F(WriteMessagesTest, BuiltInCodesUseTheirRowUntilItIsDeleted) {
    // The prompt is read before the row is deleted, to compare it with the message built from it.
    // A difference means the placeholder was replaced and the raw template was not sent.
    auto row_prompt =
        value<std::string>("SELECT prompt FROM prompt_templates WHERE builtin_code = 'summarize'");
    auto with_row = messages("summarize", "正文");
    EXPECT_EQ(with_row[0], msg("system", kTemplate));
    EXPECT_NE(with_row[1]["content"].get<std::string>(), row_prompt);  // selection filled in
    exec("DELETE FROM prompt_templates WHERE builtin_code = 'summarize'");
    // Without its row the code still has a system message of its own, not the general fallback,
    // and the selected text is sent alone.
    EXPECT_EQ(messages("summarize", "正文"),
              ojson::array({msg("system", kSummarize), msg("user", "正文")}));
}

TEST_F(WriteMessagesTest, TextsAreStrippedOfTagsAndTheContextCutTo500Characters) {
    // The template needs {{context}} in it, or the prompt:7 round of the loop below would have no
    // context to look for.
    exec("UPDATE prompt_templates SET prompt = '{{selection}}{{context}}' WHERE id = 7");
    std::string long_context;
    for (int i = 0; i < 2000; ++i) long_context += i % 2 ? "字" : "a";
    // One-byte and three-byte characters alternate, so 500 characters are 250 pairs of four bytes,
    // 1000 bytes in all. A limit counted in bytes would stop after half of them.
    std::string cut = long_context.substr(0, 250 * (1 + 3));  // 250 pairs of "a字"

    // A bold word and a lone ">": tags and the ">" go, both spaces stay.
    EXPECT_EQ(messages("polish", "一个 <b>词</b> 和 > 号")[1]["content"], "一个 词 和  号");
    // A lone "<" loses everything up to the next ">" or to the end.
    EXPECT_EQ(messages("polish", "if a < b then c > d")[1]["content"], "if a  d");
    EXPECT_EQ(messages("polish", "x < y")[1]["content"], "x ");
    for (std::string action : {"custom:改", "prompt:7", "polish"}) {
        SCOPED_TRACE(action);
        // dump leaves characters outside ASCII as they are, so the cut can be searched for
        // directly. In the source the character after it is an "a"; finding the cut without that
        // "a" behind it puts the limit at exactly 500.
        auto out = messages(action, "正文", long_context).dump();
        EXPECT_NE(out.find(cut), std::string::npos);
        EXPECT_EQ(out.find(cut + "a"), std::string::npos);
    }
    // The replacements run one after another over the whole text.
    exec("UPDATE prompt_templates SET prompt = '[{{selection}}]' WHERE id = 7");
    // The selection is filled in before the context, so a {{context}} written in the selected text
    // is replaced as well. Another order of the replacements would change this result.
    EXPECT_EQ(messages("prompt:7", "看 {{context}}", "背景")[1]["content"], "[看 背景]");
}

class WriteAssistTest : public write_test::WriteCommandTest {};

TEST_F(WriteAssistTest, TokensThenDoneOnTheEventStreamRoads) {
    // Both event-stream formats must give the same events, so one body serves the two. The
    // recorder is cleared each round, or the second count would include the events of the first.
    for (const auto* d : {&write_test::kOpenAi, &write_test::kAnthropic}) {
        SCOPED_TRACE(d->name);
        use_model(*d);
        events_.clear();
        fake_.script("POST", d->path, stream_reply(*d, {"你", "好", "！"}));
        EXPECT_TRUE(
            ok("ai_write_assist", {{"action", "rewrite"}, {"selectedText", "x"}}).is_null());
        auto all = events();
        // Three pieces give three token events, and one done event with an empty payload closes
        // them. The command itself returns null, so a listener gets the text only through the
        // tokens.
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all[0], (std::pair<std::string, ojson>{"ai-write:token", "你"}));
        EXPECT_EQ(all[2].second, "！");
        EXPECT_EQ(all[3], (std::pair<std::string, ojson>{"ai-write:done", ""}));
    }
}

TEST_F(WriteAssistTest, FailuresBeforeTheStreamEmitNothing) {
    // Without a model the command fails before it sends a request, and the message tells the user
    // where to add one.
    exec("DELETE FROM ai_models");
    EXPECT_EQ(error("ai_write_assist", {{"action", "rewrite"}, {"selectedText", "x"}}),
              "未找到: 尚未配置任何模型服务，请到「设置 → 模型服务」添加");

    use_model(write_test::kOpenAi);
    fake_.script("POST", write_test::kOpenAi.path,
                 velmora::test::openai_error_reply(401, "bad key"));
    EXPECT_FALSE(error("ai_write_assist", {{"action", "rewrite"}, {"selectedText", "x"}}).empty());

    use_model(write_test::kOllama);
    fake_.script("POST", "/api/chat",
                 velmora::test::text_reply(404, "application/json", R"({"error":"no model"})"));
    EXPECT_EQ(error("ai_write_assist", {{"action", "rewrite"}, {"selectedText", "x"}}),
              R"(Ollama 返回错误 404 Not Found: {"error":"no model"})");
    // In all three failures the caller learns of the error from the command alone. An error event
    // is sent only once a stream has begun.
    EXPECT_TRUE(events().empty());
    // The registry is empty again after every ending.
    EXPECT_TRUE(state_->generations.flags(-1)->empty());
}

TEST_F(WriteAssistTest, ABrokenEventStreamReportsTheErrorAfterItsTokens) {
    use_model(write_test::kOpenAi);
    auto reply = stream_reply(write_test::kOpenAi, {"半"});
    reply.steps.pop_back();  // no finish and no [DONE]
    reply.steps.pop_back();
    reply.end = velmora::test::FakeEnd::Reset;
    fake_.script("POST", write_test::kOpenAi.path, reply);
    auto text = error("ai_write_assist", {{"action", "rewrite"}, {"selectedText", "x"}});
    auto all = events();
    ASSERT_FALSE(all.empty());
    // The last event is checked and not the total. The same text reaches the user twice, as the
    // event and as the error of the command, and no done event may follow it.
    EXPECT_EQ(all.back().first, "ai-write:error");
    EXPECT_EQ(all.back().second, text);
    EXPECT_EQ(events_.count("ai-write:done"), 0u);
}

TEST_F(WriteAssistTest, OllamaLinesSplitAcrossPiecesWithCrlfAndAnEarlyDone) {
    use_model(write_test::kOllama);
    // The first piece ends in the middle of the key "content", so the reader has to collect bytes
    // until a line feed. The empty line and the one that is not JSON are skipped without an error.
    // The line with done true still delivers its own text, and the one after it is ignored.
    fake_.script("POST", "/api/chat",
                 ndjson_reply({R"({"message":{"content":"春"},"done":false})"
                               "\r\n{\"message\":{\"con",
                               "tent\":\"眠\"},\"done\":false}\r\n\r\nnot json\n",
                               R"({"message":{"content":"不觉晓"},"done":true})"
                               "\n",
                               R"({"message":{"content":"多余"},"done":false})"
                               "\n"}));
    EXPECT_TRUE(ok("ai_write_assist", {{"action", "continue"}, {"selectedText", "x"}}).is_null());
    EXPECT_EQ(tokens(), "春眠不觉晓");
    EXPECT_EQ(events().back().first, "ai-write:done");

    // A last line without its line feed still counts.
    events_.clear();
    // There is no line feed and no done line here, so what is left in the buffer has to be read
    // when the stream ends, and that ending counts as normal.
    fake_.script("POST", "/api/chat",
                 ndjson_reply({R"({"message":{"content":"尾"},"done":false})"}));
    ok("ai_write_assist", {{"action", "continue"}, {"selectedText", "x"}});
    EXPECT_EQ(tokens(), "尾");
}

TEST_F(WriteAssistTest, ABrokenOllamaStreamFailsWithTheReadError) {
    use_model(write_test::kOllama);
    fake_.script("POST", "/api/chat",
                 ndjson_reply({R"({"message":{"content":"一"},"done":false})"
                               "\n"},
                              velmora::test::FakeEnd::Reset));
    auto text = error("ai_write_assist", {{"action", "continue"}, {"selectedText", "x"}});
    EXPECT_TRUE(text.starts_with("流读取错误: ")) << text;
    auto all = events();
    // Exactly two events: the token received before the break is kept, and the error takes the
    // place of done.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (std::pair<std::string, ojson>{"ai-write:token", "一"}));
    EXPECT_EQ(all[1].first, "ai-write:error");
}

TEST_F(WriteAssistTest, CancelStopsEveryWritingAssistButNotAChat) {
    EXPECT_TRUE(ok("cancel_ai_write_assist").is_null());  // nothing running

    use_model(write_test::kOllama);
    // A default reply is used because two requests will ask for it. Silence keeps both streams
    // open after their first token, so the generations are still running when the cancel arrives.
    fake_.set_default("POST", "/api/chat",
                      ndjson_reply({R"({"message":{"content":"开"},"done":false})"
                                    "\n"},
                                   velmora::test::FakeEnd::Silence));
    // A chat is registered under its own id, 42, while writing assistance uses -1. This is how the
    // test can see that the cancel reaches only one of the two groups.
    auto chat = state_->generations.register_generation(42);
    ASSERT_TRUE(chat);

    test_support::ReplyRecorder replies;
    // The commands are dispatched without waiting for their answers. A call through ok would wait
    // for a stream that does not end by itself.
    for (int i = 0; i < 2; ++i)
        invoker_.dispatcher().dispatch_command(invoker_.invocation(
            "ai_write_assist", json{{"action", "continue"}, {"selectedText", "x"}}, replies));
    // Both tokens must have arrived before the cancel. By then both generations are registered and
    // reading, while an earlier cancel could miss one that had not started.
    ASSERT_TRUE(test_support::wait_until([&] { return events_.count("ai-write:token") == 2; }));
    EXPECT_EQ(state_->generations.flags(-1)->size(), 2u);

    EXPECT_TRUE(ok("cancel_ai_write_assist").is_null());
    // The answers are complete only after the runtime has come to rest; read earlier, the list
    // could be short.
    invoker_.runtime().wait_idle();
    auto answers = replies.replies();
    ASSERT_EQ(answers.size(), 2u);
    // A cancelled generation ends like a finished one: the command succeeds with null and a done
    // event is sent, so listeners need no separate case for it.
    for (const auto& a : answers) {
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.json_text, "null");
    }
    EXPECT_EQ(events_.count("ai-write:done"), 2u);
    EXPECT_TRUE(state_->generations.flags(-1)->empty());
    // The chat's flag is not set and its entry is still registered, although the entries under -1
    // are gone.
    EXPECT_FALSE((*chat)->cancelled());
    EXPECT_EQ(state_->generations.flags(42)->size(), 1u);
}

}  // namespace
