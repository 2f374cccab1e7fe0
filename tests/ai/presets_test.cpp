// The provider presets: the list the settings form receives and the lookup
// and address matching the rest of the program relies on.
#include "provdeck/presets.h"

#include <gtest/gtest.h>

#include <set>

#include "state_fixture.h"

namespace {

using json = nlohmann::json;
namespace presets = provdeck::presets;

// Checks the preset table from two sides: the JSON that list_ai_provider_presets returns, and the
// lookup functions called directly. The fixture adds no members; it gives the list cases the
// command dispatcher, while the lookup cases are plain tests without it. The first list case
// checks rules that hold across the rows, the second the values of chosen rows. first_match takes
// the first row that matches an address, so its results depend on the order of the table too.
class PresetListTest : public test_support::StateCommandTest {};

TEST_F(PresetListTest, ListsTheTwentyFivePresetsInTableOrder) {
    auto list = ok("list_ai_provider_presets");
    ASSERT_EQ(list.size(), 25u);
    EXPECT_EQ(list.front()["key"], "anthropic_official");
    EXPECT_EQ(list.back()["key"], "openai_compatible_custom");
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "key",          "vendorId", "kind",     "groupKey",   "groupLabel",
                        "labelKey",     "label",    "hintKey",  "hint",       "baseUrl",
                        "model",        "models",   "protocol", "matchHosts", "extraFields",
                        "defaultExtra", "applyUrl", "isLocal",  "verifiedAt", "thinkingOff"}));
    // A repeated key would collapse in the set, so its size of 25 at the end, next to a list of
    // 25, shows that the keys are distinct.
    std::set<std::string> unique;
    for (const auto& p : list) {
        unique.insert(p["key"].get<std::string>());
        EXPECT_EQ(p["kind"], "chat");
        EXPECT_EQ(p["extraFields"], json::array());
        EXPECT_EQ(p["defaultExtra"], json::array());
        EXPECT_TRUE(p["thinkingOff"].is_null() || p["thinkingOff"].is_object()) << p["key"];
        EXPECT_EQ(p["labelKey"].get<std::string>().rfind("providerTemplate.", 0), 0u);
        EXPECT_TRUE(p["hint"].is_string()) << p["key"];
        // A preset with an address is recognised by it.
        if (p["baseUrl"].is_string()) {
            // The assertion ends the test before the first element of an empty array would be
            // read. The check after it requires that first host to occur in the preset's own
            // address.
            ASSERT_FALSE(p["matchHosts"].empty()) << p["key"];
            EXPECT_NE(p["baseUrl"].get<std::string>().find(p["matchHosts"][0].get<std::string>()),
                      std::string::npos)
                << p["key"];
        } else {
            // Without an address there is nothing to match, so a preset such as codex must not
            // claim a host.
            EXPECT_TRUE(p["matchHosts"].empty()) << p["key"];
        }
        for (const auto& m : p["models"]) {
            EXPECT_EQ(m["label"], m["value"]);
            // This asks for the presence of the keys, not for a value; a null limit passes, as in
            // the Anthropic row of the next test.
            EXPECT_TRUE(m.contains("contextWindow") && m.contains("maxOutput"));
        }
    }
    EXPECT_EQ(unique.size(), 25u);
}

