// The tool list of one turn: the fixed definitions, the fitting of composed
// names to the providers' rule, and the list built from the in-process
// server and from real outside servers started over stdio, with the map that
// leads every offered name back to its tool.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "services/ai/tool_list.h"
#include "services/mcp_client/external.h"
#include "services/mcp_client/internal.h"
#include "state_fixture.h"
#include "tools_fixture.h"

namespace {

namespace sk = velmora::services::skills;
namespace mc = velmora::services::mcp_client;
using nlohmann::json;
using nlohmann::ordered_json;

// Checks the tool list from the parts up: the fixed definitions as exact JSON text, then the
// functions that fit names and cut text, then build_tool_list without state, with the in-process
// server, and with outside servers run as child processes. The list has two sides that must agree:
// the definitions shown to the model, and the routes that find() returns for an offered name. The
// last test follows that path to its end by calling a running server with the real name taken from
// the route. Servers must be in the database, and the in-process one started, before the list is
// built.
const std::string kEverything = std::string(VELMORA_MCP_NODE_MODULES) +
                                "/@modelcontextprotocol/server-everything/dist/index.js";
// Takes the names of the tools it should offer as a JSON array on its command line, see
// named_server().
const std::string kNamedTools = std::string(VELMORA_AI_CHAT_FIXTURES) + "/named_tools_server.py";

// Only ASCII letters, digits, underscore and hyphen, 1 to 64 of them. With such characters bytes
// and characters are the same count. The compiled rule is static, so it is built once.
bool provider_safe(const std::string& name) {
    static const RE2 rule("^[A-Za-z0-9_-]{1,64}$");
    return RE2::FullMatch(name, rule);
}

// Keeps the order of the definitions, which the tests compare as well.
std::vector<std::string> offered_names(const sk::ToolList& list) {
    std::vector<std::string> out;
    for (const auto& d : list.definitions) out.push_back(d["function"]["name"]);
    return out;
}

TEST(ToolDefinitions, AreTheEightFixedSchemas) {
    auto defs = sk::tool_definitions();
    ASSERT_EQ(defs.size(), 7u);
    for (std::size_t i = 0; i < defs.size(); ++i) {
        // The definitions and kBuiltinToolNames must stay in the same order. The numeric indexes
        // used below rely on it too.
        EXPECT_EQ(defs[i]["function"]["name"], sk::kBuiltinToolNames[i]);
        std::vector<std::string> keys;
        for (auto& [k, v] : defs[i].items()) keys.push_back(k);
        // The key order can be checked because the definitions are ordered JSON. The dumps below
        // depend on it in the same way.
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "function"}));
    }
    EXPECT_EQ(
        defs[0]["function"]["parameters"].dump(),
        R"({"type":"object","properties":{"query":{"type":"string","description":"搜索关键词，可中英文"},)"
        R"("limit":{"type":"integer","description":"最多返回几条，默认 5，最大 20","default":5}},)"
        R"("required":["query"]})");
    // These are list_tags, get_today_tasks and list_datasets. A tool without arguments still
    // carries an object schema with empty properties.
    for (int i : {2, 4, 5})
        EXPECT_EQ(defs[i]["function"]["parameters"].dump(), R"({"type":"object","properties":{}})");
    EXPECT_EQ(defs[4]["function"]["description"],
              "获取用户今天的待办任务（未完成）。用于回答\"我今天要做什么\"。");

    // Index 6 is query_dataset, the tool with the largest schema. Its properties and their allowed
    // values are checked in order.
    const auto& q = defs[6]["function"]["parameters"];
    std::vector<std::string> props;
    for (auto& [k, v] : q["properties"].items()) props.push_back(k);
    EXPECT_EQ(props, (std::vector<std::string>{"dataset_id", "metric", "metric_column", "group_by",
                                               "filters", "sort_by", "sort_order", "limit"}));
    EXPECT_EQ(
        q["properties"]["metric"].dump(),
        R"({"type":"string","enum":["rows","count","count_distinct","sum","avg","min","max"],)"
        R"("description":"rows=数行数(不需要 metric_column)；count=某列非空计数；其余按字面"})");
    EXPECT_EQ(q["properties"]["sort_by"].dump(), R"({"type":"string","enum":["metric","group"]})");
    EXPECT_EQ(
        q["properties"]["filters"]["items"].dump(),
        R"({"type":"object","properties":{"column":{"type":"string"},"op":{"type":"string","enum":)"
        R"(["eq","ne","gt","gte","lt","lte","contains","starts_with","ends_with","in","is_empty",)"
        R"("is_not_empty"]},"value":{"description":"op=in 时传数组；is_empty/is_not_empty 不用传"}},)"
        R"("required":["column","op"]})");
    EXPECT_EQ(q["required"].dump(), R"(["dataset_id","metric"])");

    // Defined apart from the seven above. build_tool_list adds it after them, as the test without
    // state shows.
    auto imp = sk::request_import_definition();
    EXPECT_EQ(imp["function"]["name"], "request_import");
    EXPECT_EQ(imp["function"]["parameters"]["properties"]["path"]["description"],
              "本地绝对路径，原样使用用户给的路径，如 D:\\14 Velmora");
    EXPECT_EQ(imp["function"]["parameters"]["required"].dump(), R"(["path"])");
}

