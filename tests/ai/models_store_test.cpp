// The model service commands through the dispatcher, on a real database
// file: the default rules, the context window clamp, sealed and masked keys,
// a key sealed on another machine, the three states of the optional fields,
// and the legacy repair.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "database/ai_models.h"
#include "state_fixture.h"

namespace {

using json = nlohmann::json;
using test_support::LogCapture;

// Runs the create, update, list, delete and default commands on a table emptied in SetUp, then
// checks the returned record, the stored column or the log. create gives the id that later calls
// use, and defaults collects the marked rows, so a result with one id also shows that no second
// row is marked. LogCapture is built before the action whose message is looked for. Some cases
// write columns through exec to set up old creation times or a key sealed for another host. The
// lookup of the default is called directly on the database of state_.
class ModelStoreTest : public test_support::StateCommandTest {
  protected:
    // A new database comes with the Ollama row of an early schema step; these
    // cases start from an empty table.
    void SetUp() override {
        StateCommandTest::SetUp();
        exec("DELETE FROM ai_models");
    }
    // A field in extra wins over the base value, so a test can send null for name or another
    // address without building the record by hand.
    json input(const std::string& name, json extra = json::object()) {
        json in = {{"name", name},
                   {"provider", "deepseek"},
                   {"api_url", "https://api.deepseek.com/v1"},
                   {"model_id", "deepseek-flash"}};
        in.update(extra);
        return in;
    }
    std::int64_t create(const std::string& name, json extra = json::object()) {
        return ok("create_ai_model", {{"input", input(name, extra)}})["id"].get<std::int64_t>();
    }
    // Reads the marks through the list command and not by SQL, so it sees what the UI would
    // receive.
    std::vector<std::int64_t> defaults() {
        std::vector<std::int64_t> ids;
        for (const auto& m : ok("list_ai_models"))
            if (m["is_default"].get<bool>()) ids.push_back(m["id"].get<std::int64_t>());
        return ids;
    }
    // Reads the raw column, past the masking of the commands. NULL comes back as an empty
    // optional, a sealed key as its enc:v1: text.
    std::optional<std::string> stored_key(std::int64_t id) {
        return value<std::optional<std::string>>("SELECT api_key FROM ai_models WHERE id = ?1", id);
    }
};

TEST_F(ModelStoreTest, FirstModelBecomesDefaultAndTheListPutsItFirst) {
    LogCapture logs;
    auto first = create("a");
    // The first row in an empty table takes the mark without being asked; the second leaves it
    // where it is.
    EXPECT_TRUE(logs.contains("已自动把新建 #" + std::to_string(first) + " 设为默认"));
    auto second = create("b");
    EXPECT_EQ(defaults(), std::vector<std::int64_t>{first});
    ok("set_default_ai_model", {{"id", second}});
    auto list = ok("list_ai_models");
    ASSERT_EQ(list.size(), 2u);
    // The second row was created later, so it comes first because of its mark and not because of
    // its age or id.
    EXPECT_EQ(list[0]["id"], second);
    EXPECT_EQ(list[1]["id"], first);
    // The record as the UI receives it, key order included.
    std::vector<std::string> keys;
    // Iteration follows the order of the record here because list keeps the type that ok returns;
    // converting it to json would sort the keys by name.
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "provider", "api_url", "api_key",
                                              "has_api_key", "model_id", "is_default",
                                              "max_context", "limits_source", "max_output",
                                              "max_tokens", "created_at"}));
}

TEST_F(ModelStoreTest, ContextWindowIsClampedOnCreateAndUpdate) {
    struct Case {
        json given;
        std::int64_t stored;
    };
    // Small positive values rise to the floor of 1000, so 1 and 500 both store 1000. The floor
    // itself and larger values pass unchanged, while zero, negative numbers and null all store 0.
    const Case cases[] = {{500, 1000}, {1, 1000}, {1000, 1000}, {1001, 1001},
                          {0, 0},      {-5, 0},   {nullptr, 0}, {200000, 200000}};
    for (const auto& c : cases) {
        auto m = ok("create_ai_model", {{"input", input("m", {{"max_context", c.given}})}});
        EXPECT_EQ(m["max_context"], c.stored) << c.given;
    }
    EXPECT_EQ(ok("create_ai_model", {{"input", input("absent")}})["max_context"], 0);

    // On update, absent and null part ways: leaving the field out keeps 64000, 5 rises to 1000,
    // and null resets to 0. On creation both give 0.
    auto id = create("u", {{"max_context", 64000}});
    EXPECT_EQ(ok("update_ai_model", {{"id", id}, {"input", input("u")}})["max_context"], 64000);
    EXPECT_EQ(ok("update_ai_model",
                 {{"id", id}, {"input", input("u", {{"max_context", 5}})}})["max_context"],
              1000);
    EXPECT_EQ(ok("update_ai_model",
                 {{"id", id}, {"input", input("u", {{"max_context", nullptr}})}})["max_context"],
              0);
}

