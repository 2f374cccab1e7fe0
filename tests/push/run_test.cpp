// One push run against the AI service fake: the request of each dialect,
// the run rows, every error text, the channels in their order, the cuts of
// the notification bodies, the pop-up window, and run_push_job_now.
#include "services/push/run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/push_jobs.h"
#include "push_fixture.h"
#include "services/ai/chat_client.h"
#include "vl_core/utf8.h"

namespace {

using namespace push_test;
namespace push = velmora::services::push;
using velmora::test::FakeReply;

// Each test here stores a job, runs it through the command and then reads three traces of the run:
// the rows of push_run_logs, the journal of the desktop fake and the captured log. The helpers
// below read back the rows and check a failed run in all three places.
class PushRun : public PushTest {
  protected:
    // Runs the stored job through the command, as the UI does.
    void run_now(std::int64_t job_id) {
        // The command answers null for a run that failed as well, so a test learns the outcome
        // from the run rows and not from this result.
        EXPECT_TRUE(ok("run_push_job_now", {{"id", job_id}}).is_null());
    }
    // A query that fails is reported here and yields an empty list, so the size checks of the
    // callers fail instead of reading an error as a value.
    std::vector<velmora::database::push::PushRunLog> runs(std::int64_t job_id) {
        auto r = velmora::database::push::list_push_run_logs(*state_->db, job_id, -1);
        EXPECT_TRUE(r.has_value());
        return r.value_or(std::vector<velmora::database::push::PushRunLog>{});
    }
    // Gives the stored error text where a test knows only its beginning. The two bracketed texts
    // stand in for a run without an error and for a row count other than one, so a prefix check
    // fails with a readable reason.
    std::string run_error(std::int64_t job_id) {
        const auto r = runs(job_id);
        return r.size() == 1 ? r[0].error.value_or("<no error>") : "<not one run>";
    }
    // The single run of the job, which must have failed with `error`; its
    // failure notification and log line must say so.
    void expect_failed(std::int64_t job_id, const std::string& error) {
        // Exactly one row and one notification are expected, so a test that makes several runs
        // clears the desktop before each run checked here. The ASSERT lines leave this helper
        // only; the calling test goes on.
        const auto r = runs(job_id);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, "failed");
        EXPECT_EQ(r[0].item_count, 0);
        EXPECT_FALSE(r[0].payload.has_value());
        EXPECT_EQ(r[0].error, error);
        const auto n = desktop_->notifications();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].title, "📡 早报（失败）");
        // The cut counts the five characters put before the error too, so at most 195 characters
        // of the error itself are shown. The row above must hold the error whole.
        EXPECT_EQ(n[0].body, vl_core::utf8::first_chars("生成失败：" + error, 200));
        EXPECT_TRUE(
            logs_.contains(fmt::format("[push] 推送 #{} 「早报」执行失败: {}", job_id, error)));
    }

    test_support::LogCapture logs_;
};

TEST_F(PushRun, EachDialectSendsThePromptAloneAndRecordsTheCleanAnswer) {
    // The prompt must travel as the one user message, with nothing placed before or after it.
    const ojson messages = ojson::array({{{"role", "user"}, {"content", "今天的早报"}}});
    struct Case {
        Dialect dialect;
        ojson body;  // what the fake must receive
    };
    // The dialects differ in where the limit of 800 goes: max_tokens at the top level for two of
    // them, options.num_predict for Ollama. The Anthropic body lists no "stream" key, so that key
    // is not checked there.
    const Case cases[] = {
        {kOpenAi,
         {{"model", "fake-model"}, {"messages", messages}, {"max_tokens", 800}, {"stream", false}}},
        {kAnthropic, {{"model", "fake-model"}, {"messages", messages}, {"max_tokens", 800}}},
        // An address ending in "/v1/" loses it: the fake's root + "/api/chat".
        {kOllama,
         {{"model", "fake-model"},
          {"messages", messages},
          {"stream", false},
          {"options", {{"num_predict", 800}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialect.provider);
        // One fake and one desktop serve all rounds. Without these two clears the second round
        // would count the request and the notification of the first, and the size checks would
        // fail.
        fake_.clear_requests();
        desktop_->clear();
        // The blanks before and the newline after the answer are there to be trimmed: row and
        // notification below must hold the text without them.
        fake_.script("POST", c.dialect.path, answer_reply(c.dialect, "  今日要闻：晴。\n"));
        const auto id = add_job("早报", add_model(c.dialect));
        run_now(id);

        const auto requests = fake_.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.dialect.path);
        const ojson sent = requests[0].json();
        for (const auto& [key, value] : c.body.items()) EXPECT_EQ(sent[key], value) << key;
        // The loop above compares just the listed keys and would let an extra one pass, so the
        // absence of these two needs its own checks.
        EXPECT_FALSE(sent.contains("system"));
        EXPECT_FALSE(sent.contains("tools"));

        const auto r = runs(id);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, "success");
        EXPECT_EQ(r[0].item_count, 1);
        EXPECT_EQ(r[0].payload, "今日要闻：晴。");
        EXPECT_FALSE(r[0].error.has_value());
        EXPECT_EQ(r[0].run_at, "2025-03-14 09:00:00");
        const auto n = desktop_->notifications();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].title, "📡 早报");
        EXPECT_EQ(n[0].body, "今日要闻：晴。");
        EXPECT_TRUE(logs_.contains(fmt::format("[push] 推送 #{} 「早报」执行成功", id)));
        // A manual run moves neither schedule field and does not wake the scheduler.
        EXPECT_TRUE(job(id)["last_run_at"].is_null());
        EXPECT_FALSE(woke());
    }
}