TEST(ToolNames, AreFittedToTheProvidersRule) {
    // The prefix "mcp__1__" has 8 characters, so these names have exactly 64, the longest allowed,
    // and 70.
    const std::string n64 = "mcp__1__" + std::string(56, 'a');
    const std::string n70 = "mcp__1__" + std::string(62, 'a');
    EXPECT_EQ(sk::fit_tool_name("vl__create_note"), "vl__create_note");
    EXPECT_EQ(sk::fit_tool_name(n64), n64);
    auto cut = sk::fit_tool_name(n70);
    EXPECT_EQ(cut.size(), 64u);
    // A cut name is 55 characters of the original, an underscore and 8 more characters: 55 + 1 + 8
    // = 64.
    EXPECT_EQ(cut.substr(0, 55), n70.substr(0, 55));
    EXPECT_EQ(cut[55], '_');
    // Both names have 70 characters and differ only in the last one, far behind the cut. The 8
    // characters at the end must therefore depend on the whole name, or two tools would get the
    // same one.
    EXPECT_NE(cut, sk::fit_tool_name("mcp__1__" + std::string(61, 'a') + "b"));
    // One underscore for each character that is not allowed, not for each byte: the four
    // characters between the prefix and x give four underscores.
    EXPECT_EQ(sk::fit_tool_name("mcp__2__读.取 x"), "mcp__2______x");
    // Many characters of several bytes: cut by bytes, still provider-safe.
    auto cjk = sk::fit_tool_name("mcp__3__" + std::string(40 * 3, 'x') + "笔记笔记");
    EXPECT_TRUE(provider_safe(cjk)) << cjk;
    // Fitting turns both names into mcp__2__a_b. The hashed form works from the name as given and
    // so keeps them apart.
    EXPECT_NE(sk::hashed_tool_name("mcp__2__a.b"), sk::hashed_tool_name("mcp__2__a_b"));
    EXPECT_TRUE(provider_safe(sk::hashed_tool_name("mcp__2__a.b")));
}