TEST_F(ModelStoreTest, KeysAreSealedTrimmedMaskedAndCleared) {
    auto id = create("k", {{"api_key", "  sk-secret-1  "}});
    auto stored = stored_key(id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("enc:v1:"));
    // The prefix alone would not show that the key is encrypted; this rules out a plain key behind
    // it.
    EXPECT_EQ(stored->find("sk-secret"), std::string::npos);
    EXPECT_EQ(ok("get_ai_model_api_key", {{"id", id}}), "sk-secret-1");
    auto listed = ok("list_ai_models")[0];
    // The list answers null for the key even when there is one, so has_api_key is the field that
    // tells the two cases apart.
    EXPECT_TRUE(listed["api_key"].is_null());
    EXPECT_TRUE(listed["has_api_key"].get<bool>());

    // Without api_key, and with null, the key stays; "" clears it.
    for (json extra : {json::object(), json{{"api_key", nullptr}}}) {
        auto m = ok("update_ai_model", {{"id", id}, {"input", input("k", extra)}});
        EXPECT_TRUE(m["api_key"].is_null());
        EXPECT_TRUE(m["has_api_key"].get<bool>());
    }
    // Compares the sealed text and not the key it opens to, so keeping a key means that the column
    // itself does not change.
    EXPECT_EQ(stored_key(id), stored);
    auto cleared = ok("update_ai_model", {{"id", id}, {"input", input("k", {{"api_key", ""}})}});
    EXPECT_FALSE(cleared["has_api_key"].get<bool>());
    EXPECT_FALSE(stored_key(id));
    EXPECT_TRUE(ok("get_ai_model_api_key", {{"id", id}}).is_null());

    // Blank keys store NULL; a value already sealed is stored as it is.
    EXPECT_FALSE(stored_key(create("blank", {{"api_key", "   "}})));
    // Sealing a sealed value again would make the read below return the inner enc:v1: text in
    // place of sk-other.
    auto sealed = velmora::crypto::encrypt_if_plain("sk-other");
    ASSERT_TRUE(sealed);
    auto again = create("sealed", {{"api_key", *sealed}});
    EXPECT_EQ(stored_key(again), *sealed);
    EXPECT_EQ(ok("get_ai_model_api_key", {{"id", again}}), "sk-other");
}

TEST_F(ModelStoreTest, KeySealedUnderAnotherHostReadsAsAbsentWithAWarning) {
    auto id = create("moved", {{"api_key", "sk-here"}});
    // The blob is valid for the host other-pc, so the failure comes from the machine key and not
    // from damaged data.
    auto blob = velmora::crypto::encrypt_bytes(velmora::crypto::machine_key_for_host("other-pc"),
                                               std::vector<std::uint8_t>{'s', 'k'});
    ASSERT_TRUE(blob);
    std::string foreign = "enc:v1:" + velmora::crypto::base64_encode(*blob);
    exec("UPDATE ai_models SET api_key = ?1 WHERE id = ?2", foreign, id);

    LogCapture logs;
    auto listed = ok("list_ai_models")[0];
    // An unreadable key is reported as not configured, so the list still succeeds and the rest of
    // the record stays usable.
    EXPECT_FALSE(listed["has_api_key"].get<bool>());
    EXPECT_TRUE(ok("get_ai_model_api_key", {{"id", id}}).is_null());
    EXPECT_TRUE(logs.contains(
        "[crypto] AI 模型 #" + std::to_string(id) +
        " 的密钥解密失败（通常是换了机器 / 改了主机名），已降级为未配置，请重新填写: "));
    // substr(7) skips the seven characters of enc:v1: and leaves the base64 body, which must not
    // appear in the log.
    EXPECT_FALSE(logs.contains(foreign.substr(7)));
    // The stored value is left for the user to replace.
    EXPECT_EQ(stored_key(id), foreign);
    // A key stored before sealing existed still reads.
    exec("UPDATE ai_models SET api_key = 'sk-plain-old' WHERE id = ?1", id);
    // A value without the enc:v1: prefix is returned as it stands, with no attempt to open it.
    EXPECT_EQ(ok("get_ai_model_api_key", {{"id", id}}), "sk-plain-old");
}

