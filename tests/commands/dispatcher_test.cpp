// The dispatcher on a table of test commands: name matching, argument
// reading and its failure texts, answers, and the hand-over of asynchronous
// commands to the runtime.
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "command_invoker.h"
#include "state/app_state.h"
#include "test_app_handle.h"
#include "vl_core/try.h"

using namespace velmora::commands;
using test_support::CommandInvoker;
using Raw = nlohmann::json;

namespace {

// Tests the dispatcher with small commands that echo, fail, throw or wait, in place of the
// program's own. Each test sends a name and a payload through a CommandInvoker and examines the
// recorded replies: their number, text and thread. Synchronous bodies run on the calling thread,
// asynchronous ones in a task of the runtime. A few globals link tests and bodies, so a test has
// to set or reset them before it makes its call.
std::atomic<int> g_echo_runs{0};

// Reads one argument of every kind, in this order, and answers what it read.
CommandResult echo_args(Invocation& inv) {
    // TRY leaves the function with the error of the first argument that cannot be read. The order
    // of these lines therefore decides which fault is reported, and the run counter further down
    // is reached only when all four were read.
    auto name = TRY(arg_text(inv, "name"));
    auto count = TRY(arg_int(inv, "count"));
    auto limit = TRY(opt_int(inv, "limit"));
    auto flag = TRY(opt_bool(inv, "flag"));
    ++g_echo_runs;
    Json out;
    out["name"] = name;
    out["count"] = count;
    out["limit"] = limit ? Json(*limit) : Json(nullptr);
    out["flag"] = flag ? Json(*flag) : Json(nullptr);
    return out;
}

CommandResult lists(Invocation& inv) {
    // The failure cases for this command depend on this order of ids, names, enabled, title: each
    // gives good values up to the one it spoils.
    auto ids = TRY(arg_int_list(inv, "ids"));
    auto names = TRY(arg_text_list(inv, "names"));
    auto enabled = TRY(arg_bool(inv, "enabled"));
    auto title = TRY(opt_text(inv, "title"));
    Json out;
    out["ids"] = ids;
    out["names"] = names;
    out["enabled"] = enabled;
    out["title"] = title ? Json(*title) : Json(nullptr);
    return out;
}

CommandResult record(Invocation& inv) {
    auto input = TRY(arg_value(inv, "input"));
    auto extra = TRY(opt_value(inv, "extra"));
    Json out;
    // Goes through text to build the answer's JSON type from the argument, whatever the argument
    // holds.
    out["input"] = Json::parse(input.dump());
    out["hasExtra"] = extra.has_value();
    return out;
}

// Reads no argument, so it succeeds with any payload, even raw bytes.
CommandResult nothing(Invocation&) {
    return Json(nullptr);
}

// Registered under a synchronous and an asynchronous name, so both ways of answering can be
// checked for the same error text.
CommandResult fails(Invocation&) {
    return std::unexpected(CommandError(velmora::AppError::not_found("笔记 7 不存在")));
}

CommandResult needs_state(Invocation& inv) {
    // Fails until a test has managed an AppState; the error then becomes the answer.
    auto* state = TRY(app_state(inv));
    return Json(state->data_dir);
}

CommandResult needs_app(Invocation& inv) {
    return Json(app_handle(inv).app_version());
}

CommandResult async_number(Invocation& inv) {
    auto n = TRY(arg_int(inv, "n"));
    return Json(n * 2);
}

// Answers whatever the test put here.
Json g_answer;

// Runs in a task, so g_answer must be set before the call and left alone until the answer is
// there.
CommandResult answers_given(Invocation&) {
    return g_answer;
}

CommandResult throws(Invocation&) {
    throw std::runtime_error("internal fault");
}

// Two invocations of this command only finish when both are running at once.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by the mutex and never lowered by the command, so a test must set it to 0 before it
    // starts a new meeting.
    int arrived = 0;
} g_rendezvous;

