// The tool-calling chat turn through send_ai_message against the AI service
// fake with multi-round scripts, in both event-stream dialects: the
// conversation of three tool rounds and the closing round (what each
// request carries, the events in order, what is stored), a cut round that
// is continued, a failed round, a stop during a tool call, hostile tool
// arguments, and Ollama models, which take the plain turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "database/mcp.h"
#include "database/notes.h"
#include "services/ai/tool_turn.h"
#include "turn_fixture.h"

namespace {

using namespace turn_test;
using velmora::test::FakeEnd;
using velmora::test::ScriptedStream;
using velmora::test::ScriptedToolCall;

// Has to equal the program's closing instruction byte for byte, as the test below compares the end
// of the system text with it. The adjacent literals join into one string, so their breaks don't
// matter.
const std::string kClosing =
    "工具调用次数已达上限，工具不再可用。请基于你已经从工具拿到的信息，直接给出最终中文答复。绝对不"
    "要"
    "再输出 <tool_call>、<tool_use>、```tool_call、functions.xxx(...) "
    "等任何形式的工具调用语法或代码块；如果信息不足以回答，明确告诉用户笔记里没有相关内容。";

// Converts to std::string first: comparing two const char* values would compare addresses instead
// of the provider names.
bool is_anthropic(const Dialect& d) {
    return std::string(d.provider) == kAnthropic.provider;
}

// One round of the model in the dialect: text, then the tool calls.
velmora::test::FakeReply round_reply(const Dialect& d, std::vector<std::string> text,
                                     std::vector<ScriptedToolCall> calls, std::string stop = "") {
    ScriptedStream s;
    s.text_pieces = std::move(text);
    s.tool_calls = std::move(calls);
    // Without an explicit stop, the reason follows from the calls, as a real service would report
    // it: calls give tool_use or tool_calls, none give end_turn or stop. A caller passes its own,
    // such as length, to script a cut round. The test reads s.tool_calls because the parameter has
    // been moved from by now.
    if (stop.empty()) {
        if (is_anthropic(d))
            stop = s.tool_calls.empty() ? "end_turn" : "tool_use";
        else
            stop = s.tool_calls.empty() ? "stop" : "tool_calls";
    }
    s.stop_reason = stop;
    if (is_anthropic(d)) return velmora::test::sse_reply(velmora::test::anthropic_stream_events(s));
    return velmora::test::sse_reply(velmora::test::openai_stream_events(s));
}

class ToolTurn : public TurnTest {
  protected:
    // Same arguments as the plain turn except for useSkills, which is what asks for the
    // tool-calling turn. Retrieval stays off unless a test turns it on.
    ojson tool_args(std::int64_t conv, const std::string& message, bool rag = false) {
        auto args = send_args(conv, message, rag);
        args["useSkills"] = true;
        return args;
    }
    test_support::CallOutcome send_tools(std::int64_t conv, const std::string& message,
                                         bool rag = false) {
        return invoker_.call("send_ai_message", tool_args(conv, message, rag));
    }
    // Counts from 0 and only over requests at the dialect's path, because the increment sits
    // behind the path check. A missing request is recorded as a failure and yields an empty
    // object, so the test can go on and report more.
    ojson request(const Dialect& d, std::size_t n) {
        std::size_t seen = 0;
        for (const auto& r : fake_.requests())
            if (r.path == d.path && seen++ == n) return r.json();
        ADD_FAILURE() << "no request " << n;
        return ojson::object();
    }
    // The system text of a request in either dialect.
    std::string system_of(const Dialect& d, const ojson& body) {
        // Anthropic takes the system text as a field of the body, whereas the OpenAI dialect sends
        // it as the first message.
        if (is_anthropic(d)) return body.value("system", "");
        return body["messages"][0]["content"].get<std::string>();
    }
    // An absent column becomes JSON null, which has size 0 and contains no keys, so those checks
    // can be written without testing the optional first.
    ojson stored_json(const std::optional<std::string>& text) {
        return ojson::parse(text.value_or("null"));
    }
};

class ToolTurnPerDialect : public ToolTurn, public ::testing::WithParamInterface<Dialect> {};

// Covers the longest path of a tool turn: three rounds that may call tools, then a closing one
// that may not. The four scripted replies are used up in order, one per request.
TEST_P(ToolTurnPerDialect, ThreeToolRoundsRunToTheClosingRound) {
    const Dialect d = GetParam();
    exec("INSERT INTO tags (name) VALUES ('工作')");
    const auto note = velmora::database::notes::create_note(*state_->db, {"周报", "本周完成", {}});
    ASSERT_TRUE(note.has_value());
    const std::string note_args = "{\"id\": " + std::to_string(note->id) + "}";
    const auto conv = conversation(d);
    // Round 0: two calls; round 1: one call without an id; round 2: one
    // call; round 3 still asks for a tool, which is ignored.
    fake_.script("POST", d.path,
                 round_reply(d, {"先看看"},
                             {{"call_a", "list_tags", {"{}"}}, {"call_b", "get_today_tasks", {}}}));
    // The arguments are scripted in two fragments, as a stream delivers them. They have to be
    // joined before they parse: `{"id": ` and `1}` are not valid JSON on their own.
    fake_.script("POST", d.path, round_reply(d, {}, {{"", "get_note", {"{\"id\": ", "1}"}}}));
    fake_.script("POST", d.path, round_reply(d, {}, {{"call_c", "get_note", {note_args}}}));
    fake_.script("POST", d.path,
                 round_reply(d, {"最终", "答复"}, {{"call_d", "list_tags", {"{}"}}}));

    const auto out = send_tools(conv, "总结一下");
    ASSERT_TRUE(out.answer().ok) << out.answer().error();
    // Four requests for four rounds. The call in the last reply must not lead to a fifth.
    ASSERT_EQ(fake_.requests().size(), 4u);

    // Request 2 carries round 0's calls and then their results.
    const ojson second = request(d, 1);
    const ojson& m = second["messages"];
    if (is_anthropic(d)) {
        // system apart; user, assistant with text + two tool_use, one user
        // message with both tool_result blocks.
        ASSERT_EQ(m.size(), 3u) << m.dump();
        EXPECT_EQ(m[1]["role"], "assistant");
        EXPECT_EQ(m[1]["content"][0], (ojson{{"type", "text"}, {"text", "先看看"}}));
        EXPECT_EQ(m[1]["content"][1]["type"], "tool_use");
        EXPECT_EQ(m[1]["content"][1]["id"], "call_a");
        EXPECT_EQ(m[1]["content"][2]["name"], "get_today_tasks");
        EXPECT_EQ(m[2]["role"], "user");
        ASSERT_EQ(m[2]["content"].size(), 2u);
        EXPECT_EQ(m[2]["content"][0]["type"], "tool_result");
        EXPECT_EQ(m[2]["content"][0]["tool_use_id"], "call_a");
        EXPECT_EQ(m[2]["content"][1]["tool_use_id"], "call_b");
        EXPECT_TRUE(second.contains("tools"));
    } else {
        // Five messages here against three for Anthropic: the system text is a message of its own,
        // and each of the two results gets a separate tool message instead of sharing one user
        // message.
        ASSERT_EQ(m.size(), 5u) << m.dump();
        // The second call was scripted without any argument fragment, and it goes back to the
        // model with an empty arguments string rather than `{}`. The round's text travels in the
        // same message as its calls.
        EXPECT_EQ(m[2],
                  (ojson{{"role", "assistant"},
                         {"content", "先看看"},
                         {"tool_calls",
                          {{{"id", "call_a"},
                            {"type", "function"},
                            {"function", {{"name", "list_tags"}, {"arguments", "{}"}}}},
                           {{"id", "call_b"},
                            {"type", "function"},
                            {"function", {{"name", "get_today_tasks"}, {"arguments", ""}}}}}}}));
        EXPECT_EQ(m[3]["role"], "tool");
        EXPECT_EQ(m[3]["tool_call_id"], "call_a");
        EXPECT_EQ(m[4]["tool_call_id"], "call_b");
        EXPECT_EQ(second["tool_choice"], "auto");
    }
    // The call without an id got the turn's own, in request 3.
    const std::string third = request(d, 2).dump();
    // Searching the whole dumped body works for both dialects, which keep the id of a call in
    // different places.
    EXPECT_NE(third.find("call_auto_1_0"), std::string::npos);

    // The closing round: no tools, the closing instruction ends the system text.
    const ojson last = request(d, 3);
    EXPECT_FALSE(last.contains("tools"));
    EXPECT_FALSE(last.contains("tool_choice"));
    EXPECT_TRUE(system_of(d, last).ends_with("\n\n" + kClosing));
    // The request before the closing one must not have the instruction yet, since tools are still
    // on offer in round 2.
    EXPECT_FALSE(system_of(d, request(d, 2)).ends_with(kClosing));

    // Events: round, text, the calls (running, finished) ..., done.
    std::vector<std::string> want = {"ai:round",     "ai:token",     "ai:tool_call", "ai:tool_call",
                                     "ai:tool_call", "ai:tool_call", "ai:round",     "ai:tool_call",
                                     "ai:tool_call", "ai:round",     "ai:tool_call", "ai:tool_call",
                                     "ai:round",     "ai:token",     "ai:token",     "ai:done"};
    // A call gives two events, so round 0 counts 1 + 1 + 4, rounds 1 and 2 count 1 + 2 each, and
    // the closing round 1 + 2 tokens, then ai:done: 16 in all. The ignored call leaves no event.
    EXPECT_EQ(names(), want);
    const auto rounds = events_.named("ai:round");
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rounds[i].payload["round"], i);

