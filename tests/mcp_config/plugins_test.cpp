// Plugins: manifests installed as outside servers, the placeholder of the
// plugin folder, the scaffold's folder and files, and a scaffolded plugin
// run end to end by the real MCP SDK under node.
#include <gtest/gtest.h>

#include <filesystem>

#include "json_helpers.h"
#include "state_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test_support::read_file;
using test_support::write_file;

class Plugins : public test_support::StateCommandTest {
  protected:
    json install(const json& manifest, std::optional<std::string> base = std::nullopt) {
        json args = {{"manifestJson", manifest.dump()}};
        if (base) args["baseDir"] = *base;
        return ok("plugin_install_from_manifest", args);
    }
    std::string install_error(const std::string& text) {
        return error("plugin_install_from_manifest", {{"manifestJson", text}});
    }
    std::string scaffold(const std::string& parent, const std::string& name) {
        return ok("plugin_scaffold", {{"parentDir", parent}, {"name", name}}).get<std::string>();
    }
    std::int64_t servers() { return value<std::int64_t>("SELECT COUNT(*) FROM mcp_servers"); }
};

TEST_F(Plugins, AManifestBecomesAnEnabledStdioServer) {
    auto s = install({{"name", "  demo  "}, {"mcp", {{"command", "node"}}}, {"extra", {1, 2}}});
    EXPECT_EQ(s["name"], "demo");
    EXPECT_EQ(s["transport"], "stdio");
    EXPECT_EQ(s["command"], "node");
    EXPECT_EQ(s["args"], json::array());
    EXPECT_EQ(s["env"], json::object());
    EXPECT_EQ(s["enabled"], true);
    // The registry refuses a second server of that name; nothing more is stored.
    EXPECT_TRUE(
        install_error(R"({"name":"demo","mcp":{"command":"x"}})").starts_with("数据库错误: "));
    EXPECT_EQ(servers(), 1);
}

TEST_F(Plugins, ManifestsThatCannotBeInstalled) {
    const std::string parse = "插件清单 JSON 解析失败: ";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"name":"a","mcp":{"command":"  "}})", "插件清单缺少 mcp.command"},
        {R"({"name":" \t ","mcp":{"command":"node"}})", "插件清单缺少 name"},
        {R"({"name":"a"})", parse + "missing field `mcp`"},
        {R"({"mcp":{"command":"node"}})", parse + "missing field `name`"},
        {R"({"name":"a","mcp":{}})", parse + "missing field `command`"},
        {R"({"name":"a","author":null,"mcp":{"command":"node"}})",
         parse + "invalid type: null, expected a string"},
        {R"(["a"])", parse + "invalid type: sequence, expected struct PluginManifest"},
        {R"({"name":"a","mcp":"node"})",
         parse + "invalid type: string \"node\", expected struct PluginMcp"},
        {R"({"name":"a","mcp":{"command":"n","args":"x"}})",
         parse + "invalid type: string \"x\", expected a sequence"},
        {R"({"name":"a","mcp":{"command":"n","env":{"K":1}}})",
         parse + "invalid type: integer `1`, expected a string"},
        {R"({"name":"a","manifestVersion":-1,"mcp":{"command":"n"}})",
         parse + "invalid value: integer `-1`, expected u32"},
        {R"({"name":"a","manifestVersion":4294967296,"mcp":{"command":"n"}})",
         parse + "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"a","name":"b","mcp":{"command":"n"}})", parse + "duplicate field `name`"},
        {R"({"name":"a","mcp":{"command":"n","command":"m"}})",
         parse + "duplicate field `command`"},
    };
    for (const auto& c : cases) EXPECT_EQ(install_error(c.text), c.error) << c.text;
    auto syntax = install_error(R"({"name":"a",})");
    EXPECT_TRUE(syntax.starts_with(parse + "parse error at line 1, column 13")) << syntax;
    EXPECT_EQ(servers(), 0);
    // Repeated members the manifest does not use are no error.
    install(json::parse(R"({"name":"a","x":1,"x":2,"mcp":{"command":"n","y":1,"y":2}})"));
}

TEST_F(Plugins, ThePlaceholderStandsForThePluginFolder) {
    const json manifest = {{"name", "p"},
                           {"mcp",
                            {{"command", "${PLUGIN_DIR}/bin"},
                             {"args", {"${PLUGIN_DIR}/server.mjs", "a${PLUGIN_DIR}b${PLUGIN_DIR}"}},
                             {"env", {{"${PLUGIN_DIR}", "${PLUGIN_DIR}/data"}}}}}};
    auto with = install(manifest, "/plug");
    EXPECT_EQ(with["command"], "/plug/bin");
    EXPECT_EQ(with["args"], json({"/plug/server.mjs", "a/plugb/plug"}));
    EXPECT_EQ(with["env"], json({{"${PLUGIN_DIR}", "/plug/data"}}));  // keys stay

    json second = manifest;
    second["name"] = "q";
    EXPECT_EQ(install(second)["args"][0], "${PLUGIN_DIR}/server.mjs");
    second["name"] = "r";
    EXPECT_EQ(install(second, "")["args"][0], "/server.mjs");
}

