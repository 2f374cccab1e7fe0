// The tool settings of the MCP page: the catalogue, the whitelist as stored
// and as the next server applies it, the two write permissions and the
// runtime facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "json_helpers.h"
#include "state_fixture.h"
#include "vl_core/core_server.h"
#include "vl_core/tool_connection.h"

namespace {

using json = nlohmann::ordered_json;

// Calls the MCP page's commands by name through the fixture's ok and error, and checks the answers
// against the app_config rows behind them. store writes a row directly, so a test can plant text
// the setters do not produce, such as "off", and stored reads back the exact text a setter left.
// next_server_tools goes a step further and builds a server on the same database file, which shows
// what a stored whitelist does and not just what it says.
class ToolSettings : public test_support::StateCommandTest {
  protected:
    void store(const std::string& key, const std::string& value) {
        // The flag test stores six values under one key in turn, so a later write has to replace
        // the row; OR REPLACE does that where the key is unique.
        exec("INSERT OR REPLACE INTO app_config (key, value) VALUES (?1, ?2)", key, value);
    }
    std::string stored(const std::string& key) {
        return value<std::string>("SELECT value FROM app_config WHERE key = ?1", key);
    }
    // The tool names of a server built now, the way every server is built.
    std::vector<std::string> next_server_tools() {
        // A connection of its own reads the whitelist from the file once, as the server is built:
        // a list stored later shows only in the next call.
        auto shared = vl_core::open_shared_connection(dir_.file("app.db"), false);
        EXPECT_TRUE(shared.has_value());
        auto server =
            vl_core::CoreServer::create(*shared, false, vl_core::load_tool_whitelist(*shared));
        auto names = server.tools().names();
        // Sorted so that the expected lists need not follow the order in which the server holds
        // its tools.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ToolSettings, WithoutRowsEverythingIsAllowed) {
    EXPECT_EQ(ok("mcp_get_tool_whitelist"), json::array());
    EXPECT_EQ(ok("mcp_get_ai_writable"), true);
    EXPECT_EQ(ok("mcp_get_external_writable"), true);
    // The same count is expected twice more in the whitelist test, for an empty whitelist and for
    // the catalogue; adding or removing a tool changes all three.
    EXPECT_EQ(next_server_tools().size(), 30u);
}

// A flag is off just for the exact text "0". " 0" stays on because of its leading blank, and so do
// "false" and "off": the text is neither trimmed nor read as a boolean.
TEST_F(ToolSettings, OnlyZeroSwitchesAFlagOff) {
    struct Case {
        std::string stored;
        bool on;
    };
    for (const auto& [key, getter] :
         {std::pair{"ai_writable", "mcp_get_ai_writable"},
          std::pair{"mcp_external_writable", "mcp_get_external_writable"}}) {
        for (const auto& c : {Case{"0", false}, Case{"1", true}, Case{"false", true},
                              Case{"", true}, Case{" 0", true}, Case{"off", true}}) {
            store(key, c.stored);
            EXPECT_EQ(ok(getter), c.on) << key << " = '" << c.stored << "'";
        }
    }
}

TEST_F(ToolSettings, SettersStoreOneOrZero) {
    for (const auto& [key, setter] :
         {std::pair{"ai_writable", "mcp_set_ai_writable"},
          std::pair{"mcp_external_writable", "mcp_set_external_writable"}}) {
        // Off goes first: without a row the flag reads as on, so the "0" shows that the setter
        // wrote one, and the "1" after it that an existing row is overwritten.
        EXPECT_EQ(ok(setter, {{"enabled", false}}), nullptr);
        EXPECT_EQ(stored(key), "0");
        EXPECT_EQ(ok(setter, {{"enabled", true}}), nullptr);
        EXPECT_EQ(stored(key), "1");
    }
    // The text "no" is not converted to a boolean; the refusal names both the argument and the
    // command.
    EXPECT_EQ(error("mcp_set_ai_writable", {{"enabled", "no"}}),
              "invalid args `enabled` for command `mcp_set_ai_writable`: invalid type: string "
              "\"no\", expected a boolean");
}

// A failed read is not taken for a missing row: mcp_get_ai_writable answers true on a database
// without rows but false here, the same answer as for a stored "0".
TEST_F(ToolSettings, AReadErrorRefusesTheOwnAiAndFailsTheOutsideFlag) {
    poison_db();
    // The in-app AI's permission fails closed; the outside flag reports why.
    EXPECT_EQ(ok("mcp_get_ai_writable"), false);
    EXPECT_EQ(error("mcp_get_external_writable"), "poisoned lock: another task failed inside");
    EXPECT_EQ(error("mcp_get_tool_whitelist"), "poisoned lock: another task failed inside");
    EXPECT_EQ(error("mcp_set_ai_writable", {{"enabled", true}}),
              "poisoned lock: another task failed inside");
}

TEST_F(ToolSettings, TheWhitelistIsStoredAsGivenAndAppliedByTheNextServer) {
    EXPECT_EQ(ok("mcp_set_tool_whitelist", {{"tools", json::array()}}), nullptr);
    EXPECT_EQ(stored("mcp_tool_whitelist"), "[]");
    EXPECT_EQ(ok("mcp_get_tool_whitelist"), json::array());
    // An empty list sets no limit: the server has all 30 tools, as it does with no row at all.
    EXPECT_EQ(next_server_tools().size(), 30u);

    ok("mcp_set_tool_whitelist", {{"tools", {"", "get_note", "get_note", "no_such_tool"}}});
    EXPECT_EQ(stored("mcp_tool_whitelist"), R"(["","get_note","get_note","no_such_tool"])");
    EXPECT_EQ(ok("mcp_get_tool_whitelist"), json({"", "get_note", "get_note", "no_such_tool"}));
    // Of the four entries one counts: the empty name and the unknown one add no tool, the second
    // get_note changes nothing, and ping is there although the list does not name it.
    EXPECT_EQ(next_server_tools(), (std::vector<std::string>{"get_note", "ping"}));

    // The catalogue ignores the whitelist.
    auto all = ok("mcp_list_all_tools");
    ASSERT_EQ(all.size(), 30u);
    std::vector<std::string> names;
    for (const auto& item : all) {
        // The vectors compare in order and ordered_json keeps the order of insertion, so name has
        // to come before description.
        EXPECT_EQ(test_support::keys_of(item), (std::vector<std::string>{"name", "description"}));
        EXPECT_FALSE(item["description"].get<std::string>().empty());
        names.push_back(item["name"]);
    }
    // Checked as the names arrived, with no sort in the test: the order is the command's own.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "ping"), names.end());
}

TEST_F(ToolSettings, AStoredWhitelistThatIsNoListOfNamesFailsTheGetter) {
    struct Case {
        std::string stored;
        std::string error;
    };
    // Both rows are valid JSON of the wrong shape, and the error names what was found: an element
    // that is no string, or a map in place of the list.
    for (const auto& c : {
             Case{"[1]", "invalid type: integer `1`, expected a string"},
             Case{R"({"a":1})", "invalid type: map, expected a sequence"},
         }) {
        store("mcp_tool_whitelist", c.stored);
        EXPECT_EQ(error("mcp_get_tool_whitelist"), c.error) << c.stored;
    }
    store("mcp_tool_whitelist", "search_notes,get_note");
    auto text = error("mcp_get_tool_whitelist");
    EXPECT_NE(text.find("line 1, column 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
}

TEST_F(ToolSettings, RuntimeInfoNamesTheDatabaseAndTheEntry) {
    auto info = ok("mcp_runtime_info");
    EXPECT_EQ(test_support::keys_of(info),
              (std::vector<std::string>{"internalReady", "sidecarBinaryPath", "dbPath",
                                        "targetTriple", "os", "entryName"}));
    EXPECT_EQ(info["internalReady"], false);  // no in-process pair was set up here
    EXPECT_EQ(info["dbPath"], dir_.file("app.db"));
    // This triple, the os after it and the /proc path at the end tie the test to an x86_64 Linux
    // build.
    EXPECT_EQ(info["targetTriple"], "x86_64-unknown-linux-gnu");
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["entryName"], "velmora");
    // The test program lies beside vl-mcp, as the installed program does.
    EXPECT_EQ(info["sidecarBinaryPath"],
              (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vl-mcp").string());
}

}  // namespace