TEST_F(PresetListTest, RowsCarryTheirOwnValues) {
    auto list = ok("list_ai_provider_presets");
    // Gives a copy of the row, or a null value when no row has the key. The conversion to json
    // sorts the keys, so whole objects compare by content.
    auto row = [&](const std::string& key) {
        for (const auto& p : list)
            if (p["key"] == key) return json(p);
        return json();
    };
    auto anthropic = row("anthropic_official");
    EXPECT_EQ(anthropic["protocol"], "anthropic");
    EXPECT_EQ(anthropic["baseUrl"], "https://api.anthropic.com/v1");
    EXPECT_EQ(anthropic["groupKey"], "providerGroup.anthropic");
    EXPECT_EQ(anthropic["groupLabel"], "Anthropic / 协议档");
    EXPECT_EQ(anthropic["labelKey"], "providerTemplate.anthropicOfficial.label");
    EXPECT_EQ(anthropic["hintKey"], "providerTemplate.anthropicOfficial.hint");
    EXPECT_EQ(anthropic["thinkingOff"], json::parse(R"({"thinking":{"type":"disabled"}})"));
    EXPECT_TRUE(anthropic["models"][0]["contextWindow"].is_null());
    EXPECT_TRUE(anthropic["models"][0]["maxOutput"].is_null());
    auto deepseek = row("deepseek");
    // Comparing the whole object means that an extra field in a model entry would fail too.
    EXPECT_EQ(deepseek["models"][0], json({{"value", "deepseek-flash"},
                                           {"label", "deepseek-flash"},
                                           {"contextWindow", 1000000},
                                           {"maxOutput", 384000}}));
    EXPECT_EQ(deepseek["verifiedAt"], "2026-09-17");
    // The doubled braces build an object with one member; a single pair would build an array of
    // two elements.
    EXPECT_EQ(row("qwen")["thinkingOff"], json({{"enable_thinking", false}}));
    // The two limits are independent: this entry has a context window and no output limit.
    EXPECT_EQ(row("zhipu")["models"][2]["contextWindow"], 200000);
    EXPECT_TRUE(row("zhipu")["models"][2]["maxOutput"].is_null());
    EXPECT_EQ(row("codex")["protocol"], "openai_compatible");
    // These presets suggest no model, which shows as an empty string and an empty array, not as
    // null.
    for (const char* key : {"lmstudio", "vllm", "openai_compatible_custom"}) {
        EXPECT_EQ(row(key)["model"], "") << key;
        EXPECT_EQ(row(key)["models"], json::array()) << key;
    }
    for (const char* key : {"claude_code", "codex", "openai_compatible_custom"})
        EXPECT_TRUE(row(key)["baseUrl"].is_null()) << key;
    auto ollama = row("ollama");
    EXPECT_TRUE(ollama["isLocal"].get<bool>());
    EXPECT_EQ(ollama["baseUrl"], "http://localhost:11434/v1");
    EXPECT_EQ(ollama["groupLabel"], "本地 / 自建");
    // Having no fixed address does not make a preset local; the flag is a value of its own.
    EXPECT_FALSE(row("openai_compatible_custom")["isLocal"].get<bool>());
}

TEST(PresetLookup, FindsExactIdsOnly) {
    // The assertion guards the dereference on the next line, since an unknown id gives a null
    // pointer.
    ASSERT_NE(presets::find_preset("deepseek"), nullptr);
    EXPECT_EQ(presets::find_preset("deepseek")->label, "DeepSeek");
    // Neither case nor spaces are forgiven. The old name kimi is not found here either;
    // fix_legacy_ai_model is what turns it into moonshot.
    EXPECT_EQ(presets::find_preset("DeepSeek"), nullptr);
    EXPECT_EQ(presets::find_preset(" deepseek"), nullptr);
    EXPECT_EQ(presets::find_preset("kimi"), nullptr);
    EXPECT_FALSE(presets::uses_openai_protocol("anthropic_official"));
    EXPECT_FALSE(presets::uses_openai_protocol("claude_code"));
    EXPECT_TRUE(presets::uses_openai_protocol("codex"));
    // An id without a preset falls back to the OpenAI protocol, so a caller need not check that
    // the preset exists.
    EXPECT_TRUE(presets::uses_openai_protocol("something-else"));
}

TEST(PresetLookup, RecognisesLocalServersByLoopbackAndPort) {
    auto first_match = [](std::string_view address) -> std::string_view {
        for (const auto& p : presets::all_presets())
            if (presets::matches_address(p, address)) return p.key;
        return "";
    };
    EXPECT_EQ(first_match("http://127.0.0.1:11434/v1"), "ollama");
    EXPECT_EQ(first_match("http://localhost:11434"), "ollama");
    EXPECT_EQ(first_match("http://127.0.0.1:8000/v1"), "vllm");
    EXPECT_EQ(first_match("http://127.0.0.1:1234/v1"), "lmstudio");
    EXPECT_EQ(first_match("https://api.moonshot.ai/v1"), "moonshot");
    EXPECT_EQ(first_match("http://127.0.0.1:9999/v1"), "");
}

}  // namespace
