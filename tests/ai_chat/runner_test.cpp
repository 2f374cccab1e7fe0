// The tool call runner on a real database: "mcp__" names the turn did not
// offer (or whose server was switched off since) are refused before any
// child starts, the in-process server's write tools obey the AI write
// switch and its results the conversation's folder scope, and an outside
// npm server-everything is reached through the offered-name map.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chat_fixture.h"
#include "database/ai_models.h"
#include "database/app_config.h"
#include "database/mcp.h"
#include "services/ai/tool_runner.h"
#include "services/mcp_client/internal.h"
#include "state_fixture.h"

namespace {

namespace ai = velmora::services::ai;
namespace skills = velmora::services::skills;
using velmora::database::ai::SkillCall;
using ojson = nlohmann::ordered_json;

std::string failed(const std::string& name, const std::string& error) {
    return "工具 `" + name + "` 调用失败: " + error +
           "。如果报错指出了参数或工具用法问题，请按提示修正后重新调用；否则请基于其他工具的结果或"
           "常识继续回答用户。";
}

class Runner : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        model_.provider = "openai_compatible_custom";
        model_.model_id = "m";
    }

    std::int64_t add_server(const std::string& name, const std::string& command,
                            std::vector<std::string> args, bool enabled = true) {
        velmora::database::mcp::McpServerInput in;
        in.name = name;
        in.command = command;
        in.args = std::move(args);
        in.enabled = enabled;
        auto row = velmora::database::mcp::insert_mcp_server(*state_->db, in);
        EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().display());
        return row ? row->id : 0;
    }

    void offer(const std::string& offered, skills::ToolRoute route, const std::string& tool,
               std::optional<std::int64_t> server = std::nullopt) {
        tools_.offered[offered] = {offered, route, tool, server, ""};
    }

    std::string run(const std::string& name, const std::string& args = "{}") {
        const ai::ToolCallScope scope{state_.get(), &events_, *state_->db, 7,
                                      model_,       scope_,   tools_,      cancel_};
        return ai::run_tool_call(scope, {"call_1", name, args}, 2, calls_, messages_);
    }

    velmora::database::ai::AiModel model_;
    std::optional<std::vector<std::int64_t>> scope_;
    skills::ToolList tools_;
    ai::CancelSignal cancel_;
    test_support::ChatEvents events_;
    std::vector<SkillCall> calls_;
    ojson messages_ = ojson::array();
};

