// The in-process MCP pair: the vl-core server on one end of the in-memory
// pipe, our client on the other, reached through the two tool commands.
#include "services/mcp_client/internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "state_fixture.h"

namespace {

using nlohmann::json;
using test_support::StateCommandTest;
namespace mc = velmora::services::mcp_client;

class InternalPairTest : public StateCommandTest {
  protected:
    void start_pair() {
        auto pair = mc::init_internal_mcp(dir_.file("app.db"));
        ASSERT_TRUE(pair) << pair.error();
        state_->mcp_internal = pair->client;
        state_->mcp_internal_conn = pair->connection;
    }
    std::string call_error(const std::string& name, json args = nullptr) {
        return error("mcp_internal_call_tool", {{"name", name}, {"arguments", args}});
    }
};

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The count once it has come down to `expected`, or as it is after 10 s: a
// joined thread has ended, but the kernel may list it a moment longer.
std::size_t thread_count_down_to(std::size_t expected) {
    std::size_t n = 0;
    test_support::wait_until(
        [&] {
            n = thread_count();
            return n <= expected;
        },
        std::chrono::seconds(10));
    return n;
}

TEST_F(InternalPairTest, ListsToolsAndRunsReadAndWriteTools) {
    start_pair();
    auto tools = ok("mcp_internal_list_tools");
    ASSERT_EQ(tools.size(), 30u);
    for (std::size_t i = 1; i < tools.size(); ++i)
        EXPECT_LT(tools[i - 1]["name"].get<std::string>(), tools[i]["name"].get<std::string>());
    auto first = tools[0];
    std::vector<std::string> keys;
    for (auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "input_schema"}));
    EXPECT_TRUE(first["input_schema"].is_object());

    // No ai_writable row: writing is allowed. A note larger than the pipe's
    // buffer passes in pieces both ways.
    std::string body(200'000, 'x');
    auto created =
        ok("mcp_internal_call_tool",
           {{"name", "create_note"}, {"arguments", {{"title", "管道"}, {"content", body}}}});
    ASSERT_TRUE(created.is_string());
    auto found = ok("mcp_internal_call_tool",
                    {{"name", "search_notes"}, {"arguments", {{"query", "管道"}}}});
    EXPECT_NE(found.get<std::string>().find("管道"), std::string::npos) << found;
    // No arguments at all for a tool that takes none.
    EXPECT_EQ(ok("mcp_internal_call_tool", {{"name", "ping"}}).get<std::string>().rfind("pong", 0),
              0u);
}

TEST_F(InternalPairTest, ArgumentAndErrorTexts) {
    start_pair();
    EXPECT_EQ(call_error("ping", json::array()), "arguments 必须是 JSON object 或 null，收到: []");
    EXPECT_EQ(call_error("ping", 5), "arguments 必须是 JSON object 或 null，收到: 5");
    auto e = call_error("no_such_tool", json::object());
    EXPECT_EQ(e.rfind("call_tool(no_such_tool) 失败: ", 0), 0u) << e;
    EXPECT_NE(e.find("tool not found"), std::string::npos) << e;
    EXPECT_EQ(call_error("get_note", {{"id", 987654}}),
              "call_tool(get_note) 失败: MCP error -32602: 笔记 987654 不存在");
}

TEST_F(InternalPairTest, WriteRefusalComesFirstAndFailsClosed) {
    const std::string refusal =
        "AI 写权限已关闭。要让 AI 修改你的Velmora，请到 设置 → MCP 服务器 或 AI 问答页顶部 "
        "打开「允许 AI 修改我的Velmora」开关。被拦截的工具：create_note";
    // Not set up: the refusal still comes first, then the not-ready texts.
    exec("INSERT INTO app_config (key, value) VALUES ('ai_writable', '0')");
    EXPECT_EQ(call_error("create_note", {{"title", "t"}}), refusal);
    EXPECT_EQ(call_error("search_notes", {{"query", "t"}}), "in-memory MCP server 未就绪");
    EXPECT_EQ(error("mcp_internal_list_tools"),
              "in-memory MCP server 未就绪（启动初始化失败，详见 log）");

    start_pair();
    EXPECT_EQ(call_error("create_note", {{"title", "t"}}), refusal);
    EXPECT_TRUE(
        ok("mcp_internal_call_tool", {{"name", "search_notes"}, {"arguments", {{"query", "t"}}}})
            .is_string());
    exec("UPDATE app_config SET value = '1' WHERE key = 'ai_writable'");
    EXPECT_TRUE(ok("mcp_internal_call_tool",
                   {{"name", "create_note"}, {"arguments", {{"title", "t"}, {"content", "c"}}}})
                    .is_string());
    // A setting that cannot be read refuses writing.
    poison_db();
    EXPECT_EQ(call_error("create_note", {{"title", "t"}}), refusal);
}

TEST_F(InternalPairTest, LettingThePairGoEndsItsThreads) {
    const std::size_t before = thread_count();
    start_pair();
    EXPECT_TRUE(ok("mcp_internal_call_tool", {{"name", "ping"}}).is_string());
    EXPECT_EQ(thread_count(), before + 2);  // the client's reader and the server
    // Neither outlives the client: a thread left running at exit keeps its
    // per-thread library state unfreed. (The command's own copy of the
    // client goes once the pool is idle.)
    invoker_.runtime().wait_idle();
    state_->mcp_internal.reset();
    EXPECT_EQ(thread_count_down_to(before), before);
}

TEST_F(InternalPairTest, WhitelistIsFixedWhenTheServerIsBuilt) {
    exec("INSERT INTO app_config (key, value) VALUES ('mcp_tool_whitelist', '[\"search_notes\"]')");
    start_pair();
    auto names = [&] {
        std::vector<std::string> out;
        for (auto& t : ok("mcp_internal_list_tools")) out.push_back(t["name"]);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"ping", "search_notes"}));
    auto e = call_error("list_tags", json::object());
    EXPECT_EQ(e.rfind("call_tool(list_tags) 失败: ", 0), 0u) << e;
    exec("UPDATE app_config SET value = '[]' WHERE key = 'mcp_tool_whitelist'");
    EXPECT_EQ(names(), (std::vector<std::string>{"ping", "search_notes"}));
}

TEST_F(InternalPairTest, SetUpFailsOnAMissingFile) {
    auto pair = mc::init_internal_mcp(dir_.file("missing.db"));
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().rfind("打开 SQLite 失败", 0), 0u) << pair.error();
}

TEST_F(InternalPairTest, ReleaseAndReopenFollowTheConnection) {
    start_pair();
    velmora::database::DbHandle::release_connection(*state_);
    auto e = call_error("search_notes", {{"query", "t"}});
    EXPECT_FALSE(e.empty());
    velmora::state::reopen_internal_mcp_connection(state_->mcp_internal_conn, dir_.file("app.db"));
    EXPECT_TRUE(
        ok("mcp_internal_call_tool", {{"name", "search_notes"}, {"arguments", {{"query", "t"}}}})
            .is_string());
}

}  // namespace