// The first caller raises the count to 1 and waits, which frees the mutex. The second raises it to
// 2, wakes the first and finds the condition already met, so both answer true. If the tasks ran
// one after the other, the first would time out and answer false.
CommandResult meet(Invocation&) {
    std::unique_lock lock(g_rendezvous.mutex);
    ++g_rendezvous.arrived;
    g_rendezvous.cv.notify_all();
    // The bound only keeps a broken runtime from hanging the test run.
    bool both = g_rendezvous.cv.wait_for(lock, std::chrono::seconds(30),
                                         [] { return g_rendezvous.arrived >= 2; });
    return Json(both);
}

std::vector<CommandEntry> test_table() {
    std::vector<CommandEntry> table = {
        {"echo_args", Mode::Sync, echo_args},  {"lists", Mode::Sync, lists},
        {"record", Mode::Sync, record},        {"nothing", Mode::Sync, nothing},
        {"fails", Mode::Sync, fails},          {"needs_state", Mode::Sync, needs_state},
        {"needs_app", Mode::Sync, needs_app},  {"async_number", Mode::Async, async_number},
        {"async_fails", Mode::Async, fails},   {"throws", Mode::Sync, throws},
        {"async_throws", Mode::Async, throws}, {"meet", Mode::Async, meet},
    };
    table.push_back({"answers_given", Mode::Async, answers_given});
    return table;
}

class DispatcherTest : public ::testing::Test {
  protected:
    // Built anew for each test, so a state or application handle set in one test does not reach
    // the next.
    CommandInvoker invoker{test_table()};
};

TEST_F(DispatcherTest, NamesMatchExactlyByteForByte) {
    // Covers letter case, spaces at either end, a missing letter and a trailing newline. Nothing
    // is trimmed or folded, and an unmatched name gets no reply at all, not even an error.
    for (const char* name : {"Nothing", "NOTHING", "nothing ", " nothing", "nothin", "nothing\n"}) {
        auto out = invoker.call(name);
        EXPECT_FALSE(out.handled) << name;
        EXPECT_TRUE(out.replies.empty()) << name;
    }
    auto out = invoker.call("nothing");
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.answered_once());
    EXPECT_TRUE(out.answer().ok);
    EXPECT_EQ(out.answer().json_text, "null");
}

TEST_F(DispatcherTest, SyncAnswersBeforeReturningOnTheCallingThread) {
    auto out = invoker.call("echo_args", {{"name", "a"}, {"count", 3}});
    // This is the number of replies already present when the dispatch returned, so 1 shows that
    // the answer was not sent later.
    EXPECT_EQ(out.replies_at_return, 1u);
    ASSERT_TRUE(out.answered_once());
    EXPECT_EQ(out.answer().thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, ReadsArgumentsIgnoringExtraKeysAndNullOptionals) {
    // Sends null for both optional arguments, and the next call leaves them out. The two answers
    // must be the same text, which also shows that the unknown key has no effect.
    auto given = invoker.call("echo_args", {{"name", "n"},
                                            {"count", 5},
                                            {"limit", nullptr},
                                            {"flag", nullptr},
                                            {"unknownKey", {1, 2}}});
    auto left_out = invoker.call("echo_args", {{"name", "n"}, {"count", 5}});
    ASSERT_TRUE(given.answered_once());
    ASSERT_TRUE(left_out.answered_once());
    EXPECT_TRUE(given.answer().ok);
    EXPECT_EQ(given.answer().json_text, R"({"name":"n","count":5,"limit":null,"flag":null})");
    EXPECT_EQ(given.answer().json_text, left_out.answer().json_text);

    auto full =
        invoker.call("echo_args", {{"name", "名"}, {"count", -1}, {"limit", 10}, {"flag", false}});
    EXPECT_EQ(full.answer().json_text, R"({"name":"名","count":-1,"limit":10,"flag":false})");
}

TEST_F(DispatcherTest, OnlyTheFirstMissingKeyIsReportedAndTheBodyDoesNotRun) {
    // The counter belongs to the whole process and keeps its value from earlier tests.
    g_echo_runs = 0;
    // Both name and count are missing, but reading stops at name, the first one the body asks for.
    auto out = invoker.call("echo_args", Raw::object());
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.answered_once());
    EXPECT_FALSE(out.answer().ok);
    EXPECT_EQ(out.answer().error(),
              "invalid args `name` for command `echo_args`: command echo_args missing required key "
              "name");
    EXPECT_EQ(g_echo_runs, 0);
}

