// The chat context: budget, the attached and retrieved note blocks, the
// excerpts of long notes and the system message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/ai_chat.h"
#include "database/notes.h"
#include "db_fixture.h"
#include "services/ai/chat_context.h"
#include "vl_core/utf8.h"

namespace {

namespace ai = velmora::services::ai;

// `n` characters: a repeated CJK character (three bytes each) so that a cut
// by bytes would show.
std::string chars(std::size_t n, std::string_view c = "文") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += c;
    return out;
}

std::size_t count_chars(std::string_view s) {
    return vl_core::utf8::decode(s).size();
}

std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string_view::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(ContextBudget, WindowsToCharacterBudgets) {
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(ai::compute_context_budget(128000, false), (P{0, 144000}));
    EXPECT_EQ(ai::compute_context_budget(128000, true), (P{86400, 57600}));
    EXPECT_EQ(ai::compute_context_budget(0, false), (P{0, 8000}));
    EXPECT_EQ(ai::compute_context_budget(0, true), (P{4800, 3200}));
    // Truncated toward zero: 1001 x 1.125 = 1126.125.
    EXPECT_EQ(ai::compute_context_budget(1001, false), (P{0, 1126}));
    // Beyond the range saturates instead of wrapping.
    EXPECT_EQ(ai::compute_context_budget(UINT64_MAX, false).second, UINT64_MAX);
}

TEST(ContextModel, WindowFromTheResolvedLimits) {
    velmora::database::ai::AiModel model;
    model.provider = "openai_compatible";
    model.model_id = "x";
    model.limits_source = "user";
    model.max_context = 32000;
    EXPECT_EQ(ai::model_context_window(model), 32000u);
    model.max_context = 0;
    model.provider = "no-such-preset";
    EXPECT_EQ(ai::model_context_window(model), 0u);
}

class ContextNotes : public test_support::DbTest {
  protected:
    std::int64_t note(const std::string& title, const std::string& content) {
        auto n = velmora::database::notes::create_note(*db_, {title, content, std::nullopt});
        EXPECT_TRUE(n.has_value());
        return n ? n->id : 0;
    }
};

TEST_F(ContextNotes, AttachedNotesShareTheFirstPartByWaterFilling) {
    // Budget 4800: the 1000-character note fits a share of 1600; the other
    // two then share 3800 and get 1900 each, with the cut mark.
    const auto a = note("短", chars(1000));
    const auto b = note("中", chars(3000));
    const auto c = note("长", chars(10000));
    const std::string block = ai::build_attached_notes_block(*db_, {a, 999, b, c}, 0);

    EXPECT_EQ(block.rfind("用户为本次对话主动挂载了以下 3 篇笔记作为强制上下文", 0), 0u);
    EXPECT_NE(block.find("── 挂载笔记 1 / 3 ──\n标题: 短\n内容:\n" + chars(1000) +
                         "\n\n── 挂载笔记 2 / 3"),
              std::string::npos);
    EXPECT_NE(block.find("标题: 中\n内容:\n" + chars(1900) + "\n…（已截断）\n\n"),
              std::string::npos);
    EXPECT_NE(block.find("标题: 长\n内容:\n" + chars(1900) + "\n…（已截断）\n\n"),
              std::string::npos);
    EXPECT_EQ(occurrences(block, "…（已截断）"), 2u);
}

TEST_F(ContextNotes, TenAttachedNotesGetTheLeastAllowance) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(note("n" + std::to_string(i), chars(600)));
    const std::string block = ai::build_attached_notes_block(*db_, ids, 0);
    // 4800 / 10 = 480 is raised to 500.
    EXPECT_EQ(occurrences(block, "内容:\n" + chars(500) + "\n…（已截断）"), 10u);
}

TEST_F(ContextNotes, AttachedNotesLoseTheirTagsAndUnreadableOnesAreSkipped) {
    const auto html = note("网页", "<p>正文<b>加粗</b></p>");
    EXPECT_NE(ai::build_attached_notes_block(*db_, {html}, 0).find("内容:\n正文加粗\n\n"),
              std::string::npos);
    EXPECT_TRUE(ai::build_attached_notes_block(*db_, {12345}, 0).empty());
    EXPECT_TRUE(ai::build_attached_notes_block(*db_, {}, 0).empty());
}