    // Stored: the answer, four skill calls, three round texts.
    const auto stored = messages(conv);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, "最终答复");
    const ojson calls = stored_json(stored[1].skill_calls_json);
    // Two calls from round 0 and one each from rounds 1 and 2. The call of the closing round was
    // not run and is not stored either.
    ASSERT_EQ(calls.size(), 4u) << calls.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : calls[0].items()) keys.push_back(k);
    // The stored text is parsed into ordered JSON, which keeps the keys as written, so this pins
    // their order as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "argsJson", "result", "status", "round",
                                              "durationMs"}));
    EXPECT_EQ(calls[0]["status"], "ok") << calls[0].dump();
    EXPECT_EQ(calls[2]["id"], "call_auto_1_0");
    EXPECT_EQ(calls[2]["round"], 1);
    EXPECT_EQ(calls[3]["argsJson"], note_args);
    // The note's content in the result proves that the tool really ran against the database.
    EXPECT_NE(calls[3]["result"].get<std::string>().find("本周完成"), std::string::npos);
    const ojson meta = stored_json(stored[1].turn_meta_json);
    EXPECT_EQ(meta["endReason"], "done");
    // One entry per tool round, with empty strings for rounds that wrote nothing, so that the
    // index stays equal to the round number. The closing round's text is the answer itself and is
    // not repeated here.
    EXPECT_EQ(meta["roundTexts"], (ojson{"先看看", "", ""}));
    EXPECT_EQ(value<std::string>("SELECT title FROM ai_conversations WHERE id = ?1", conv),
              "总结一下");
}