TEST_F(ModelStoreTest, OptionalFieldsKeepAbsentNullAndValueApart) {
    auto id = create("o", {{"max_tokens", 4096}, {"max_output", 8192}, {"limits_source", "user"}});
    // This input names none of the three optional fields, so each must keep its value from
    // creation.
    auto kept = ok("update_ai_model", {{"id", id}, {"input", input("renamed")}});
    EXPECT_EQ(kept["name"], "renamed");
    EXPECT_EQ(kept["max_tokens"], 4096);
    EXPECT_EQ(kept["max_output"], 8192);
    EXPECT_EQ(kept["limits_source"], "user");
    // An explicit null is a request to clear, which is why the reader of the input has to tell it
    // from a missing field.
    auto nulled =
        ok("update_ai_model", {{"id", id},
                               {"input", input("renamed", {{"max_tokens", nullptr},
                                                           {"max_output", nullptr},
                                                           {"limits_source", nullptr}})}});
    EXPECT_TRUE(nulled["max_tokens"].is_null());
    EXPECT_TRUE(nulled["max_output"].is_null());
    EXPECT_TRUE(nulled["limits_source"].is_null());
    // -1 is stored as given: max_tokens has no floor like the one on max_context.
    auto set =
        ok("update_ai_model",
           {{"id", id},
            {"input", input("renamed", {{"max_tokens", -1}, {"limits_source", "endpoint"}})}});
    EXPECT_EQ(set["max_tokens"], -1);
    EXPECT_EQ(set["limits_source"], "endpoint");
    // Texts are stored as sent, not trimmed; the default mark never moves.
    auto spaced = ok("update_ai_model", {{"id", id}, {"input", input(" spaced ")}});
    EXPECT_EQ(spaced["name"], " spaced ");
    EXPECT_TRUE(spaced["is_default"].get<bool>());
}

TEST_F(ModelStoreTest, DeletingTheDefaultPromotesTheOldestRemainingRow) {
    // a is created first and so holds the mark until the command below moves it to b.
    auto a = create("a");
    auto b = create("b");
    auto c = create("c");
    // c is the oldest by creation time, a and b tie on theirs.
    exec("UPDATE ai_models SET created_at = '2000-01-01 00:00:00' WHERE id = ?1", c);
    exec("UPDATE ai_models SET created_at = '2001-01-01 00:00:00' WHERE id IN (?1, ?2)", a, b);
    ok("set_default_ai_model", {{"id", b}});
    LogCapture logs;
    EXPECT_TRUE(ok("delete_ai_model", {{"id", b}}).is_null());
    // Both a and c remain. c has the higher id but the date 2000 against 2001, so the promotion
    // goes by created_at; going by id would pick a.
    EXPECT_EQ(defaults(), std::vector<std::int64_t>{c});
    EXPECT_TRUE(
        logs.contains(fmt::format("[ai] 删除默认模型 #{} 后，自动把 #{} 设为新默认", b, c)));
    ok("delete_ai_model", {{"id", c}});
    // With c gone, a is the one row left and takes the mark in turn, so each deletion of a default
    // passes it on.
    EXPECT_EQ(defaults(), std::vector<std::int64_t>{a});

    // Deleting a row that is not the default, or no row, moves nothing.
    auto d = create("d");
    EXPECT_TRUE(ok("delete_ai_model", {{"id", d}}).is_null());
    // Deleting an unknown id succeeds with null, whereas an update or a key read for an unknown id
    // answers an error.
    EXPECT_TRUE(ok("delete_ai_model", {{"id", 9999}}).is_null());
    EXPECT_EQ(defaults(), std::vector<std::int64_t>{a});

    ok("delete_ai_model", {{"id", a}});
    // With no row left there is nothing to promote, so the log carries a different message.
    EXPECT_TRUE(logs.contains(fmt::format("[ai] 删除最后一条 AI 模型 #{}，已无可用模型", a)));
    auto none = velmora::database::ai::get_default_ai_model(*state_->db);
    // On an empty table the lookup fails with an error that tells the user where to add a service;
    // it does not return an empty record.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "未找到: 尚未配置任何模型服务，请到「设置 → 模型服务」添加");
}

TEST_F(ModelStoreTest, DeletingAModelDeletesItsConversations) {
    auto id = create("a");
    // The conversation is inserted by hand and points at the model by model_id; the delete has to
    // take it along.
    exec("INSERT INTO ai_conversations (title, model_id) VALUES ('t', ?1)", id);
    ok("delete_ai_model", {{"id", id}});
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_conversations"), 0);
}

