// The start page of dist/ on a real shell, answering what the native side
// waits for: the close request is acknowledged and the program ended, the
// tray's 退出 ends it too, and an import the model asks for is declined at
// once (the page has no preview to show), which the waiting tool hears as
// its answer through the real ai_resolve_import. Events that wait for
// nothing get no answer, and only the main window's page answers: the same
// page in the quick-add window stays silent. Runs under Xvfb
// ("desktop_display").
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "database/mod.h"
#include "display_fixture.h"
#include "services/ai/import_request.h"
#include "shell/plugin.h"
#include "shell/shell_app.h"
#include "state/app_state.h"
#include "state/runtime.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One call of a page: which window made it, the command and its arguments.
struct Call {
    std::string window;
    std::string command;
    json args;
};

class StartPageDisplay : public test_support::DisplayShell {
  protected:
    const velmora::shell::AssetTable& ui() override { return velmora::shell::ui_assets(); }

    // The process plugin records the exit instead of ending the tests; the
    // program's commands go to the real command table, "test_barrier" to
    // the record only.
    void prepare(velmora::shell::Builder& builder) override {
        builder.plugin(std::make_unique<RecordingProcess>(*this));
        builder.invoke_handler([this](velmora::commands::Invocation inv) {
            const json* args = std::get_if<json>(&inv.payload);
            record({inv.window_label, inv.command, args ? *args : json()});
            if (inv.command == "test_barrier") {
                inv.reply(true, "null");
                return true;
            }
            return dispatcher_.dispatch_command(std::move(inv));
        });
    }

    void SetUp() override {
        DisplayShell::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(dir_.path() / "cache");  // the pages' renderer keeps its cache there
        auto db = velmora::database::DbHandle::open(dir_.file("app.db"));
        ASSERT_TRUE(db) << db.error().display();
        state_ = std::make_shared<velmora::state::AppState>();
        state_->db = std::move(*db);
        app_->states().manage(state_);
        app_->listen("app:close-ack", [this](const json&) {
            record({"", "app:close-ack (native)", nullptr});
        });
    }

    void record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    bool page_listens(const std::string& label, const std::string& event) {
        return static_cast<velmora::shell::ShellApp&>(*app_).events().page_listens(label, event);
    }

    // A barrier call of its own number from the page of `window`: the page
    // makes it after everything delivered to it before.
    int send_barrier(velmora::shell::Window& window) {
        int n = ++barriers_;
        window.eval_js(fmt::format("window.__VL__.invoke('test_barrier', {{n: {}}})", n));
        return n;
    }
    bool barrier_answered(int n) {
        for (const Call& c : calls())
            if (c.command == "test_barrier" && c.args.value("n", 0) == n) return true;
        return false;
    }

    // Waits until the page of `window` has its bridge (it answers a barrier,
    // asked again until the page has loaded).
    bool page_ready(velmora::shell::Window& window) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            int n = send_barrier(window);
            if (test_support::pump_until([&] { return barrier_answered(n); },
                                         std::chrono::milliseconds(100)))
                return true;
        }
        return false;
    }

    // Every call the pages made for what was delivered before, barriers left
    // out; the record starts anew.
    std::vector<Call> calls_so_far(const std::vector<velmora::shell::Window*>& pages) {
        std::vector<int> sent;
        velmora::shell::App::run_on_main([&] {
            for (auto* page : pages) sent.push_back(send_barrier(*page));
        });
        EXPECT_TRUE(test_support::pump_until([&] {
            if (sent.size() != pages.size()) return false;
            for (int n : sent)
                if (!barrier_answered(n)) return false;
            return true;
        }));
        std::vector<Call> out;
        for (Call& c : calls())
            if (c.command != "test_barrier") out.push_back(std::move(c));
        clear();
        return out;
    }

    class RecordingProcess : public velmora::shell::Plugin {
      public:
        explicit RecordingProcess(StartPageDisplay& test) : test_(test) {}
        std::string_view name() const override { return "process"; }
        std::vector<std::pair<std::string, velmora::shell::PluginHandler>> commands() override {
            return {{"exit", [this](velmora::shell::App&, velmora::shell::PluginCall call) {
                         test_.record({call.window_label, "plugin:process|exit", call.args});
                         call.reply(nlohmann::ordered_json(nullptr));
                     }}};
        }

      private:
        StartPageDisplay& test_;
    };

    velmora::state::Runtime runtime_;
    velmora::commands::Dispatcher dispatcher_{runtime_};
    std::shared_ptr<velmora::state::AppState> state_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    int barriers_ = 0;
};