TEST_P(ToolTurnPerDialect, AnAnswerWithoutToolCallsEndsTheTurnInRoundZero) {
    const Dialect d = GetParam();
    const auto conv = conversation(d);
    // A role preset, a scope folder and an attached note: the prompt takes
    // the first two, the tool turn never sends attached notes.
    const auto preset = exec(
        "INSERT INTO prompt_templates (title, prompt, enabled) VALUES ('角色', '你是严谨的编辑', "
        "1)");
    const auto folder = exec("INSERT INTO folders (name) VALUES ('范围')");
    const auto note = velmora::database::notes::create_note(*state_->db, {"附", "附加正文", {}});
    ASSERT_TRUE(note.has_value());
    exec(
        "UPDATE ai_conversations SET preset_id = ?1, scope_folder_id = ?2, "
        "attached_note_ids = ?3 WHERE id = ?4",
        preset, folder, "[" + std::to_string(note->id) + "]", conv);
    fake_.script("POST", d.path, round_reply(d, {"直接", "回答"}, {}));

    ASSERT_TRUE(send_tools(conv, "你好").answer().ok);
    // Round 0 is announced before it is known whether the model will call a tool, so even a direct
    // answer begins with ai:round.
    EXPECT_EQ(names(), (std::vector<std::string>{"ai:round", "ai:token", "ai:token", "ai:done"}));
    const auto stored = messages(conv);
    EXPECT_EQ(stored.back().content, "直接回答");
    EXPECT_FALSE(stored_json(stored.back().turn_meta_json).contains("roundTexts"));  // none
    EXPECT_EQ(value<std::string>("SELECT title FROM ai_conversations WHERE id = ?1", conv), "你好");

    const ojson body = request(d, 0);
    EXPECT_GE(body["tools"].size(), 8u);  // the built-ins and request_import at least
    const std::string system = system_of(d, body);
    // The three checks fix the order of the system text: base instruction first, the folder
    // restriction somewhere after it, the role preset at the very end.
    EXPECT_TRUE(system.starts_with("你是一个Velmora助手。"));
    EXPECT_NE(system.find("\n\n⚠️ 重要：本次对话已被用户限定在某个文件夹"),
              std::string::npos);
    EXPECT_TRUE(
        system.ends_with("\n\n【角色设定】\n你是严谨的编辑\n（角色设定影响语气与视角，但不改变上面"
                         "的工具使用原则。）"));
    // Searches the complete body, so the attached note's content can't have slipped in through the
    // system text, a message or a tool description.
    EXPECT_EQ(body.dump().find("附加正文"), std::string::npos);
}