TEST_F(DispatcherTest, PayloadsThatAreNotObjectsHoldNoKeys) {
    // The array holds values that would fit the arguments, and the string is the very name of the
    // key. Neither counts as a key, so the result is the same as for an empty object.
    for (const Raw& payload : {Raw(nullptr), Raw::array({"a", 5}), Raw("name"), Raw(5)}) {
        auto out = invoker.call("echo_args", payload);
        ASSERT_TRUE(out.answered_once()) << payload.dump();
        EXPECT_EQ(out.answer().error(),
                  "invalid args `name` for command `echo_args`: command echo_args missing required "
                  "key name")
            << payload.dump();
    }
}

TEST_F(DispatcherTest, IntegersMustBeWholeNumbersInTheSigned64BitRange) {
    struct Case {
        Raw value;
        std::string reason;  // empty: accepted
    };
    // The kind of number decides before its value: 5.0 and 1e3 are whole but written as floats, so
    // they are refused. 9223372036854775807 is the largest signed 64-bit integer and passes, and
    // one more is an invalid value. Null is a type mismatch here because the key is present.
    const std::vector<Case> cases = {
        {Raw("5"), R"(invalid type: string "5", expected i64)"},
        {Raw(5.5), "invalid type: floating point `5.5`, expected i64"},
        {Raw::parse("5.0"), "invalid type: floating point `5.0`, expected i64"},
        {Raw::parse("9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {Raw::parse("1e3"), "invalid type: floating point `1000.0`, expected i64"},
        {Raw(true), "invalid type: boolean `true`, expected i64"},
        {Raw(nullptr), "invalid type: null, expected i64"},
        {Raw::array({5}), "invalid type: sequence, expected i64"},
        {Raw::parse("9223372036854775807"), ""},
        {Raw::parse("-9223372036854775808"), ""},
        {Raw(0), ""},
    };
    for (const auto& c : cases) {
        g_echo_runs = 0;
        auto out = invoker.call("echo_args", {{"name", "n"}, {"count", c.value}});
        ASSERT_TRUE(out.answered_once()) << c.value.dump();
        if (c.reason.empty()) {
            EXPECT_TRUE(out.answer().ok) << c.value.dump();
            // Compares the digits as text, so a value that went through a double and lost its last
            // digits would show at the limits.
            EXPECT_EQ(out.answer().value()["count"].dump(), c.value.dump());
        } else {
            EXPECT_FALSE(out.answer().ok) << c.value.dump();
            EXPECT_EQ(out.answer().error(),
                      "invalid args `count` for command `echo_args`: " + c.reason);
            EXPECT_EQ(g_echo_runs, 0) << c.value.dump();
        }
    }
}

TEST_F(DispatcherTest, OptionalArgumentsOfTheWrongTypeAreRefused) {
    // An optional argument may be absent or null. Any other wrong type is an error and is not
    // treated as absent; the integer 1 below does not pass for true either.
    auto out = invoker.call("echo_args", {{"name", "n"}, {"count", 1}, {"limit", "5"}});
    EXPECT_EQ(
        out.answer().error(),
        R"(invalid args `limit` for command `echo_args`: invalid type: string "5", expected i64)");
    out = invoker.call("echo_args", {{"name", "n"}, {"count", 1}, {"flag", 1}});
    EXPECT_EQ(out.answer().error(),
              "invalid args `flag` for command `echo_args`: invalid type: integer `1`, expected a "
              "boolean");
}

TEST_F(DispatcherTest, TextAndListReaders) {
    auto ok = invoker.call("lists", {{"ids", {1, 2}}, {"names", {"a"}}, {"enabled", true}});
    EXPECT_EQ(ok.answer().json_text, R"({"ids":[1,2],"names":["a"],"enabled":true,"title":null})");

    struct Case {
        Raw payload;
        std::string text;
    };
    // A bad list element is reported with its own type and without its position. The first case
    // also lacks names and enabled, which goes unreported because reading ends at ids.
    const std::vector<Case> cases = {
        {{{"ids", {1, "2"}}},
         R"(invalid args `ids` for command `lists`: invalid type: string "2", expected i64)"},
        {{{"ids", 1}},
         "invalid args `ids` for command `lists`: invalid type: integer `1`, expected a "
         "sequence"},
        {{{"ids", Raw::array()}, {"names", {"a", nullptr}}},
         "invalid args `names` for command `lists`: invalid type: null, expected a string"},
        {{{"ids", Raw::array()}, {"names", Raw::array()}, {"enabled", "true"}},
         R"(invalid args `enabled` for command `lists`: invalid type: string "true", expected a boolean)"},
        {{{"ids", Raw::array()}, {"names", Raw::array()}, {"enabled", true}, {"title", 3}},
         "invalid args `title` for command `lists`: invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) {
        auto out = invoker.call("lists", c.payload);
        ASSERT_TRUE(out.answered_once()) << c.payload.dump();
        EXPECT_EQ(out.answer().error(), c.text) << c.payload.dump();
    }
}

TEST_F(DispatcherTest, NullForARequiredTextIsATypeMismatch) {
    auto out = invoker.call("echo_args", {{"name", nullptr}, {"count", 1}});
    EXPECT_EQ(out.answer().error(),
              "invalid args `name` for command `echo_args`: invalid type: null, expected a string");
}

TEST_F(DispatcherTest, RecordArgumentsArePassedThroughAsJson) {
    // An optional value of null counts as absent, so hasExtra is false although the key was sent.
    auto out = invoker.call("record", {{"input", {{"title", "t"}}}, {"extra", nullptr}});
    EXPECT_EQ(out.answer().json_text, R"({"input":{"title":"t"},"hasExtra":false})");
    out = invoker.call("record", Raw::object());
    EXPECT_EQ(
        out.answer().error(),
        "invalid args `input` for command `record`: command record missing required key input");
}

TEST_F(DispatcherTest, BytesPayloadCannotCarryKeyedArguments) {
    auto out = invoker.call_bytes("echo_args", {1, 2, 3});
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.answered_once());
    EXPECT_EQ(out.answer().error(),
              "invalid args `name` for command `echo_args`: command echo_args expected a value for "
              "key name but the IPC call used a bytes payload");
    // A command that reads no argument does not mind.
    out = invoker.call_bytes("nothing", {1});
    EXPECT_TRUE(out.answer().ok);
}

TEST_F(DispatcherTest, FailuresAreAnsweredAsJsonStringsOfTheDisplayText) {
    auto out = invoker.call("fails");
    ASSERT_TRUE(out.answered_once());
    EXPECT_FALSE(out.answer().ok);
    // json_text is the raw reply and so keeps the quotes of the JSON string; error() gives the
    // text without them.
    EXPECT_EQ(out.answer().json_text, R"("未找到: 笔记 7 不存在")");
}

// Answers that hold long texts take a faster way to their text; it must be
// the JSON library's text, whatever else the answer holds.
TEST_F(DispatcherTest, AnswersWithLongTextsAreTheLibrarysText) {
    // Mixes characters that JSON must escape (quote, backslash, control characters) with some that
    // may stay as they are, such as the emoji and the HTML signs.
    std::string every_escape = "引号\" 反斜杠\\ \b\f\n\r\t \x01\x1f\x7f 😀 <b>&</b>";
    std::string long_text;
    while (long_text.size() < 200 * 1024) long_text += every_escape + "第一章 plain text\n";
    // Puts the long text at the top level, inside an array, as an object value and two levels
    // down, next to numbers at the ends of the signed and unsigned 64-bit ranges and to floats.
    // The smallest integer is written as a subtraction because its digits alone do not fit a
    // signed literal.
    const std::vector<Json> cases = {
        Json(long_text),
        Json::array({long_text, Json::array(), Json::object(), nullptr, true, false}),
        Json{{"id", -9223372036854775807LL - 1},
             {"content", long_text},
             {"max", 9223372036854775807LL},
             {"unsigned", 18446744073709551615ULL},  // beyond the signed range
             {"tags", Json::array({"a", "中"})},
             {"key \"quoted\"\n", Json::object({{"deep", Json::array({long_text, 1})}})}},
        Json{{"content", long_text}, {"score", 0.35}, {"big", 1e16}},
        Json{{"content", long_text}, {"unsigned", 7ULL}},
    };
    for (const auto& value : cases) {
        // Set before the call, since the body reads it from another thread.
        g_answer = value;
        auto out = invoker.call("answers_given");
        ASSERT_TRUE(out.answered_once());
        EXPECT_TRUE(out.answer().ok);
        const std::string& got = out.answer().json_text;
        const std::string want = value.dump();
        const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        // Begins the excerpt 40 bytes before the first difference, but never before the start: a
        // difference at byte 100 shows bytes 60 to 139, one at byte 10 starts at 0.
        const auto from =
            static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, at.first - got.begin() - 40));
        // Compares with == inside EXPECT_TRUE so that a failure prints two short excerpts and not
        // two texts of over 200 KiB.
        EXPECT_TRUE(got == want) << "first difference at byte " << (at.first - got.begin())
                                 << ": got …" << got.substr(from, 80) << "… want …"
                                 << want.substr(from, 80) << "…";
    }

    // A long text that is not UTF-8 still answers, with U+FFFD in place of
    // what it cannot read.
    g_answer = Json{{"content", long_text + "\xe4\xb8 end \xff"}};
    auto out = invoker.call("answers_given");
    ASSERT_TRUE(out.answered_once());
    EXPECT_EQ(out.answer().value()["content"], long_text + "\ufffd end \ufffd");
    // So does a key, and one in Chinese stays as it is.
    g_answer = Json{{"content", long_text}, {"键\xff", 1}, {"中文", 2}};
    auto keyed = invoker.call("answers_given");
    ASSERT_TRUE(keyed.answered_once());
    EXPECT_EQ(keyed.answer().value()["键\ufffd"], 1);
    EXPECT_EQ(keyed.answer().value()["中文"], 2);
}

