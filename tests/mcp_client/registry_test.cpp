// The outside server registry through its commands, on a real database file.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "state_fixture.h"

namespace {

using nlohmann::json;
using test_support::StateCommandTest;

class RegistryTest : public StateCommandTest {
  protected:
    // Returns the ordered kind of JSON, because one test checks the sequence of the keys.
    nlohmann::ordered_json create(json input) {
        return ok("mcp_create_server", {{"input", input}});
    }
};

TEST_F(RegistryTest, CreateFillsDefaultsAndStoresCompactArgs) {
    auto s = create({{"name", "fs"}, {"command", "npx"}, {"args", {"-y", "pkg"}}});
    EXPECT_EQ(s["transport"], "stdio");
    EXPECT_EQ(s["args"], json({"-y", "pkg"}));
    EXPECT_EQ(s["env"], json::object());
    EXPECT_EQ(s["enabled"], true);
    // A fresh row carries one and the same time in both fields.
    EXPECT_EQ(s["createdAt"], s["updatedAt"]);
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    // The comparison is of ordered lists, so a moved key fails just like a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "transport", "command", "args", "env",
                                              "enabled", "createdAt", "updatedAt"}));
    // Read straight from the column, past the command's own parsing, to see the stored form: no
    // spaces in args, and "{}" rather than NULL for an env that was not given.
    EXPECT_EQ(value<std::string>("SELECT args FROM mcp_servers"), R"(["-y","pkg"])");
    EXPECT_EQ(value<std::string>("SELECT env FROM mcp_servers"), "{}");
}

TEST_F(RegistryTest, EnvValuesAreSealedAtRestAndReadBackPlain) {
    create({{"name", "gh"}, {"command", "x"}, {"env", {{"GITHUB_TOKEN", "secret-123"}}}});
    // The command would hand back the opened value, so the sealed form can only be seen in the
    // column itself.
    auto stored = value<std::string>("SELECT env FROM mcp_servers");
    EXPECT_EQ(stored.find("secret-123"), std::string::npos) << stored;
    EXPECT_NE(stored.find("enc:v1:"), std::string::npos);
    EXPECT_EQ(ok("mcp_list_servers")[0]["env"]["GITHUB_TOKEN"], "secret-123");

    // An older plain value still reads; one sealed elsewhere reads as empty.
    auto foreign_key = velmora::crypto::machine_key_for_host("another-host");
    // Sealed with a key made for another host name, so the key of this machine cannot open it.
    auto blob = velmora::crypto::encrypt_bytes(foreign_key, std::vector<std::uint8_t>{'a', 'b'});
    ASSERT_TRUE(blob);
    // Carries the same prefix as stored values; without it the text would be taken for an old
    // plain value and returned as it is.
    std::string foreign = "enc:v1:" + velmora::crypto::base64_encode(*blob);
    exec("UPDATE mcp_servers SET env = ?1", json({{"OLD", "plain"}, {"LOST", foreign}}).dump());
    test_support::LogCapture logs;
    auto env = ok("mcp_list_servers")[0]["env"];
    EXPECT_EQ(env["OLD"], "plain");
    // One value that cannot be opened neither fails the listing nor loses its key.
    EXPECT_EQ(env["LOST"], "");
    EXPECT_TRUE(logs.contains("LOST"));
    // The log may name the variable but must not contain its sealed value.
    EXPECT_FALSE(logs.contains(foreign));
}

TEST_F(RegistryTest, UnreadableArgsAndEnvListAsEmpty) {
    create({{"name", "a"}, {"command", "x"}});
    // Each text goes into both columns and must list as [] and {}. "[1,2]" is an array of the
    // wrong element type, the third has text after a valid array, {"k":1} has a value that is not
    // a string, and "{}" is valid for env but no array for args.
    const char* bad[] = {"not json", "[1,2]", R"(["a"] x)", R"({"k":1})", "{}"};
    for (const char* text : bad) {
        exec("UPDATE mcp_servers SET args = ?1, env = ?1", std::string(text));
        auto s = ok("mcp_list_servers")[0];
        EXPECT_EQ(s["args"], json::array()) << text;
        EXPECT_EQ(s["env"], json::object()) << text;
    }
}

TEST_F(RegistryTest, ListOrderAndDuplicateNames) {
    // Inserted out of order, so the result must come from sorting by name. "Alpha" and "alpha"
    // both get in: names that differ only in case are not duplicates.
    for (const char* n : {"beta", "Alpha", "alpha"}) create({{"name", n}, {"command", "x"}});
    auto list = ok("mcp_list_servers");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "Alpha");
    EXPECT_EQ(list[1]["name"], "alpha");
    EXPECT_EQ(list[2]["name"], "beta");
    // The second "beta" is refused by the database. Its command "y" occurs nowhere else, so the
    // count below would reveal a row left behind.
    auto e = error("mcp_create_server", {{"input", {{"name", "beta"}, {"command", "y"}}}});
    EXPECT_EQ(e.rfind("数据库错误: ", 0), 0u) << e;
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM mcp_servers WHERE command = 'y'"), 0);
}

TEST_F(RegistryTest, UpdateEnableDeleteAndMissingIds) {
    auto s = create({{"name", "a"}, {"command", "x"}});
    auto id = s["id"].get<std::int64_t>();
    auto u = ok("mcp_update_server",
                {{"id", id}, {"input", {{"name", "b"}, {"command", "y"}, {"enabled", false}}}});
    EXPECT_EQ(u["name"], "b");
    EXPECT_EQ(u["enabled"], false);
    // Success returns null, which says nothing about the row, so the column is read next.
    EXPECT_EQ(ok("mcp_set_server_enabled", {{"id", id}, {"enabled", true}}), nullptr);
    EXPECT_EQ(value<std::int64_t>("SELECT enabled FROM mcp_servers"), 1);

    EXPECT_EQ(
        error("mcp_update_server", {{"id", 42}, {"input", {{"name", "c"}, {"command", "z"}}}}),
        "未找到: mcp_server 42 不存在");
    EXPECT_EQ(error("mcp_set_server_enabled", {{"id", 42}, {"enabled", false}}),
              "未找到: mcp_server 42 不存在");
    // Deleting an unknown id is no error: it reports false, while update and enable fail for the
    // same id.
    EXPECT_EQ(ok("mcp_delete_server", {{"id", 42}}), false);
    EXPECT_EQ(ok("mcp_delete_server", {{"id", id}}), true);
    EXPECT_EQ(ok("mcp_list_servers"), json::array());
}

TEST_F(RegistryTest, BadInputFailsBeforeAnyWrite) {
    // The first two inputs lack a required field; the last two have the right container with a
    // number where a string belongs.
    struct Case {
        json input;
        std::string reason;
    } cases[] = {
        {{{"command", "x"}}, "missing field `name`"},
        {{{"name", "a"}}, "missing field `command`"},
        {{{"name", "a"}, {"command", "x"}, {"args", {1}}}, "invalid type"},
        {{{"name", "a"}, {"command", "x"}, {"env", {{"K", 1}}}}, "invalid type"},
    };
    for (const auto& c : cases) {
        auto e = error("mcp_create_server", {{"input", c.input}});
        // The message has to name both the argument and the command, with the reason for the case
        // somewhere after or within it.
        EXPECT_NE(e.find("invalid args `input` for command `mcp_create_server`"), std::string::npos)
            << e;
        EXPECT_NE(e.find(c.reason), std::string::npos) << e;
    }
    // A single count after the loop covers all four refused inputs.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM mcp_servers"), 0);
}

}  // namespace