TEST_F(ModelStoreTest, AnUnknownDefaultClearsEveryMarkUntilTheNextLookupPromotes) {
    auto a = create("a");
    auto b = create("b");
    // Makes b older than a, so that promotion by age and promotion by lowest id would give
    // different rows.
    exec("UPDATE ai_models SET created_at = '2000-01-01 00:00:00' WHERE id = ?1", b);
    // The command succeeds for an id without a row: a loses the mark and nothing receives it.
    ok("set_default_ai_model", {{"id", 777}});
    EXPECT_TRUE(defaults().empty());
    LogCapture logs;
    // This lookup can also write. Finding no mark, it marks the oldest row and returns that row
    // with is_default already true; the later call to defaults shows that the mark was stored.
    auto chosen = velmora::database::ai::get_default_ai_model(*state_->db);
    ASSERT_TRUE(chosen) << chosen.error().display();
    EXPECT_EQ(chosen->id, b);
    EXPECT_TRUE(chosen->is_default);
    EXPECT_TRUE(logs.contains(
        fmt::format("[ai] 库内无默认标记，自动 promote #{} 为默认（兜底 T-B02）", b)));
    EXPECT_EQ(defaults(), std::vector<std::int64_t>{b});
    // With a mark present the lookup reads it and logs nothing.
    logs.clear();
    EXPECT_EQ(velmora::database::ai::get_default_ai_model(*state_->db)->id, b);
    // Needs the clear above, since the message of the first lookup contains the same word.
    EXPECT_FALSE(logs.contains("promote"));
    (void)a;
}

TEST_F(ModelStoreTest, FailuresAnswerTheirTexts) {
    EXPECT_EQ(error("update_ai_model", {{"id", 42}, {"input", input("x")}}),
              "数据库错误: Query returned no rows");
    EXPECT_EQ(error("get_ai_model_api_key", {{"id", 42}}), "数据库错误: Query returned no rows");
    // Erasing the field and sending null for it are separate failures: the first reports a missing
    // field, the second a wrong type.
    json missing = input("x");
    missing.erase("api_url");
    EXPECT_EQ(error("create_ai_model", {{"input", missing}}),
              "invalid args `input` for command `create_ai_model`: missing field `api_url`");
    EXPECT_EQ(error("create_ai_model", {{"input", input("x", {{"name", nullptr}})}}),
              "invalid args `input` for command `create_ai_model`: invalid type: null, expected a "
              "string");
    EXPECT_EQ(error("create_ai_model", {{"input", input("x", {{"max_tokens", "12"}})}}),
              "invalid args `input` for command `create_ai_model`: invalid type: string \"12\", "
              "expected i64");
    // None of the three refused creations left a row behind.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM ai_models"), 0);
    // Comes last because after it even the list command fails.
    poison_db();
    EXPECT_EQ(error("list_ai_models"), velmora::AppError::poisoned_lock().display());
}

TEST_F(ModelStoreTest, LegacyFixMapsProviderAddressAndContextWindow) {
    struct Case {
        json args;
        json expected;
    };
    // An old provider name maps to its current id: kimi to moonshot. The address loses outer
    // spaces and a trailing slash, and the Moonshot one gains /v1; a full chat/completions path
    // and a closing # stay. For kimi 128000 becomes null while 64000 is kept, and zero, negative
    // or absent windows give null. DeepSeek with a relay address ends as openai_compatible_custom.
    const Case cases[] = {
        {{{"provider", "kimi"}, {"apiUrl", "https://api.moonshot.cn/"}, {"maxContext", 128000}},
         {{"provider", "moonshot"},
          {"api_url", "https://api.moonshot.cn/v1"},
          {"max_context", nullptr}}},
        {{{"provider", "kimi"}, {"apiUrl", "https://api.moonshot.cn/"}, {"maxContext", 64000}},
         {{"provider", "moonshot"},
          {"api_url", "https://api.moonshot.cn/v1"},
          {"max_context", 64000}}},
        {{{"provider", " doubao "}, {"apiUrl", "https://x/api/v3/"}, {"maxContext", 0}},
         {{"provider", "volcengine_ark"},
          {"api_url", "https://x/api/v3"},
          {"max_context", nullptr}}},
        {{{"provider", "openai"}, {"apiUrl", "https://x/v1/chat/completions"}},
         {{"provider", "openai_official"},
          {"api_url", "https://x/v1/chat/completions"},
          {"max_context", nullptr}}},
        {{{"provider", "DeepSeek"}, {"apiUrl", " https://relay/full#"}},
         {{"provider", "openai_compatible_custom"},
          {"api_url", "https://relay/full#"},
          {"max_context", nullptr}}},
        {{{"provider", "ollama"}, {"apiUrl", ""}, {"maxContext", -3}},
         {{"provider", "ollama"}, {"api_url", ""}, {"max_context", nullptr}}},
    };
    // The conversion to json sorts the keys, so the comparison covers names and values but not
    // their order.
    for (const auto& c : cases)
        EXPECT_EQ(json(ok("fix_legacy_ai_model", c.args)), c.expected) << c.args;
}

}  // namespace
