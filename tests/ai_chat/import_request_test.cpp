// Imports the model asks for: the checks before the UI is asked, the event,
// the wait that ends with the UI's answer (ai_resolve_import), a closed
// preview, a stopped turn or the time-out on a stepped clock, and the texts
// the model reads.
#include "services/ai/import_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "chat_fixture.h"
#include "state_fixture.h"

namespace {

namespace imp = velmora::services::ai_import;
using nlohmann::json;
using test_support::ChatEvents;
using Clock = imp::ImportClock;

// A clock that moves only when the test steps it. A waiter that registers
// after a step sees it at once; one that registered before is woken under
// its own lock, so no step is missed.
class StepClock final : public Clock {
  public:
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    TimePoint deadline) override {
        {
            std::lock_guard guard(mutex_);
            if (now_ >= deadline) return;
            waiters_.push_back({&cv, lock.mutex()});
        }
        cv.wait(lock);
        std::lock_guard guard(mutex_);
        std::erase_if(waiters_, [&](const Waiter& w) { return w.cv == &cv; });
    }
    void advance(std::chrono::seconds by) {
        std::vector<Waiter> woken;
        {
            std::lock_guard lock(mutex_);
            now_ += by;
            woken = waiters_;
        }
        for (const auto& w : woken) {
            std::lock_guard lock(*w.mutex);
            w.cv->notify_all();
        }
    }

  private:
    struct Waiter {
        std::condition_variable* cv;
        std::mutex* mutex;
    };
    std::mutex mutex_;
    TimePoint now_{};
    std::vector<Waiter> waiters_;
};

class ImportRequestTest : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        folder_ = dir_.path() / "vault dir";
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "NOTE.MD") << "# hi";
        std::ofstream(folder_ / "list.txt") << "x";
    }
    // The tool on its own thread, as the turn's task runs it.
    std::future<velmora::Result<std::string>> start(const json& args, Clock& clock) {
        return std::async(std::launch::async, [this, args, &clock] {
            return imp::request_import(state_.get(), &events_, 7, args.dump(), cancel_, clock);
        });
    }
    std::string refused(const std::string& args) {
        auto out = imp::request_import(state_.get(), &events_, 7, args, cancel_);
        EXPECT_FALSE(out.has_value()) << args << ": " << (out ? *out : "");
        return out ? "<ok>" : out.error().display();
    }
    // The request id of the n-th ai:import-request.
    std::string request_id(std::size_t n = 1) {
        EXPECT_TRUE(events_.wait_for("ai:import-request", n));
        auto all = events_.named("ai:import-request");
        return all.size() >= n ? all[n - 1].payload["requestId"].get<std::string>() : "";
    }
    std::vector<json> closed() {
        std::vector<json> out;
        for (auto& e : events_.named("ai:import-request-closed")) out.push_back(e.payload);
        return out;
    }

    std::filesystem::path folder_;
    ChatEvents events_;
    velmora::services::ai::CancelSignal cancel_;
    StepClock clock_;
};

TEST_F(ImportRequestTest, RefusalsComeBeforeTheUserIsAsked) {
    const std::string dir = folder_.string();
    EXPECT_TRUE(refused("{").starts_with("参数 JSON 解析失败: "));
    EXPECT_TRUE(refused("{").ends_with("；需要 {\"path\": \"...\"}"));
    EXPECT_TRUE(refused(R"({"path":5})").starts_with("参数 JSON 解析失败: invalid type"));
    EXPECT_EQ(refused(R"({"path":"  \"\"  "})"), "path 不能为空");
    EXPECT_EQ(refused(json{{"path", dir + "/none"}}.dump()),
              "路径不存在或无法访问: " + dir + "/none（No such file or directory）");
    EXPECT_EQ(refused(json{{"path", dir + std::string("\0.md", 4)}}.dump()),
              "路径不存在或无法访问: " + dir + std::string("\0.md", 4) + "（Invalid argument）");
    EXPECT_EQ(refused(json{{"path", dir + "/list.txt"}}.dump()),
              "只支持文件夹或 .md 文件：" + dir +
                  "/list.txt。PDF / Word / TXT 请让用户用笔记侧栏右键菜单里对应的导入项");
    auto no_state = imp::request_import(nullptr, &events_, 7, json{{"path", dir}}.dump(), cancel_);
    ASSERT_FALSE(no_state.has_value());
    EXPECT_EQ(no_state.error().display(), "应用状态未就绪");

    exec("INSERT INTO app_config (key, value) VALUES ('ai_writable', '0')");
    EXPECT_EQ(refused(json{{"path", dir}}.dump()),
              "AI 写权限已关闭，不能发起导入。请让用户在 AI 问答页顶部打开「AI 写权限」，"
              "或自己在笔记侧栏文件夹右键 →「导入 Markdown 文件夹…」");
    EXPECT_TRUE(events_.all().empty());
    EXPECT_EQ(imp::pending_import_count(), 0u);
}

