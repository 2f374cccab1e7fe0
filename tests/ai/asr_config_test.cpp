// The speech-to-text settings commands: defaults, what a save writes and
// refuses, the sealed key, and stored values read back.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "state_fixture.h"

namespace {

using json = nlohmann::json;

// Drives asr_get_config and asr_save_config and compares their answers with the rows stored in
// app_config under "asr." keys. A whole save argument comes from config, while setting reads one
// row behind the commands' back, so a test can tell what was stored from what is answered. The
// last test goes the other way: it writes rows directly and checks only how they are read.
class AsrConfigTest : public test_support::StateCommandTest {
  protected:
    json config(bool enabled, const std::string& key, json extra = json::object()) {
        json c = {{"provider", "dashscope"},
                  {"apiKey", key},
                  {"model", "m1"},
                  {"region", "singapore"},
                  {"enabled", enabled}};
        // Members of extra replace those of the same name, so {"provider": "other"} changes the
        // provider and leaves the other four alone.
        c.update(extra);
        return c;
    }
    // The inner SELECT is a scalar subquery, which yields NULL when no row matches. The outer
    // query thus has one row in either case, and a missing key reads as an empty optional,
    // distinct from a stored "".
    std::optional<std::string> setting(const std::string& key) {
        return value<std::optional<std::string>>(
            "SELECT (SELECT value FROM app_config WHERE key = ?1)", key);
    }
};

// Nothing is saved first, so every value is a default. Comparing whole objects also fails on an
// extra or missing member.
TEST_F(AsrConfigTest, AFreshInstallationAnswersTheDefaults) {
    EXPECT_EQ(json(ok("asr_get_config")), json({{"provider", "dashscope"},
                                                {"apiKey", ""},
                                                {"model", "qwen3-asr-flash"},
                                                {"region", "beijing"},
                                                {"enabled", false}}));
}

TEST_F(AsrConfigTest, SaveSealsTheTrimmedKeyAndReadsItBack) {
    EXPECT_TRUE(ok("asr_save_config", {{"config", config(true, "  sk-asr  ")}}).is_null());
    auto stored = setting("asr.api_key");
    // Stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(stored);
    // The prefix marks the sealed form, and the search shows that the key does not stand in the
    // row as plain text.
    EXPECT_TRUE(stored->starts_with("enc:v1:"));
    EXPECT_EQ(stored->find("sk-asr"), std::string::npos);
    EXPECT_EQ(setting("asr.provider"), "dashscope");
    EXPECT_EQ(setting("asr.enabled"), "1");
    // The key comes back without the two blanks on either side, and the stored "1" comes back as a
    // boolean.
    EXPECT_EQ(json(ok("asr_get_config")), json({{"provider", "dashscope"},
                                                {"apiKey", "sk-asr"},
                                                {"model", "m1"},
                                                {"region", "singapore"},
                                                {"enabled", true}}));
}

TEST_F(AsrConfigTest, OnWithABlankKeyIsRefusedAndWritesNothing) {
    EXPECT_EQ(error("asr_save_config", {{"config", config(true, "   ")}}),
              "参数无效: 启用语音识别前必须填写 API Key");
    // No row at all may exist, which shows that the refusal comes before the first write and not
    // just before the key is written.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM app_config WHERE key LIKE 'asr.%'"), 0);
    // The same blank key is accepted while the feature is off. It is stored as an empty string
    // without the sealed prefix, and its row exists.
    ok("asr_save_config", {{"config", config(false, "   ")}});
    EXPECT_EQ(setting("asr.api_key"), "");
    EXPECT_EQ(setting("asr.enabled"), "0");
}

TEST_F(AsrConfigTest, TheArgumentNeedsAllFiveKeysAndTheOneProvider) {
    json missing = config(false, "");
    // One key is removed from an otherwise complete argument, so the error can only be about
    // region.
    missing.erase("region");
    EXPECT_EQ(error("asr_save_config", {{"config", missing}}),
              "invalid args `config` for command `asr_save_config`: missing field `region`");
    EXPECT_EQ(
        error("asr_save_config", {{"config", config(false, "", {{"provider", "other"}})}}),
        "invalid args `config` for command `asr_save_config`: unknown variant `other`, expected "
        "`dashscope`");
    // Covers both refusals above: neither may leave a row behind.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM app_config WHERE key LIKE 'asr.%'"), 0);
}

TEST_F(AsrConfigTest, StoredValuesAreReadLeniently) {
    struct Case {
        std::string enabled;
        bool on;
    };
    // Only "1" and "true" switch the feature on. "TRUE" shows that the comparison is
    // case-sensitive, and "yes" that unknown text means off.
    for (const auto& c :
         {Case{"true", true}, Case{"1", true}, Case{"yes", false}, Case{"TRUE", false}}) {
        // Replaces the same row on each pass, so no case sees the value of the one before.
        exec("INSERT OR REPLACE INTO app_config (key, value) VALUES ('asr.enabled', ?1)",
             c.enabled);
        EXPECT_EQ(ok("asr_get_config")["enabled"], c.on) << c.enabled;
    }
    // Empty model and region texts and an unknown provider are stored, and each must read as its
    // default instead of failing the load.
    exec("INSERT OR REPLACE INTO app_config (key, value) VALUES ('asr.model', '')");
    exec("INSERT OR REPLACE INTO app_config (key, value) VALUES ('asr.region', '')");
    exec("INSERT OR REPLACE INTO app_config (key, value) VALUES ('asr.provider', 'other')");
    auto c = ok("asr_get_config");
    EXPECT_EQ(c["model"], "qwen3-asr-flash");
    EXPECT_EQ(c["region"], "beijing");
    EXPECT_EQ(c["provider"], "dashscope");

    // A key sealed on another machine reads as none, with one warning per load.
    auto blob = velmora::crypto::encrypt_bytes(velmora::crypto::machine_key_for_host("elsewhere"),
                                               std::vector<std::uint8_t>{'k'});
    // The blob is dereferenced below, so a failed encryption must end the test here.
    ASSERT_TRUE(blob);
    // The row has the same prefix as a saved key, so it is taken for a sealed one, but it was
    // encrypted with the key of another host name and cannot be opened here.
    exec("INSERT OR REPLACE INTO app_config (key, value) VALUES ('asr.api_key', ?1)",
         "enc:v1:" + velmora::crypto::base64_encode(*blob));
    // The capture starts just before the load, so the count of one belongs to that load alone.
    test_support::LogCapture logs;
    EXPECT_EQ(ok("asr_get_config")["apiKey"], "");
    EXPECT_EQ(logs.count("[crypto] ASR API Key 的密钥解密失败"), 1u);
}

}  // namespace