TEST_F(PushRun, EveryModelFailureEndsInAFailedRowWithItsText) {
    // Far longer than what may be kept: the expected Ollama error holds the first 200 of these
    // 5000 characters.
    const std::string page(5000, 'x');
    const std::string html = "<html>" + std::string(300, 'y') + "</html>";
    const std::string denied = R"({"error":{"message":"bad key"}})";
    struct Case {
        const char* name;
        Dialect dialect;
        FakeReply reply;
        std::string error;   // the whole text, or
        std::string prefix;  // its beginning
    };
    // Each case fills either the whole text or the prefix and leaves the other empty. The prefix
    // serves the parse errors, whose ending is the parser's own wording. The expected HTTP errors
    // come from map_http_error itself, so a new wording there needs no change here. Markup alone,
    // a missing content, no choices and mere whitespace all count as an empty answer.
    const std::vector<Case> cases = {
        {"ollama 500 page", kOllama, velmora::test::text_reply(500, "text/html", page),
         "Ollama 返回错误 500 Internal Server Error：" + page.substr(0, 200), ""},
        {"ollama not json", kOllama, velmora::test::text_reply(200, "application/json", "{oops"),
         "", "Ollama 响应解析失败: "},
        {"openai 401", kOpenAi, velmora::test::text_reply(401, "application/json", denied),
         velmora::services::ai::map_http_error(401, denied), ""},
        {"anthropic 529", kAnthropic, velmora::test::text_reply(529, "text/html", html),
         velmora::services::ai::map_http_error(529, html), ""},
        {"openai html page", kOpenAi, velmora::test::text_reply(200, "text/html", html), "",
         "响应解析失败: "},
        {"only tool-call markup", kOpenAi,
         velmora::test::openai_chat_reply("<tool_call name=\"search\">{\"q\": 1}</tool_call>\n\n"
                                          "```tool_code\nsearch(\"a\")\n```\n"),
         push::kEmptyAnswer, ""},
        {"ollama message without content", kOllama,
         velmora::test::json_reply(200, {{"message", {{"role", "assistant"}}}, {"done", true}}),
         push::kEmptyAnswer, ""},
        {"openai without choices", kOpenAi,
         velmora::test::json_reply(200, {{"choices", ojson::array()}}), push::kEmptyAnswer, ""},
        {"blank answer", kAnthropic, velmora::test::anthropic_chat_reply(" \n\t "),
         push::kEmptyAnswer, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_->clear();
        fake_.script("POST", c.dialect.path, c.reply);
        const auto id = add_job("早报", add_model(c.dialect));
        run_now(id);
        const std::string error = run_error(id);
        // With only a prefix known, the text read from the row is passed on, so the notification
        // and the log line are still compared with it in full.
        if (c.error.empty()) {
            EXPECT_TRUE(error.starts_with(c.prefix)) << error;
            expect_failed(id, error);
        } else {
            expect_failed(id, c.error);
        }
    }
}

TEST_F(PushRun, ModelLookupAndTransportFailures) {
    exec("DELETE FROM ai_models");  // the fresh database's own default service too
    // A job that names no model falls back to the default service; with the table emptied above
    // there is none to fall back to.
    const auto none = add_job("早报", std::nullopt);
    run_now(none);
    expect_failed(none, "未找到: 尚未配置任何模型服务，请到「设置 → 模型服务」添加");

    desktop_->clear();
    const auto deleted = add_job("早报", 4711);
    run_now(deleted);
    // The expected text is taken from the same lookup the run depends on, which ties the run's
    // error to that message without spelling it out here.
    auto lookup = velmora::database::ai::get_ai_model(*state_->db, 4711);
    ASSERT_FALSE(lookup.has_value());
    expect_failed(deleted, lookup.error().display());

    const auto openai = add_job("早报", add_model(kOpenAi));
    const auto ollama = add_job("早报", add_model(kOllama));
    // Both models and jobs are stored before the fake stops, so the failure comes from the
    // connection and not from the lookup.
    fake_.stop();
    run_now(openai);
    run_now(ollama);
    // The rest of each text comes from the transport, so only the beginning is fixed. run_error
    // reads rows alone, so the notifications piled up by the runs above do not matter.
    EXPECT_TRUE(run_error(openai).starts_with("API 请求失败: ")) << run_error(openai);
    EXPECT_TRUE(run_error(ollama).starts_with("无法连接到 Ollama 服务 (")) << run_error(ollama);
}

TEST_F(PushRun, AFailureNotificationIsCutTo200Characters) {
    const std::string page(5000, 'x');
    fake_.script("POST", kOllama.path, velmora::test::text_reply(502, "text/plain", page));
    const auto id = add_job("早报", add_model(kOllama));
    run_now(id);
    // The error is 28 characters of status text plus 200 of the page, 228 in all. With the five
    // characters in front the notification would have 233, so the cut leaves 167 of the page's
    // characters in it.
    expect_failed(id, "Ollama 返回错误 502 Bad Gateway：" + page.substr(0, 200));
    EXPECT_EQ(vl_core::utf8::char_count(desktop_->notifications()[0].body), 200u);
}

TEST_F(PushRun, ChannelsAreDeliveredInTheirOrder) {
    struct Case {
        const char* channels;
        std::vector<std::string> journal;  // "{}" stands for the run's pop-up label
    };
    // An empty list delivers nothing, while a text that is not a JSON list of strings falls back
    // to the notification. An unknown name is skipped without that fallback, and a name given
    // twice is delivered twice.
    const Case cases[] = {
        {R"(["popup","notification"])", {"on-top:{}", "create:{}", "notify:📡 早报"}},
        {R"(["notification","popup"])", {"notify:📡 早报", "on-top:{}", "create:{}"}},
        {R"([])", {}},
        {"popup", {"notify:📡 早报"}},  // not JSON: the notification
        {R"(["popup", 3])", {"notify:📡 早报"}},
        {R"(["sms"])", {}},
        {R"(["notification","notification"])", {"notify:📡 早报", "notify:📡 早报"}},
    };
    const auto model = add_model(kOpenAi);
    fake_.set_default("POST", kOpenAi.path, answer_reply(kOpenAi, "晴"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        desktop_->clear();
        // A new job for each case keeps its runs apart, so the single row below belongs to this
        // case.
        const auto id = add_job("早报", model, c.channels);
        run_now(id);
        const auto r = runs(id);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, "success");
        std::vector<std::string> expected;
        // The label depends on the run's id, known only now, so it is filled in here. fmt::runtime
        // is needed because the text is no compile-time constant; a line without "{}" ignores the
        // argument.
        for (const std::string& line : c.journal)
            expected.push_back(
                fmt::format(fmt::runtime(line), push::dispatch::popup_label(r[0].id)));
        EXPECT_EQ(desktop_->journal(), expected);
    }
    // The number is the place of the "sms" case in the table: ids start at 1 in the fresh database
    // and each case adds one job. A case inserted before it changes this text.
    EXPECT_TRUE(logs_.contains("[push] 通道 'sms' 暂未实现（job #6），跳过"));
}

TEST_F(PushRun, TheNotificationCutsA500CharacterAnswerWhileRowAndPopupKeepIt) {
    std::string answer;
    // One-byte and three-byte characters alternate, so counting bytes instead of characters shows
    // up: 300 characters are 600 bytes here, while 300 bytes would hold just 150 characters.
    for (int i = 0; i < 500; ++i) answer += i % 2 ? "晴" : "a";
    fake_.script("POST", kOpenAi.path, answer_reply(kOpenAi, answer));
    const auto id = add_job("早报", add_model(kOpenAi), R"(["popup","notification"])");
    run_now(id);
    const auto n = desktop_->notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].body, vl_core::utf8::first_chars(answer, 300));
    EXPECT_EQ(vl_core::utf8::char_count(n[0].body), 300u);
    const auto r = runs(id);
    EXPECT_EQ(r[0].payload, answer);
    // The pop-up fetches its content by the id of the run row, which is why it shows the answer
    // uncut.
    EXPECT_EQ(ok("get_push_popup_data", {{"logId", r[0].id}})["content"], answer);
}