// Ollama is left out because its models are sent to the plain turn even when tools are requested;
// the last test covers that.
INSTANTIATE_TEST_SUITE_P(Dialects, ToolTurnPerDialect, ::testing::Values(kOpenAi, kAnthropic),
                         [](const auto& info) { return std::string(info.param.provider); });

// Three calls use up the tool rounds and the closing round stays silent, which would leave an
// empty row. The turn still counts as successful and stores a text that tells the user how many
// calls were made.
TEST_F(ToolTurn, RoundsOfOnlyToolCallsEndInTheEmptyAnswerText) {
    const auto conv = conversation(kOpenAi);
    for (int i = 0; i < 3; ++i)
        fake_.script("POST", kOpenAi.path, round_reply(kOpenAi, {}, {{"", "list_tags", {"{}"}}}));
    // The closing round writes nothing but tool syntax... then nothing at all.
    fake_.script("POST", kOpenAi.path, round_reply(kOpenAi, {}, {}));

    ASSERT_TRUE(send_tools(conv, "问").answer().ok);
    EXPECT_EQ(
        messages(conv).back().content,
        "（AI 调用了 3 "
        "次工具但未给出最终答复，可能是模型不支持当前协议或上下文不足，请稍后重试或换个模型）");
}

// The first reply is cut in the middle of a call: its arguments end after `{`. Such a call can't
// be run, so it is dropped, and the call from the continuation takes its place.
TEST_F(ToolTurn, ACutRoundIsContinuedAndItsContinuationsCallsRun) {
    const auto conv = conversation(kOpenAi);
    fake_.script("POST", kOpenAi.path,
                 round_reply(kOpenAi, {"前半"}, {{"call_x", "list_tags", {"{"}}}, "length"));
    fake_.script("POST", kOpenAi.path,
                 round_reply(kOpenAi, {"后半"}, {{"call_y", "list_tags", {"{}"}}}));
    fake_.script("POST", kOpenAi.path, round_reply(kOpenAi, {"完"}, {}));

    ASSERT_TRUE(send_tools(conv, "问").answer().ok);
    // One request for the cut round, one for its continuation and one for round 1: a continuation
    // belongs to the round it completes.
    ASSERT_EQ(fake_.requests().size(), 3u);
    // The continuation asks with the text so far and the continue instruction.
    const ojson cont = request(kOpenAi, 1)["messages"];
    // The text alone is handed back; the half-written call does not appear in the assistant
    // message.
    EXPECT_EQ(cont[cont.size() - 2], (ojson{{"role", "assistant"}, {"content", "前半"}}));
    EXPECT_EQ(cont.back()["role"], "user");
    // Round 1's request holds the joined text and only the continuation's call.
    const ojson next = request(kOpenAi, 2)["messages"];
    // Index 2 follows the system message and the question. To the next round the two halves look
    // like one uninterrupted answer.
    EXPECT_EQ(next[2]["content"], "前半后半");
    ASSERT_EQ(next[2]["tool_calls"].size(), 1u);
    EXPECT_EQ(next[2]["tool_calls"][0]["id"], "call_y");
    const auto stored = messages(conv).back();
    // Just the last round's text is the answer; the joined text of round 0 is not part of it.
    EXPECT_EQ(stored.content, "完");
    EXPECT_EQ(stored_json(stored.turn_meta_json)["autoContinued"], 1);
}