TEST_F(DispatcherTest, StateNotManagedIsAnsweredUnwrapped) {
    auto out = invoker.call("needs_state");
    ASSERT_TRUE(out.answered_once());
    std::string text = out.answer().error();
    // Checks the opening words exactly and then just that more text follows, so the rest of the
    // message can change freely. There is no "invalid args" prefix, unlike for a bad argument.
    EXPECT_TRUE(text.starts_with("state not managed for field `state` on command `needs_state`. "))
        << text;
    EXPECT_GT(text.size(), std::string_view("state not managed for field `state` on command "
                                            "`needs_state`. ")
                               .size());

    auto state = std::make_shared<velmora::state::AppState>();
    state->data_dir = "/data";
    // The same invoker now succeeds, so the state is looked up at each call and not fixed when the
    // dispatcher is built.
    invoker.states().manage(state);
    out = invoker.call("needs_state");
    EXPECT_EQ(out.answer().json_text, R"("/data")");
}

TEST_F(DispatcherTest, ApplicationHandleComesFromTheInvocation) {
    test_support::TestAppHandle app;
    app.version = "9.9.9";
    // The invoker is given the address of a local object, so the object has to live until the call
    // has been answered.
    invoker.set_app(&app);
    auto out = invoker.call("needs_app", Raw::object());
    EXPECT_EQ(out.answer().json_text, R"("9.9.9")");
}