TEST_F(Runner, McpNamesThatReachNoOfferedToolStartNothing) {
    // Every server here would leave a file behind if it were started.
    const auto marker = dir_.file("started");
    const std::vector<std::string> touch = {"-c", "touch " + marker};
    const auto script = dir_.file("vl-mcp");
    std::ofstream(script) << "#!/bin/sh\ntouch " << marker << "\n";
    ::chmod(script.c_str(), 0755);
    const auto self =
        add_server("本库", script, {"--db-path", dir_.file("app.db")});  // this very database
    const auto off = add_server("关掉的", "/bin/sh", touch, false);
    const auto on = add_server("开着的", "/bin/sh", touch);
    // Offered when the list was built; switched off before the call.
    offer("mcp__" + std::to_string(off) + "__t", skills::ToolRoute::External, "t", off);

    const std::string s = std::to_string(self), o = std::to_string(off), n = std::to_string(on);
    const std::pair<std::string, std::string> cases[] = {
        {"mcp__abc", "MCP 工具名格式错误: mcp__abc（应为 mcp__<id>__<name>）"},
        {"mcp__x1__t", "MCP 工具 server_id 解析失败: 「x1」不是 64 位整数"},
        {"mcp__999__t", "MCP server 999 不存在"},
        {"mcp__" + o + "__t", "MCP server 关掉的 已禁用"},
        {"mcp__" + o + "__never_listed", "MCP server 关掉的 已禁用"},
        {"mcp__" + s + "__get_note",
         "「本库」是对本Velmora的重复注册，已停用。请改用内置工具 vl__get_note（参数相同）。"},
        {"mcp__" + n + "__never_listed",
         "未知工具: mcp__" + n +
             "__never_listed（本轮没有提供这个工具，请只调用工具列表里的工具）"},
        {"vl__list_tags", "in-memory MCP server 未就绪"},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(name), failed(name, error));
        EXPECT_EQ(calls_.back().status, "error");
        EXPECT_EQ(calls_.back().name, name);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));

    // Each call was announced running and finished, and answered the model.
    const auto announced = events_.named("ai:tool_call");
    ASSERT_EQ(announced.size(), 2 * std::size(cases));
    EXPECT_EQ(announced[0].payload["status"], "running");
    EXPECT_EQ(announced[1].payload["status"], "error");
    EXPECT_EQ(announced[1].payload["round"], 2);
    EXPECT_TRUE(announced[1].payload.contains("durationMs"));
    EXPECT_EQ(announced[1].payload["conversationId"], 7);
    ASSERT_EQ(messages_.size(), std::size(cases));
    EXPECT_EQ(messages_[0],
              (ojson{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", calls_[0].result}}));
}

TEST_F(Runner, InProcessToolsObeyTheWriteSwitchAndTheFolderScope) {
    auto pair = velmora::services::mcp_client::init_internal_mcp(dir_.file("app.db"));
    ASSERT_TRUE(pair) << pair.error();
    state_->mcp_internal = pair->client;
    state_->mcp_internal_conn = pair->connection;
    const auto inside = exec("INSERT INTO folders (name) VALUES ('内')");
    const auto outside = exec("INSERT INTO folders (name) VALUES ('外')");
    const auto kept =
        exec("INSERT INTO notes (title, content, folder_id) VALUES ('内笔记', 'a', ?1)", inside);
    const auto hidden =
        exec("INSERT INTO notes (title, content, folder_id) VALUES ('外笔记', 'b', ?1)", outside);
    offer("vl__delete_note", skills::ToolRoute::Internal, "delete_note");
    offer("vl__list_recent_notes", skills::ToolRoute::Internal, "list_recent_notes");
    offer("vl__get_note", skills::ToolRoute::Internal, "get_note");

    ASSERT_TRUE(velmora::database::app_config::set_value(*state_->db, "ai_writable", "0"));
    const std::string args = "{\"id\": " + std::to_string(hidden) + "}";
    EXPECT_EQ(run("vl__delete_note", args),
              failed("vl__delete_note",
                     "AI 写权限已关闭。要让 AI 修改你的Velmora，请到 设置 → MCP 服务器 或 AI "
                     "问答页顶部 打开「AI 写权限」开关。被拦截的工具：delete_note"));
    EXPECT_EQ(value<std::int64_t>("SELECT is_deleted FROM notes WHERE id = ?1", hidden), 0);

    scope_ = std::vector<std::int64_t>{inside};
    const auto listed = ojson::parse(run("vl__list_recent_notes"));
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], kept);
    EXPECT_EQ(calls_.back().status, "ok");
    EXPECT_EQ(run("vl__get_note", args),
              "{\"error\":\"该笔记不在当前对话限定的文件夹范围内，无法访问。\"}");

    // Arguments that are no JSON object reach no tool.
    EXPECT_EQ(calls_.size(), 3u);
    run("vl__get_note", "[1]");
    EXPECT_EQ(calls_.back().status, "error");
}

// The node program, for a command that needs no login shell to be found.
std::string node_path() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "node";
}

TEST_F(Runner, OutsideToolsAreReachedThroughTheOfferedName) {
    const std::string everything = std::string(VELMORA_MCP_NODE_MODULES) +
                                   "/@modelcontextprotocol/server-everything/dist/index.js";
    ASSERT_TRUE(std::filesystem::exists(everything)) << everything;
    ::setenv("SHELL", "/bin/sh", 1);
    const auto id = add_server("万物", node_path(), {everything, "stdio"});
    // A fitted name that no longer spells the tool's own name.
    const std::string offered = "mcp__" + std::to_string(id) + "___________1a2b3c4d";
    offer(offered, skills::ToolRoute::External, "echo", id);

    EXPECT_EQ(run(offered, "{\"message\":\"你好\"}"), "Echo: 你好");
    EXPECT_EQ(calls_.back().status, "ok");
    // A result marked as an error by the server is the tool's error.
    offer("mcp__e", skills::ToolRoute::External, "no-such-tool", id);
    const std::string text = run("mcp__e");
    EXPECT_EQ(calls_.back().status, "error");
    EXPECT_TRUE(text.starts_with("工具 `mcp__e` 调用失败: ")) << text;
}

TEST(ToolResultBudget, FifteenPercentOfTheWindowAtOneAndAHalfCharactersAtLeast4000) {
    velmora::database::ai::AiModel m;
    m.provider = "openai_compatible_custom";
    m.limits_source = "user";
    m.max_context = 128000;
    EXPECT_EQ(ai::tool_result_budget(m), 28800u);
    m.max_context = 10000;  // 2250
    EXPECT_EQ(ai::tool_result_budget(m), 4000u);
    m.max_context = 0;
    EXPECT_EQ(ai::tool_result_budget(m), 4000u);
}

}  // namespace