// Round 0 completes with its call and the request of round 1 fails. The work done so far must
// survive in the failure card, so that the user can see which tools had run.
TEST_F(ToolTurn, AFailedRoundStoresTheFailureCardWithTheCallsSoFar) {
    const auto conv = conversation(kOpenAi);
    fake_.script("POST", kOpenAi.path, round_reply(kOpenAi, {}, {{"c1", "list_tags", {"{}"}}}));
    fake_.script("POST", kOpenAi.path, velmora::test::openai_error_reply(500, "boom"));

    const auto out = send_tools(conv, "问");
    ASSERT_FALSE(out.answer().ok);
    const std::string failure = out.answer().error();
    // The failure is reported once as an event and once as the command's result, with the same
    // text, and no ai:done follows.
    EXPECT_EQ(events_.named("ai:error").size(), 1u);
    EXPECT_EQ(events_.named("ai:error")[0].payload["error"], failure);
    EXPECT_TRUE(events_.named("ai:done").empty());
    const auto stored = messages(conv).back();
    EXPECT_EQ(stored.role, "assistant");
    const ojson meta = stored_json(stored.turn_meta_json);
    EXPECT_EQ(meta["endReason"], "error");
    EXPECT_EQ(meta["error"], failure);
    EXPECT_EQ(stored_json(stored.skill_calls_json).size(), 1u);
}

// Stops the turn when a tool call starts.
class StopOnToolCall : public test_support::ChatEvents {
  public:
    // Keeps a reference, so the signal has to outlive this object.
    explicit StopOnToolCall(velmora::services::ai::CancelSignal& cancel) : cancel_(cancel) {}
    // The cancellation happens inside the turn's own call to emit, which makes the moment of the
    // stop exact without threads or waiting. The event is recorded first, so it stays in the list.
    // The event for the finished call cancels again, which changes nothing in the expected
    // outcome.
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        ChatEvents::emit(event, payload);
        if (event == "ai:tool_call") cancel_.cancel();
    }

  private:
    velmora::services::ai::CancelSignal& cancel_;
};