TEST_F(DispatcherTest, AsyncCommandsAreHandledAndAnsweredFromTheirTask) {
    auto out = invoker.call("async_number", {{"n", 21}});
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.answered_once());
    EXPECT_EQ(out.answer().json_text, "42");
    EXPECT_NE(out.answer().thread, std::this_thread::get_id());

    // Arguments are read inside the body, so a bad one is also answered from the task's thread.
    // The call still counts as handled, because that says only that the name was found.
    out = invoker.call("async_number", {{"n", "21"}});
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.answered_once());
    EXPECT_NE(out.answer().thread, std::this_thread::get_id());
    EXPECT_EQ(
        out.answer().error(),
        R"(invalid args `n` for command `async_number`: invalid type: string "21", expected i64)");

    // An empty byte payload is still a bytes payload and gets that error, not the one for a
    // missing key.
    out = invoker.call_bytes("async_number", {});
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.answer().error(),
              "invalid args `n` for command `async_number`: command async_number expected a value "
              "for key n but the IPC call used a bytes payload");

    out = invoker.call("async_fails");
    EXPECT_EQ(out.answer().error(), "未找到: 笔记 7 不存在");
}

TEST_F(DispatcherTest, TwoInvocationsOfAnAsyncCommandRunAtTheSameTime) {
    {
        // Takes the mutex even for the reset, as every other access to the count does. A count
        // left from an earlier run would let the first task finish alone.
        std::lock_guard lock(g_rendezvous.mutex);
        g_rendezvous.arrived = 0;
    }
    // Each call gets its own recorder and goes straight to the dispatcher, because both have to be
    // under way before either is waited for.
    test_support::ReplyRecorder first, second;
    EXPECT_TRUE(
        invoker.dispatcher().dispatch_command(invoker.invocation("meet", Raw::object(), first)));
    EXPECT_TRUE(
        invoker.dispatcher().dispatch_command(invoker.invocation("meet", Raw::object(), second)));
    // Waits for both tasks before the replies are read. It also keeps the recorders, which are
    // local to this test, alive until the tasks are done with them.
    invoker.runtime().wait_idle();
    ASSERT_EQ(first.count(), 1u);
    ASSERT_EQ(second.count(), 1u);
    EXPECT_EQ(first.replies()[0].json_text, "true");
    EXPECT_EQ(second.replies()[0].json_text, "true");
}