TEST(ToolTexts, CutWithNoteAndScopeTest) {
    // The limit itself is still allowed: 250 characters stay as they are, and 251 are cut and get
    // the note.
    EXPECT_EQ(sk::truncate_with_note(std::string(250, 'a'), 250), std::string(250, 'a'));
    EXPECT_EQ(sk::truncate_with_note(std::string(251, 'a'), 250),
              std::string(250, 'a') + "…（已截断，共 251 字符）");
    // Counted in characters. These four take three bytes each in UTF-8, so a cut by bytes would
    // split the first one.
    EXPECT_EQ(sk::truncate_with_note("一二三四", 2), "一二…（已截断，共 4 字符）");

    const std::vector<std::int64_t> scope = {3, 4};
    struct Case {
        ordered_json value;
        bool kept;
    };
    // A value that is not an object, or has no folder_id, is kept, as there is nothing to compare.
    // Once the key is there it must be an integer listed in the scope: null, the text "3" and 3.0
    // are refused although folder 3 is allowed, and so is a number too large for a signed 64-bit
    // id.
    const std::vector<Case> cases = {
        {ordered_json::array({1}), true},
        {ordered_json{{"id", 1}}, true},
        {ordered_json{{"folder_id", 3}}, true},
        {ordered_json{{"folder_id", 5}}, false},
        {ordered_json{{"folder_id", nullptr}}, false},
        {ordered_json{{"folder_id", "3"}}, false},
        {ordered_json{{"folder_id", 3.0}}, false},
        {ordered_json{{"folder_id", 18446744073709551615ull}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sk::note_in_scope(scope, c.value), c.kept) << c.value;
}

TEST(ToolList, WithoutStateIsTheEightFixedTools) {
    // No state means no database and no servers to ask, so only the fixed tools remain.
    auto list = sk::build_tool_list(nullptr);
    EXPECT_EQ(offered_names(list),
              (std::vector<std::string>{"search_notes", "get_note", "list_tags", "find_related",
                                        "get_today_tasks", "list_datasets", "query_dataset",
                                        "request_import"}));
    // An assertion and not an expectation, because the next line reads through the pointer.
    ASSERT_NE(list.find("request_import"), nullptr);
    EXPECT_EQ(list.find("request_import")->route, sk::ToolRoute::Import);
    EXPECT_EQ(list.find("get_note")->route, sk::ToolRoute::Builtin);
    EXPECT_EQ(list.find("vl__create_note"), nullptr);
}

// Works on the state the base class sets up. Tests choose which servers exist by calling the
// helpers before they build the list.
class ToolListTest : public test_support::StateCommandTest {
  protected:
    // The last argument of setenv replaces a value that is already set, and the change lasts for
    // the rest of the process.
    void SetUp() override {
        StateCommandTest::SetUp();
        ::setenv("SHELL", "/bin/sh", 1);
    }
    // Puts both the client and the connection into the state, opened on the app.db file in the
    // test's directory. Without this call the list has no vl__ tools. The ASSERT leaves only this
    // helper, not the test that called it.
    void start_internal() {
        auto pair = mc::init_internal_mcp(dir_.file("app.db"));
        ASSERT_TRUE(pair) << pair.error();
        state_->mcp_internal = pair->client;
        state_->mcp_internal_conn = pair->connection;
    }
    // The tool names go to the script as one JSON argument. The returned id becomes part of the
    // offered names, as in mcp__<id>__echo.
    std::int64_t named_server(const std::string& name, const json& tools, bool enabled = true) {
        return test_support::add_mcp_server(*state_->db, name, "python3",
                                            {kNamedTools, tools.dump()}, enabled);
    }
};

TEST_F(ToolListTest, OffersInProcessToolsExceptThoseNamedLikeBuiltIns) {
    start_internal();
    auto list = sk::build_tool_list(state_.get());
    auto names = offered_names(list);
    // The fixed tools keep the first eight places, whatever is added after them.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8),
              offered_names(sk::build_tool_list(nullptr)));
    // The in-process server has tools of its own by these names. They are left out, so the model
    // sees just the built-in version.
    for (const char* shadowed : {"vl__search_notes", "vl__get_note", "vl__list_tags"})
        EXPECT_EQ(list.find(shadowed), nullptr) << shadowed;
    EXPECT_EQ(std::count(names.begin(), names.end(), "search_notes"), 1);
    const auto* create = list.find("vl__create_note");
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->route, sk::ToolRoute::Internal);
    // The offered name carries the vl__ prefix, while the route keeps the bare name that the
    // server knows.
    EXPECT_EQ(create->tool_name, "create_note");
    // Equal sizes mean that every definition has its own route. If two tools shared a name, the
    // map would be smaller.
    EXPECT_EQ(names.size(), list.offered.size());
    EXPECT_GT(names.size(), 8u + 20u);
    for (const auto& n : names) EXPECT_TRUE(provider_safe(n)) << n;
}