TEST_F(Plugins, AManifestFileGivesItsFolder) {
    const fs::path folder = dir_.path() / "my plugin";
    write_file(folder / "vl-plugin.json",
               R"({"name":"f","mcp":{"command":"node","args":["${PLUGIN_DIR}/server.mjs"]}})");
    auto s = ok("plugin_install_from_file", {{"path", (folder / "vl-plugin.json").string()}});
    EXPECT_EQ(s["args"], json({(folder / "server.mjs").string()}));

    auto missing = error("plugin_install_from_file", {{"path", dir_.file("none.json")}});
    EXPECT_TRUE(missing.starts_with("读取插件清单失败: ")) << missing;
    EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
    EXPECT_TRUE(error("plugin_install_from_file", {{"path", dir_.path().string()}})
                    .starts_with("读取插件清单失败: "));
}

TEST_F(Plugins, TheScaffoldNamesItsFolderAndWritesFourFiles) {
    const std::string parent = dir_.file("plugins/new");
    auto first = scaffold(parent, " Alpha Beta: Gamma ");
    EXPECT_EQ(first, parent + "/Alpha-Beta--Gamma");
    EXPECT_EQ(scaffold(parent, " Alpha Beta: Gamma "), parent + "/Alpha-Beta--Gamma-1");
    for (const char* file : {"vl-plugin.json", "server.mjs", "package.json", "README.md"})
        EXPECT_TRUE(fs::exists(fs::path(first) / file)) << file;

    const std::string manifest = read_file(fs::path(first) / "vl-plugin.json");
    EXPECT_TRUE(manifest.ends_with("}\n"));
    auto m = json::parse(manifest);
    EXPECT_EQ(test_support::keys_of(m),
              (std::vector<std::string>{"manifestVersion", "name", "description", "version",
                                        "author", "homepage", "mcp"}));
    EXPECT_EQ(m["name"], "Alpha Beta: Gamma");
    EXPECT_EQ(m["mcp"].dump(),
              R"({"command":"node","args":["${PLUGIN_DIR}/server.mjs"],"env":{}})");
    EXPECT_EQ(read_file(fs::path(first) / "package.json"),
              "{\n  \"name\": \"Alpha-Beta--Gamma\",\n  \"version\": \"1.0.0\",\n"
              "  \"private\": true,\n  \"type\": \"module\",\n"
              "  \"description\": \"Velmora plugin (MCP stdio server)\",\n"
              "  \"dependencies\": {\n    \"@modelcontextprotocol/sdk\": \"^1.0.0\"\n  }\n}\n");
    EXPECT_TRUE(read_file(fs::path(first) / "README.md")
                    .starts_with("#  Alpha Beta: Gamma  · Velmora插件\n"));

    // The scaffold's own manifest installs as node with the folder's server.
    auto s = ok("plugin_install_from_file", {{"path", first + "/vl-plugin.json"}});
    EXPECT_EQ(s["command"], "node");
    EXPECT_EQ(s["args"], json({first + "/server.mjs"}));
}

TEST_F(Plugins, OddNamesStillGiveValidFiles) {
    auto blank = scaffold(dir_.path().string(), "   ");
    EXPECT_EQ(blank, dir_.file("vl-plugin"));
    EXPECT_EQ(json::parse(read_file(blank + "/vl-plugin.json"))["name"], "");
    EXPECT_EQ(error("plugin_install_from_file", {{"path", blank + "/vl-plugin.json"}}),
              "插件清单缺少 name");

    // A control character survives the folder name; the JSON writer escapes it.
    auto tab = scaffold(dir_.path().string(), "a\tb\"c");
    EXPECT_EQ(tab, dir_.file("a\tb-c"));
    EXPECT_EQ(json::parse(read_file(tab + "/package.json"))["name"], "a\tb-c");

    auto failed =
        error("plugin_scaffold", {{"parentDir", dir_.file("app.db") + "/x"}, {"name", "n"}});
    EXPECT_TRUE(failed.starts_with("IO 错误: ")) << failed;
}

TEST_F(Plugins, AScaffoldedPluginAnswersThroughTheOutsideClient) {
    const std::string node_modules = std::string(VELMORA_MCP_CONFIG_NODE_DIR) + "/node_modules";
    ASSERT_TRUE(fs::exists(node_modules + "/@modelcontextprotocol/sdk")) << node_modules;
    auto folder = scaffold(dir_.path().string(), "hello plugin");
    fs::create_directory_symlink(node_modules, fs::path(folder) / "node_modules");
    auto server = ok("plugin_install_from_file", {{"path", folder + "/vl-plugin.json"}});
    const auto id = server["id"].get<std::int64_t>();

    auto tools = ok("mcp_external_list_tools", {{"serverId", id}});
    ASSERT_EQ(tools.size(), 1u) << tools.dump();
    EXPECT_EQ(tools[0]["name"], "hello");
    EXPECT_EQ(ok("mcp_external_call_tool", {{"serverId", id}, {"name", "hello"}}),
              "Hello, world! 来自你的Velmora插件。");
    EXPECT_EQ(ok("mcp_external_call_tool",
                 {{"serverId", id}, {"name", "hello"}, {"arguments", {{"who", "Ada"}}}}),
              "Hello, Ada! 来自你的Velmora插件。");
    auto unknown = error("mcp_external_call_tool", {{"serverId", id}, {"name", "nope"}});
    EXPECT_NE(unknown.find("未知工具: nope"), std::string::npos) << unknown;
    ok("mcp_delete_server", {{"id", id}});
}

}  // namespace
