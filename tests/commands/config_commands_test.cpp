// The settings and text-health commands through the program's own command
// table, on a real database file.
#include <gtest/gtest.h>

#include "database/mod.h"
#include "state_fixture.h"

namespace {

using Json = nlohmann::ordered_json;

// Runs the settings and text-health commands through the command table and compares their answers
// and error texts. exec goes round the commands to set up what they cannot: an emptied table, a
// failing trigger, a damaged text. It takes the connection lock for one statement and gives it up
// on return, so the next command can lock again.
class ConfigCommands : public test_support::StateCommandTest {
  protected:
    template <class... A>
    void exec(const std::string& sql, const A&... args) {
        auto g = velmora::database::lock_conn(*state_->db);
        ASSERT_TRUE(g.has_value());
        auto r = (*g)->execute(sql, args...);
        // An ASSERT returns from exec alone, so the calling test carries on after a failed
        // statement.
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
};

TEST_F(ConfigCommands, SetGetDeleteCycle) {
    EXPECT_EQ(error("get_config", {{"key", "ui.zoom"}}), "未找到: 配置项 'ui.zoom' 不存在");

    EXPECT_EQ(ok("set_config", {{"key", "ui.zoom"}, {"value", "1.2"}}), Json(nullptr));
    // Setting a key that exists replaces its value and is no error, while deleting a key that is
    // gone is refused below.
    EXPECT_EQ(ok("set_config", {{"key", "ui.zoom"}, {"value", "1.5"}}), Json(nullptr));
    EXPECT_EQ(ok("get_config", {{"key", "ui.zoom"}}), Json("1.5"));

    EXPECT_EQ(ok("delete_config", {{"key", "ui.zoom"}}), Json(nullptr));
    EXPECT_EQ(error("get_config", {{"key", "ui.zoom"}}), "未找到: 配置项 'ui.zoom' 不存在");
    EXPECT_EQ(error("delete_config", {{"key", "ui.zoom"}}), "未找到: 配置项 'ui.zoom' 不存在");

    // The empty text is a value like any other; sealed values stay sealed.
    ok("set_config", {{"key", "empty"}, {"value", ""}});
    EXPECT_EQ(ok("get_config", {{"key", "empty"}}), Json(""));
    ok("set_config", {{"key", "asr.api_key"}, {"value", "enc:v1:AAAA"}});
    EXPECT_EQ(ok("get_config", {{"key", "asr.api_key"}}), Json("enc:v1:AAAA"));
    EXPECT_EQ(error("get_config", {{"key", ""}}), "未找到: 配置项 '' 不存在");
}

TEST_F(ConfigCommands, EmptyKeyIsRefusedButABlankOneIsNot) {
    // Only set_config has a text of its own for the empty key; get_config looks it up and reports
    // it as not found. A single space passes the check and works as a key.
    EXPECT_EQ(error("set_config", {{"key", ""}, {"value", "x"}}), "参数无效: 配置键不能为空");
    EXPECT_EQ(error("get_config", {{"key", ""}}), "未找到: 配置项 '' 不存在");
    ok("set_config", {{"key", " "}, {"value", "blank"}});
    EXPECT_EQ(ok("get_config", {{"key", " "}}), Json("blank"));
    // Arguments are read in order: the missing value is named, not the key.
    EXPECT_EQ(error("set_config", {{"key", ""}}),
              "invalid args `value` for command `set_config`: command set_config missing "
              "required key value");
}

TEST_F(ConfigCommands, AllConfigIsSortedByKeyBytes) {
    // Clears the table so that the five keys set below are the whole answer.
    exec("DELETE FROM app_config");
    EXPECT_EQ(ok("get_all_config"), Json::array());
    for (const char* key : {"b", "B", "a", "A", "_"}) {
        ok("set_config", {{"key", key}, {"value", std::string("v") + key}});
    }
    Json expected = Json::array();
    // The byte values are A 65, B 66, _ 95, a 97 and b 98. An order that ignored case would put a
    // and A side by side.
    for (const char* key : {"A", "B", "_", "a", "b"}) {
        Json row;
        row["key"] = key;
        row["value"] = std::string("v") + key;
        expected.push_back(row);
    }
    EXPECT_EQ(ok("get_all_config").dump(), expected.dump());
}

TEST_F(ConfigCommands, DatabaseFailuresAnswerTheirTexts) {
    exec(
        "CREATE TRIGGER ro BEFORE INSERT ON app_config BEGIN SELECT RAISE(ABORT, 'read-only'); "
        "END");
    // The text given to RAISE follows the general database prefix, whereas the poisoned-lock text
    // below comes without it.
    EXPECT_EQ(error("set_config", {{"key", "k"}, {"value", "v"}}), "数据库错误: read-only");

    // This has to come last, because exec needs the same lock and could not set up anything more.
    poison_db();
    const std::string poisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(error("get_all_config"), poisoned);
    EXPECT_EQ(error("get_config", {{"key", "k"}}), poisoned);
    EXPECT_EQ(error("set_config", {{"key", "k"}, {"value", "v"}}), poisoned);
    EXPECT_EQ(error("delete_config", {{"key", "k"}}), poisoned);
    EXPECT_EQ(error("check_db_text_health"), poisoned);
}

TEST_F(ConfigCommands, TextHealthReportAndRepairFlag) {
    // X'41FF' is the letter A and the byte FF, which never occurs in UTF-8. The cast stores the
    // bytes as they are, and the preview shows U+FFFD in place of the bad one.
    exec("INSERT INTO notes (id, title, content) VALUES (7, CAST(X'41FF' AS TEXT), '')");

    // Leaving repair out, null and false must all mean report only. Finding the same issue in each
    // round also shows that the round before did not change the cell.
    for (const auto& payload : {nlohmann::json::object(), nlohmann::json{{"repair", nullptr}},
                                nlohmann::json{{"repair", false}}}) {
        auto report = ok("check_db_text_health", payload);
        ASSERT_EQ(report["issues"].size(), 1u) << report.dump();
        EXPECT_EQ(
            report["issues"][0].dump(),
            R"({"table":"notes","column":"title","rowId":7,"preview":"A�","repaired":false})");
        EXPECT_EQ(report["repairedCells"], 0);
    }
    EXPECT_EQ(error("check_db_text_health", {{"repair", "yes"}}),
              "invalid args `repair` for command `check_db_text_health`: invalid type: string "
              "\"yes\", expected a boolean");

    auto repaired = ok("check_db_text_health", {{"repair", true}});
    std::vector<std::string> keys;
    for (const auto& [key, _] : repaired.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"scannedCells", "issues", "repairedCells", "errors"}));
    EXPECT_EQ(repaired["repairedCells"], 1);
    EXPECT_EQ(repaired["issues"][0]["repaired"], true);
    EXPECT_EQ(repaired["errors"], Json::array());
    // A second scan after the repair finds nothing, so the change reached the table and was not
    // merely reported.
    EXPECT_EQ(ok("check_db_text_health")["issues"], Json::array());
}

}  // namespace