TEST_F(ToolListTest, OffersEnabledOutsideServersWithFittedNamesThatRouteBack) {
    const std::string long_name = "summarize_" + std::string(60, 'x');
    // This program does not exist. The failure is logged and the other servers must still be
    // offered.
    auto failing = test_support::add_mcp_server(*state_->db, "a-broken", "/no/such/program", {});
    // Each name tries one rule: characters that are not allowed, a name of 70 characters, two
    // names that become equal once fitted, and a plain one.
    auto peer = named_server("b-peer", {"读取笔记", long_name, "a.b", "a_b", "echo"});
    named_server("c-off", {"never"}, false);
    // Recognised as this application's own server working on the same database, despite the upper
    // case, and skipped because the vl__ tools cover it.
    test_support::add_mcp_server(*state_->db, "d-self", "/opt/x/VL-MCP",
                                 {"--db-path=" + dir_.file("app.db")});
    auto everything =
        test_support::add_mcp_server(*state_->db, "e-everything", "node", {kEverything, "stdio"});
    // Ends the test with the path in the message if the Node package is not installed, before the
    // list is built.
    ASSERT_TRUE(std::filesystem::exists(kEverything)) << kEverything;

    // Must exist before the list is built, since the lines checked below are written during that
    // call.
    test_support::LogCapture logs;
    auto list = sk::build_tool_list(state_.get());
    EXPECT_TRUE(
        logs.contains(fmt::format("[ai-mcp] spawn server 'a-broken' (id={}) 失败: ", failing)));
    // start_internal() was not called here, so the in-process tools are skipped with a message and
    // the outside servers are still offered.
    EXPECT_TRUE(logs.contains("[ai-mcp] state.mcp_internal 未就绪，跳过 vl__* schemas"));
    EXPECT_TRUE(logs.contains("是指向本库的 vl-mcp，与内置 vl__* 工具重复，跳过"));

    std::set<std::string> unique;
    // Holds pointers into the list, which has to outlive this map.
    std::map<std::string, const sk::OfferedTool*> by_real;
    for (const auto& d : list.definitions) {
        const std::string name = d["function"]["name"];
        EXPECT_TRUE(provider_safe(name)) << name;
        EXPECT_TRUE(unique.insert(name).second) << name;
        const auto* route = list.find(name);
        ASSERT_NE(route, nullptr) << name;
        // Limited to one server, as real names are unique only within it: server-everything also
        // has a tool called echo.
        if (route->route == sk::ToolRoute::External && route->server_id == peer)
            by_real[route->tool_name] = route;
    }
    ASSERT_EQ(by_real.size(), 5u);
    EXPECT_EQ(by_real["echo"]->offered_name, fmt::format("mcp__{}__echo", peer));
    // The server names a.b first, so it gets the plain fitted name. a_b, although allowed as it
    // stands, then finds that name taken and must be given another.
    EXPECT_EQ(by_real["a.b"]->offered_name, fmt::format("mcp__{}__a_b", peer));
    EXPECT_NE(by_real["a_b"]->offered_name, by_real["a.b"]->offered_name);
    EXPECT_EQ(by_real[long_name]->offered_name.size(), 64u);
    EXPECT_EQ(by_real["读取笔记"]->server_name, "b-peer");
    for (const auto& n : unique) {
        EXPECT_EQ(n.find("never"), std::string::npos) << "disabled server offered: " << n;
    }

    // Descriptions name the server; a tool without one says so.
    for (const auto& d : list.definitions) {
        if (d["function"]["name"] == by_real["a_b"]->offered_name) {
            EXPECT_EQ(d["function"]["description"], "[MCP/b-peer] (无说明)");
        }
        if (d["function"]["name"] == by_real["读取笔记"]->offered_name) {
            EXPECT_EQ(d["function"]["description"], "[MCP/b-peer] tool 读取笔记");
        }
    }

    // The real names reach their tools through the map.
    auto row = velmora::database::mcp::get_mcp_server(*state_->db, peer);
    // Two layers: the query must succeed, and it must have found a row.
    ASSERT_TRUE(row && *row);
    auto client = mc::connect_external_server(*state_->external_clients, **row);
    ASSERT_TRUE(client.has_value());
    // These real names differ from the offered ones, so the calls show that the route gives back
    // the original and not the fitted name.
    for (const char* real : {"读取笔记", "a.b"}) {
        const auto* route = list.find(by_real[real]->offered_name);
        auto result = (*client)->call_tool(route->tool_name, json{{"k", 1}}, mc::Millis{10'000});
        ASSERT_TRUE(result.has_value()) << result.error();
        // The reply repeats the tool's name and arguments. The space after the colon is the
        // server's own way of writing JSON; dump() here would leave it out.
        EXPECT_EQ(mc::tool_result_text(*result).value_or(""),
                  std::string("called ") + real + " {\"k\": 1}");
    }
    const auto* long_route = list.find(by_real[long_name]->offered_name);
    // The name sent has all 70 characters, as the limit of 64 applies only to what the model is
    // shown. No arguments are passed this time.
    auto long_call = (*client)->call_tool(long_route->tool_name, std::nullopt, mc::Millis{10'000});
    ASSERT_TRUE(long_call.has_value()) << long_call.error();

    // server-everything, started over stdio, offers its echo tool.
    const auto* echo = list.find(fmt::format("mcp__{}__echo", everything));
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->tool_name, "echo");
}

}  // namespace