std::string describe(const std::vector<Call>& calls) {
    std::string out;
    for (const Call& c : calls)
        out += fmt::format("{} {} {}\n", c.window, c.command, c.args.dump());
    return out;
}

}  // namespace

TEST_F(StartPageDisplay, TheMainWindowsPageAnswersWhatTheNativeSideWaitsFor) {
    velmora::shell::Window* main = open_main();
    ASSERT_TRUE(main);
    main->show();
    velmora::shell::WindowConfig quick_config;
    quick_config.label = "quick-add";
    quick_config.url = "index.html#/quick-add";
    quick_config.title = "快速记一笔";
    quick_config.visible = true;
    auto quick = app_->create_window(quick_config);
    ASSERT_TRUE(quick) << quick.error();
    ASSERT_TRUE(test_support::pump_until([&] {
        return page_listens("main", "app:close-requested") &&
               page_listens("main", "tray:request-exit") &&
               page_listens("main", "ai:import-request");
    })) << "the start page did not listen";
    // The quick-add window's page is up and listens for none of the three.
    ASSERT_TRUE(page_ready(**quick));
    for (const char* event : {"app:close-requested", "tray:request-exit", "ai:import-request"})
        EXPECT_FALSE(page_listens("quick-add", event)) << event;

    const Call exit_call{"main", "plugin:process|exit", {{"code", 0}}};
    struct Case {
        const char* event;
        json payload;
        std::vector<Call> answers;
    };
    const std::vector<Case> cases = {
        {"app:close-requested", nullptr, {{"", "app:close-ack (native)", nullptr}, exit_call}},
        {"tray:request-exit", nullptr, {exit_call}},
        // Nothing waits for these: no screen, no answer.
        {"tray:new-note", nullptr, {}},
        {"tray:open-daily", nullptr, {}},
        {"tray:open-search", nullptr, {}},
        {"tray:check-update", nullptr, {}},
        {"tray:install-update", nullptr, {}},
        {"tray:open-update", nullptr, {}},
        {"window:always-on-top-changed", true, {}},
        {"quick_capture:note_created", {{"id", 1}}, {}},
        {"open-md-file", "/tmp/a.md", {}},
        {"task:reminder", {{"id", 1}}, {}},
        {"data_dir:migrate_progress", {{"phase", "copy"}}, {}},
        {"ai:import-request-closed", {{"requestId", "imp-1-1"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        app_->emit(c.event, c.payload);
        std::vector<Call> got = calls_so_far({main, *quick});
        ASSERT_EQ(got.size(), c.answers.size()) << describe(got);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].window, c.answers[i].window);
            EXPECT_EQ(got[i].command, c.answers[i].command);
            if (!c.answers[i].args.is_null()) {
                EXPECT_EQ(got[i].args, c.answers[i].args);
            }
        }
    }
}

TEST_F(StartPageDisplay, AnImportTheModelAsksForIsDeclinedAtOnce) {
    velmora::shell::Window* main = open_main();
    ASSERT_TRUE(main);
    main->show();
    ASSERT_TRUE(
        test_support::pump_until([&] { return page_listens("main", "ai:import-request"); }));
    fs::path notes = dir_.path() / "笔记";
    fs::create_directories(notes);

    // The tool waits on a worker, as in a chat turn; the page answers.
    velmora::services::ai::CancelSignal cancel;
    auto answer = std::async(std::launch::async, [&] {
        return velmora::services::ai_import::request_import(
            state_.get(), app_, 7, json{{"path", notes.string()}}.dump(), cancel);
    });
    ASSERT_TRUE(test_support::pump_until([&] {
        return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "the request is still waiting for the page";
    auto text = answer.get();
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "导入失败：当前界面无法显示导入预览，导入未执行。请把原因告诉用户。");
    EXPECT_EQ(velmora::services::ai_import::pending_import_count(), 0u);

    std::vector<Call> got = calls_so_far({main});
    ASSERT_EQ(got.size(), 1u) << describe(got);
    EXPECT_EQ(got[0].command, "ai_resolve_import");
    EXPECT_EQ(got[0].args["outcome"], (json{{"status", "unavailable"},
                                            {"message", "当前界面无法显示导入预览，导入未执行"}}));
}