TEST_F(ContextNotes, RetrievalUsesTheRestOfTheBudgetBesideAttachedNotes) {
    const auto id = note("检索", "关键" + chars(4998));
    // Alone, 8000 characters hold the whole note; beside attached notes the
    // 3200 left make an excerpt.
    auto alone = ai::build_retrieval_block(*db_, "关键", std::nullopt, 0, false);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->note_ids, std::vector<std::int64_t>{id});
    EXPECT_EQ(alone->text.rfind("以下是通过关键词检索到的笔记内容", 0), 0u);
    EXPECT_NE(alone->text.find("---\n[1] 标题: 检索\n内容: 关键" + chars(4998) + "\n\n"),
              std::string::npos);

    auto beside = ai::build_retrieval_block(*db_, "关键", std::nullopt, 0, true);
    ASSERT_TRUE(beside.has_value());
    EXPECT_NE(beside->text.find("内容: 关键" + chars(3198) + "…\n\n"), std::string::npos);
}

TEST_F(ContextNotes, RetrievalCapsEachNoteAndStopsWhenTheBudgetRunsLow) {
    note("大", "关键" + chars(70000));
    // A window of 177778 tokens gives 200000 characters: a cap of 50000.
    auto big = ai::build_retrieval_block(*db_, "关键", std::nullopt, 177778, false);
    ASSERT_TRUE(big.has_value());
    EXPECT_NE(big->text.find("内容: 关键" + chars(49998) + "…\n\n"), std::string::npos);
    // 40000 characters: the cap stays 16000.
    auto mid = ai::build_retrieval_block(*db_, "关键", std::nullopt, 35556, false);
    ASSERT_TRUE(mid.has_value());
    EXPECT_NE(mid->text.find("内容: 关键" + chars(15998) + "…\n\n"), std::string::npos);

    // 112 characters are below the 500 a note needs: the header alone.
    auto tiny = ai::build_retrieval_block(*db_, "关键", std::nullopt, 100, false);
    ASSERT_TRUE(tiny.has_value());
    EXPECT_TRUE(tiny->note_ids.empty());
    EXPECT_EQ(tiny->text,
              "以下是通过关键词检索到的笔记内容（可能相关，也可能无关），已按相关度排序：\n\n");

    auto none = ai::build_retrieval_block(*db_, "没有的词组", std::nullopt, 0, false);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->text.empty());
}

TEST_F(ContextNotes, ScopeFolderLimitsRetrievalToItsSubtree) {
    exec("INSERT INTO folders (id, name) VALUES (1, '根'), (2, '外')");
    exec("INSERT INTO folders (id, name, parent_id) VALUES (3, '子', 1)");
    auto in_child = velmora::database::notes::create_note(*db_, {"子笔记", "向量检索", 3});
    velmora::database::notes::create_note(*db_, {"外笔记", "向量检索", 2});
    auto scoped = ai::build_retrieval_block(*db_, "向量检索", 1, 0, false);
    ASSERT_TRUE(scoped.has_value());
    EXPECT_EQ(scoped->note_ids, std::vector<std::int64_t>{in_child->id});
}

TEST_F(ContextNotes, AFailingSearchFailsTheBlock) {
    poison();
    EXPECT_FALSE(ai::build_retrieval_block(*db_, "向量", std::nullopt, 0, false).has_value());
}