TEST_F(PushRun, EachRunOpensItsOwnPopupWindow) {
    fake_.set_default("POST", kOpenAi.path, answer_reply(kOpenAi, "晴"));
    const auto id = add_job("早报", add_model(kOpenAi), R"(["popup"])");
    run_now(id);
    // The label carries the run's id, so a second run of the same job opens a second window
    // instead of raising the first.
    run_now(id);
    const auto r = runs(id);
    ASSERT_EQ(r.size(), 2u);
    const auto windows = desktop_->windows();
    ASSERT_EQ(windows.size(), 2u);
    for (const auto& run : r) {
        const std::string label = fmt::format("push-popup-{}", run.id);
        // Stops the test before at(), which would throw for a missing label.
        ASSERT_TRUE(windows.count(label)) << label;
        const WebviewWindowOptions& w = windows.at(label);
        EXPECT_EQ(w.url, fmt::format("index.html#/push-popup/{}", run.id));
        EXPECT_EQ(w.title, "定时推送");
        EXPECT_EQ(w.width, 440);
        EXPECT_EQ(w.height, 300);
        EXPECT_EQ(w.min_width, 360);
        EXPECT_EQ(w.min_height, 200);
        EXPECT_FALSE(w.decorations);
        EXPECT_TRUE(w.always_on_top);
        EXPECT_TRUE(w.resizable);
        EXPECT_TRUE(w.visible);
        EXPECT_TRUE(w.focus);
    }
    EXPECT_TRUE(desktop_->notifications().empty());
}