TEST_F(ToolTurn, AStopDuringAToolCallLetsItFinishAndStoresTheTurnAsStopped) {
    const auto conv = conversation(kOpenAi);
    // Two calls: the stop comes while the first runs, the second never starts.
    fake_.script("POST", kOpenAi.path,
                 round_reply(kOpenAi, {"查"},
                             {{"c1", "list_tags", {"{}"}}, {"c2", "get_today_tasks", {"{}"}}}));
    // Declared before the recorder that refers to it, and therefore destroyed after it.
    velmora::services::ai::CancelSignal cancel;
    StopOnToolCall events(cancel);

    // Calls the turn directly instead of send_ai_message, as the test has to hand in its own
    // cancel signal and its own event recorder.
    auto done = velmora::services::ai::run_chat_turn_with_tools(state_.get(), &events, *state_->db,
                                                                conv, "问", cancel);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(fake_.requests().size(), 1u);  // round 1 never went out
    std::vector<std::string> seen;
    for (const auto& e : events.all()) seen.push_back(e.name);
    // The two ai:tool_call events both belong to c1: started and finished. The next ai:round is
    // still announced before the stop takes effect, but no request follows it, and the turn closes
    // with ai:done rather than ai:error.
    EXPECT_EQ(seen, (std::vector<std::string>{"ai:round", "ai:token", "ai:tool_call",
                                              "ai:tool_call", "ai:round", "ai:done"}));
    const auto stored = messages(conv).back();
    // The text of round 0 is kept under roundTexts and not promoted to the answer, because the
    // round that would have written the answer did not run.
    EXPECT_EQ(stored.content, "");
    const ojson meta = stored_json(stored.turn_meta_json);
    EXPECT_EQ(meta["endReason"], "stopped");
    EXPECT_EQ(meta["roundTexts"], (ojson{"查"}));
    const ojson calls = stored_json(stored.skill_calls_json);
    ASSERT_EQ(calls.size(), 1u);
    // A stop must not leave a call stored as still running, since nothing would update that row
    // later.
    EXPECT_NE(calls[0]["status"], "running");
}

// A string, an object and a list stand where ids belong, followed by a path to a folder that does
// not exist and a query with SQL in it. The calls come in one round, so a failing one must not
// keep the others from being answered.
TEST_F(ToolTurn, HostileToolArgumentsGetTheToolsErrorsAndChangeNothing) {
    const auto note = velmora::database::notes::create_note(*state_->db, {"原样", "不变", {}});
    ASSERT_TRUE(note.has_value());
    const auto conv = conversation(kOpenAi);
    fake_.script(
        "POST", kOpenAi.path,
        round_reply(kOpenAi, {},
                    {{"h1", "get_note", {"{\"id\":\"1; DROP TABLE notes\"}"}},
                     {"h2", "find_related", {"{\"note_id\":{\"$gt\":0}}"}},
                     {"h3", "query_dataset", {"{\"dataset_id\":[1],\"metric\":\"rows\"}"}},
                     {"h4", "request_import", {"{\"path\":\"../../no/such/folder\"}"}},
                     {"h5",
                      "search_notes",
                      {"{\"query\":\"'); DELETE FROM notes; --\",\"limit\":100000000}"}}}));
    // The errors go back to the model as tool results and the turn carries on to a normal answer.
    fake_.script("POST", kOpenAi.path, round_reply(kOpenAi, {"好"}, {}));

    ASSERT_TRUE(send_tools(conv, "问").answer().ok);
    const ojson calls = stored_json(messages(conv).back().skill_calls_json);
    ASSERT_EQ(calls.size(), 5u);
    // The first four calls must be refused with the tool's own error text, recognisable by its
    // opening. The fifth has a valid form and is looked at separately.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i]["status"], "error") << calls[i].dump();
        EXPECT_TRUE(calls[i]["result"].get<std::string>().starts_with("工具 `")) << calls[i].dump();
    }
    // SQL in a search text is only text; the huge limit is not obeyed.
    if (calls[4]["status"] == "ok") {
        // With exceptions turned off, text that is not JSON gives a discarded value, which is no
        // array, so the count is checked only when the result is a list of hits.
        const auto hits = ojson::parse(calls[4]["result"].get<std::string>(), nullptr, false);
        if (hits.is_array()) {
            EXPECT_LE(hits.size(), 20u);
        }
    }
    // Checked in the database itself and not through the tools' answers: the one note still
    // exists, is not marked as deleted and has its old content.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM notes WHERE is_deleted = 0"), 1);
    EXPECT_EQ(value<std::string>("SELECT content FROM notes WHERE id = ?1", note->id), "不变");
    // The import call failed before the user was asked to confirm anything.
    EXPECT_EQ(events_.named("ai:import-request").size(), 0u);
}