TEST_F(ContextNotes, PresetPromptOnlyFromAnEnabledTemplateWithText) {
    const auto model = exec(
        "INSERT INTO ai_models (name, provider, api_url, model_id) VALUES ('m', 'openai', '', "
        "'x')");
    exec("INSERT INTO ai_conversations (id, model_id) VALUES (1, ?1)", model);
    const auto set_preset = [&](const std::string& prompt, int enabled) {
        exec("DELETE FROM prompt_templates WHERE id = 77");
        exec("INSERT INTO prompt_templates (id, title, prompt, enabled) VALUES (77, 't', ?1, ?2)",
             prompt, enabled);
        exec("UPDATE ai_conversations SET preset_id = 77 WHERE id = 1");
    };
    auto read = [&] { return velmora::database::ai::get_preset_prompt(*db_, 1); };
    EXPECT_EQ(read().value(), std::nullopt);
    set_preset("  你是历史老师\n", 1);
    EXPECT_EQ(read().value(), std::optional<std::string>("  你是历史老师\n"));
    set_preset(" \n ", 1);
    EXPECT_EQ(read().value(), std::nullopt);
    set_preset("老师", 0);
    EXPECT_EQ(read().value(), std::nullopt);
}

TEST(ContextExcerpt, WindowsAroundTheTermsOfTheQuery) {
    // 20000 characters with the term at 100 and 10100, cap 2000: one window
    // holds half of the places, so two windows of 500 are taken.
    std::string text = chars(100, "a") + "XY" + chars(9998, "b") + "XY" + chars(9898, "c");
    ASSERT_EQ(count_chars(text), 20000u);
    const std::string expected = chars(100, "a") + "XY" + chars(398, "b") + "…" + chars(125, "b") +
                                 "XY" + chars(373, "c") + "…";
    EXPECT_EQ(ai::select_excerpt(text, 2000, "XY"), expected);

    // The same through the one-pass index of many terms (17 that never
    // occur besides the one that does).
    std::string many = "XY";
    for (int i = 0; i < 17; ++i) many += " qq" + std::to_string(i);
    EXPECT_EQ(ai::select_excerpt(text, 2000, many), expected);

    // Lower-cased on both sides.
    EXPECT_EQ(ai::select_excerpt(text, 2000, "xy"), expected);
}

TEST(ContextExcerpt, OneWindowNoTermAndShortNotes) {
    // Every place inside the first c / 2 characters: the window starts at 0.
    const std::string early = "关键" + chars(50) + "关键" + chars(2000);
    const std::string got = ai::select_excerpt(early, 200, "关键");
    EXPECT_EQ(got, "关键" + chars(50) + "关键" + chars(146) + "…");

    // No term in the note: its beginning.
    EXPECT_EQ(ai::select_excerpt(chars(3000), 100, "不在"), chars(100) + "…");

    // A window in the middle gets marks on both sides.
    const std::string middle = chars(1000, "a") + "关键" + chars(1000, "b");
    EXPECT_EQ(ai::select_excerpt(middle, 10, "关键"),
              "…" + chars(5, "a") + "关键" + chars(3, "b") + "…");

    // A note within the cap is returned whole.
    EXPECT_EQ(ai::select_excerpt("短文", 10, "短文"), "短文");
}

TEST(ContextExcerpt, AFrequentTermInALongNoteStaysBounded) {
    // 2000 occurrences per term are recorded, so the windows lie in the
    // note's first part however often the term occurs after it.
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "ab";
    const std::string got = ai::select_excerpt(text, 1000, "ab");
    EXPECT_EQ(count_chars(got), 1001u);
    EXPECT_EQ(got.substr(0, 2), "ab");
}

TEST(ContextPrompt, PartsInOrderAndABlankPresetLeftOut) {
    const std::string base = ai::compose_system_prompt("", "", std::nullopt);
    EXPECT_EQ(base.rfind("你是一个Velmora助手，帮助用户回答问题。", 0), 0u);
    EXPECT_TRUE(base.ends_with("不要写一部分就停下来问是否继续。"));
    EXPECT_EQ(ai::compose_system_prompt("", "", std::string(" \t\n")), base);

    const std::string all =
        ai::compose_system_prompt("ATTACHED", "RETRIEVED", std::string(" 角色 "));
    EXPECT_EQ(all.rfind(base + "\n\nATTACHED\n\n接下来会提供检索到的笔记片段", 0), 0u);
    EXPECT_TRUE(all.ends_with("请勿在正文里重复说明。\n\nRETRIEVED\n\n【角色设定】\n 角色 "));
}

}  // namespace