TEST_F(ImportRequestTest, TheUsersAnswerIsTakenOnce) {
    const std::string file = (folder_ / "NOTE.MD").string();
    auto running = start(json{{"path", "  \"" + file + "\" "}, {"folder_id", 3}}, clock_);
    const std::string id = request_id();
    auto event = events_.named("ai:import-request")[0].payload;
    EXPECT_EQ(event.dump(),
              nlohmann::ordered_json::parse(fmt::format(R"({{"requestId":"{}","conversationId":7,)"
                                                        R"("path":{},"isDir":false,"folderId":3}})",
                                                        id, json(file).dump()))
                  .dump());
    EXPECT_TRUE(id.starts_with("imp-7-")) << id;
    // Not yet 30 minutes: the answer still counts.
    clock_.advance(std::chrono::seconds(1799));
    EXPECT_EQ(ok("ai_resolve_import", {{"requestId", id},
                                       {"outcome",
                                        {{"status", "done"},
                                         {"imported", 3},
                                         {"duplicated", 1},
                                         {"skipped", 2},
                                         {"noteIds", {11, 12, 13, 14}},
                                         {"extra", true}}}}),
              nullptr);
    auto text = running.get();
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, "用户已确认导入 " + file +
                         "：新建 3 篇，副本 1 篇，跳过（已存在）2 篇。\n新笔记 id：11, 12, 13, 14"
                         "\n接下来可用 get_note / vl__* 工具读取并按用户规则整理这些笔记。");
    // Later answers for the id change nothing.
    EXPECT_EQ(ok("ai_resolve_import", {{"requestId", id}, {"outcome", {{"status", "cancelled"}}}}),
              nullptr);
    EXPECT_EQ(ok("ai_resolve_import", {{"requestId", "imp-unknown"}, {"outcome", json::object()}}),
              nullptr);
    EXPECT_TRUE(closed().empty());
    EXPECT_EQ(imp::pending_import_count(), 0u);
}

TEST_F(ImportRequestTest, AStoppedTurnAndTheTimeOutCloseTheRequest) {
    auto stopped = start(json{{"path", folder_.string()}}, clock_);
    const std::string first = request_id(1);
    EXPECT_TRUE(events_.named("ai:import-request")[0].payload["isDir"].get<bool>());
    cancel_.cancel();
    EXPECT_EQ(stopped.get().value_or(""), "用户停止了本次对话，导入未执行。");
    EXPECT_EQ(closed(), (std::vector<json>{{{"requestId", first}}}));
    EXPECT_EQ(ok("ai_resolve_import", {{"requestId", first}, {"outcome", {{"status", "done"}}}}),
              nullptr);

    velmora::services::ai::CancelSignal fresh;
    auto waiting = std::async(std::launch::async, [&] {
        return imp::request_import(state_.get(), &events_, 8,
                                   json{{"path", folder_.string()}}.dump(), fresh, clock_);
    });
    const std::string second = request_id(2);
    clock_.advance(std::chrono::seconds(1800));
    EXPECT_EQ(waiting.get().value_or(""),
              "用户长时间没有确认导入，已放弃。不要重复发起，请询问用户是否还要导入。");
    EXPECT_EQ(closed().back(), json({{"requestId", second}}));

    // A request taken out of the registry reads as a closed preview.
    velmora::services::ai::CancelSignal third_signal;
    auto dropped = std::async(std::launch::async, [&] {
        return imp::request_import(state_.get(), &events_, 9,
                                   json{{"path", folder_.string()}}.dump(), third_signal, clock_);
    });
    const std::string third = request_id(3);
    imp::remove_pending_import(third);
    EXPECT_EQ(dropped.get().value_or(""), "导入弹窗被关闭，导入未执行。");
    EXPECT_EQ(imp::pending_import_count(), 0u);
}

TEST(ImportOutcomeText, SaysWhatTheUserDid) {
    imp::ImportOutcome many;
    many.status = "done";
    for (int i = 1; i <= 150; ++i) many.note_ids.push_back(i);
    many.errors = {"a.md: 读取失败", "b.md: 太大"};
    auto text = imp::outcome_text("/p", many);
    EXPECT_NE(text.find("\n新笔记 id：1, 2, "), std::string::npos);
    EXPECT_NE(text.find(", 100 …（共 150 篇，其余可按文件夹列出）\n2 个文件导入失败：a.md: "
                        "读取失败；b.md: 太大\n接下来"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(", 101"), std::string::npos);

    imp::ImportOutcome cancelled;
    cancelled.status = "cancelled";
    EXPECT_EQ(imp::outcome_text("/p", cancelled),
              "用户在预览窗里取消了导入。不要重复发起，请询问用户下一步。");
    EXPECT_EQ(imp::outcome_text("/p", {}), "导入失败：未知错误。请把原因告诉用户。");
    imp::ImportOutcome failed;
    failed.status = "error";
    failed.message = "磁盘已满";
    EXPECT_EQ(imp::outcome_text("/p", failed), "导入失败：磁盘已满。请把原因告诉用户。");
}

TEST_F(ImportRequestTest, TheCommandRefusesBadArguments) {
    EXPECT_EQ(error("ai_resolve_import", {{"outcome", json::object()}}),
              "invalid args `requestId` for command `ai_resolve_import`: command "
              "ai_resolve_import missing required key requestId");
    auto bad = error("ai_resolve_import", {{"requestId", "x"}, {"outcome", 5}});
    EXPECT_TRUE(bad.starts_with("invalid args `outcome` for command `ai_resolve_import`: ")) << bad;
    auto ids = error("ai_resolve_import", {{"requestId", "x"}, {"outcome", {{"noteIds", {"1"}}}}});
    EXPECT_NE(ids.find("invalid type: string \"1\""), std::string::npos) << ids;
    EXPECT_EQ(
        ok("ai_resolve_import",
           {{"requestId", "x"},
            {"outcome", json::array({"done", 1, 0, 0, json::array(), json::array(), nullptr})}}),
        nullptr);
}

}  // namespace