TEST_F(DispatcherTest, UnexpectedFaultsLeaveTheCallUnanswered) {
    test_support::ReplyRecorder recorder;
    // A synchronous body runs inside dispatch_command, so its exception passes through to the
    // caller, and no reply is made up for it.
    EXPECT_THROW(invoker.dispatcher().dispatch_command(
                     invoker.invocation("throws", Raw::object(), recorder)),
                 std::runtime_error);
    EXPECT_EQ(recorder.count(), 0u);

    // In a task the fault ends only that task; the runtime goes on.
    auto out = invoker.call("async_throws");
    EXPECT_TRUE(out.handled);
    EXPECT_TRUE(out.replies.empty());
    // A following command on the same runtime still gets its answer, so the exception did not
    // bring the runtime down.
    out = invoker.call("async_number", {{"n", 1}});
    EXPECT_EQ(out.answer().json_text, "2");
}

TEST(DispatcherTable, DuplicateNamesKeepTheFirstEntry) {
    velmora::state::Runtime runtime(1);
    // The two entries differ in mode, which is how the test can tell which of them find returns.
    Dispatcher dispatcher(runtime, {{"x", Mode::Sync, nothing}, {"x", Mode::Async, fails}});
    ASSERT_NE(dispatcher.find("x"), nullptr);
    EXPECT_EQ(dispatcher.find("x")->mode, Mode::Sync);
}

}  // namespace