TEST_F(PushRun, APopupThatIsOpenIsRaisedAndOneThatCannotBeBuiltBecomesANotification) {
    fake_.set_default("POST", kOpenAi.path, answer_reply(kOpenAi, "晴"));
    const auto id = add_job("早报", add_model(kOpenAi), R"(["popup"])");
    desktop_->open_window("push-popup-1");  // the label of the first run
    run_now(id);
    EXPECT_EQ(desktop_->journal(),
              (std::vector<std::string>{"on-top:push-popup-1", "front:push-popup-1"}));

    desktop_->clear();
    // The attempt is still journaled as "create", and the notification follows it, although the
    // job lists the pop-up as its only channel.
    desktop_->refuse_windows("no display");
    run_now(id);
    EXPECT_EQ(
        desktop_->journal(),
        (std::vector<std::string>{"on-top:push-popup-2", "create:push-popup-2", "notify:📡 早报"}));
    EXPECT_TRUE(logs_.contains(
        fmt::format("[push] 弹窗创建失败（job #{}）: 定时推送弹窗创建失败: no display", id)));
    EXPECT_EQ(runs(id)[0].status, "success");
}

TEST_F(PushRun, AnAnswerWhoseRowCannotBeWrittenStillArrivesAsANotification) {
    fake_.script("POST", kOpenAi.path, answer_reply(kOpenAi, "今日要闻"));
    const auto id = add_job("早报", add_model(kOpenAi), R"(["popup"])");
    // The trigger blocks only rows with status "success". A failed row could still be written, so
    // the empty list below also shows that the run does not record itself as failed instead.
    exec(
        "CREATE TRIGGER no_success BEFORE INSERT ON push_run_logs WHEN NEW.status = 'success' "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    run_now(id);
    EXPECT_TRUE(runs(id).empty());
    // The pop-up needs the id of a stored row for its label and its content. Without a row the
    // answer goes out as a notification, though the job asks for a pop-up.
    EXPECT_EQ(desktop_->journal(), std::vector<std::string>{"notify:📡 早报"});
    EXPECT_EQ(desktop_->notifications()[0].body, "今日要闻");
    EXPECT_TRUE(logs_.contains(
        fmt::format("[push] 写运行日志失败 (job #{}): 数据库错误: disk is full", id)));
    EXPECT_TRUE(logs_.contains(fmt::format("[push] 推送 #{} 「早报」执行成功", id)));
}

TEST_F(PushRun, RunNowIgnoresTheSwitchesAndRefusesAnUnknownId) {
    fake_.set_default("POST", kOpenAi.path, answer_reply(kOpenAi, "晴"));
    const auto id = add_job("早报", add_model(kOpenAi));
    // The job is switched off and, by the next statement, the push module is too, as its name is
    // not in the list. Neither stops a manual run, and the planned time must stay as written here.
    exec("UPDATE push_jobs SET enabled = 0, next_run_at = '2025-03-15 08:30:00' WHERE id = ?1", id);
    exec("INSERT INTO app_config (key, value) VALUES ('enabled_views', '[\"notes\"]')");
    run_now(id);
    EXPECT_EQ(runs(id).size(), 1u);
    EXPECT_EQ(job(id)["next_run_at"], "2025-03-15 08:30:00");
    EXPECT_EQ(error("run_push_job_now", {{"id", 42}}), "未找到: 推送 #42 不存在");
    EXPECT_EQ(error("run_push_job_now", {}),
              "invalid args `id` for command `run_push_job_now`: command run_push_job_now "
              "missing required key id");
    EXPECT_FALSE(woke());
}

}  // namespace