// Runs a real MCP server as a child process, so it needs node on the machine and the package below
// the configured modules directory. The check for the script comes first, to report a missing
// install by its path.
TEST_F(ToolTurn, AnOutsideServersToolIsOfferedStartedAndCalled) {
    const std::string everything = std::string(VELMORA_MCP_NODE_MODULES) +
                                   "/@modelcontextprotocol/server-everything/dist/index.js";
    ASSERT_TRUE(std::filesystem::exists(everything)) << everything;
    ::setenv("SHELL", "/bin/sh", 1);
    velmora::database::mcp::McpServerInput in;
    in.name = "万物";
    in.command = "node";
    in.args = {everything, "stdio"};
    const auto server = velmora::database::mcp::insert_mcp_server(*state_->db, in);
    ASSERT_TRUE(server.has_value());
    // The name offered to the model carries the id of the server's row: for id 1 it is
    // mcp__1__echo. It is built from the inserted row, as the scripted call has to match it
    // exactly.
    const std::string name = "mcp__" + std::to_string(server->id) + "__echo";
    const auto conv = conversation(kAnthropic);
    fake_.script("POST", kAnthropic.path,
                 round_reply(kAnthropic, {}, {{"toolu_1", name, {"{\"message\":\"回声\"}"}}}));
    fake_.script("POST", kAnthropic.path, round_reply(kAnthropic, {"好"}, {}));

    ASSERT_TRUE(send_tools(conv, "试试").answer().ok);
    // Offered with its description tag, and its result went back to the model.
    bool offered = false;
    const ojson first = request(kAnthropic, 0);
    // Name and description have to match on the same tool. The tag in front of the description
    // holds the server's name as stored in its row.
    for (const auto& t : first["tools"])
        offered = offered || (t["name"] == name &&
                              t["description"].get<std::string>().starts_with("[MCP/万物] "));
    EXPECT_TRUE(offered);
    const ojson m = request(kAnthropic, 1)["messages"];
    // The prefix is added by the server's echo tool, so the text shows that the call reached the
    // process and that its answer came back in the last message of the second request.
    EXPECT_EQ(m.back()["content"][0]["content"], "Echo: 回声") << m.dump();
}

TEST_F(ToolTurn, OllamaModelsTakeThePlainTurnWithRetrieval) {
    // Title and content share the word the user sends below, so that retrieval has something to
    // find.
    velmora::database::notes::create_note(*state_->db, {"咖啡笔记", "咖啡豆的烘焙", {}});
    const auto conv = conversation(kOllama);
    fake_.script("POST", kOllama.path, ndjson_reply(velmora::test::ollama_stream_lines([] {
                     ScriptedStream s;
                     s.text_pieces = {"答"};
                     return s;
                 }())));

    ASSERT_TRUE(send_tools(conv, "咖啡", false).answer().ok);
    // The tool turn announces its rounds even for a direct answer, so the absence of ai:round
    // shows that the plain turn ran.
    EXPECT_TRUE(events_.named("ai:round").empty());
    const ojson body = request(kOllama, 0);
    EXPECT_FALSE(body.contains("tools"));
    // Retrieval ran although useRag was off: the note is in the system text.
    EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("咖啡豆的烘焙"),
              std::string::npos);
}

}  // namespace
