// The end of an answer: the refs comment it closes with, the references it
// yields, the text stored without it, and the continuation helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/ai/continuation.h"
#include "services/citations.h"
#include "test_support.h"

namespace {

namespace ai = velmora::services::ai;
namespace citations = velmora::services::citations;
using Ids = std::vector<std::int64_t>;

TEST(Citations, ReferencesFromTheRefsComment) {
    const Ids retrieved = {11, 22, 33};
    struct Case {
        std::string answer;
        bool stopped;
        Ids refs;
    };
    const std::vector<Case> cases = {
        // Numbers are 1-based, repeats kept once, out of range dropped.
        {"答案\n\n<!--refs:[2,2,9]-->", false, {22}},
        {"答案<!--refs:[3,1]-->", false, {33, 11}},
        // An empty list is a report too: no fallback to every note.
        {"答案<!--refs:[]-->", false, {}},
        {"答案<!--refs:[无]-->", false, {}},
        // Spaces around the word and the colon, no brackets.
        {"答案<!-- refs : 1,3 -->", false, {11, 33}},
        // An unclosed comment still lists its numbers.
        {"答案<!--refs:[2]", false, {22}},
        // No comment, or an ordinary HTML comment last: every retrieved note,
        // unless the user stopped the turn.
        {"答案", false, {11, 22, 33}},
        {"答案", true, {}},
        {"<!--refs:[1]--> 然后 <!-- 注释 -->", false, {11, 22, 33}},
        {"答案<!--refs-->", false, {11, 22, 33}},
        // A number far beyond the list does not wrap around.
        {"<!--refs:[18446744073709551615, 0, -1, +2]-->", false, {22}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ai::collect_references(c.answer, retrieved, c.stopped), c.refs) << c.answer;
    }
}

TEST(Citations, OutOfRangeNumbersAreLoggedAtDebug) {
    test_support::LogCapture logs;
    vl_core::log::set_level(vl_core::log::Level::Debug);
    ai::collect_references("<!--refs:[2,2,9]-->", {1, 2, 3}, false);
    vl_core::log::set_level(vl_core::log::Level::Info);
    EXPECT_TRUE(logs.contains("[citations] 丢弃越界引用编号 9（本次证据共 3 篇）"));
    EXPECT_TRUE(logs.contains("[citations] 模型自报引用 1 篇（候选 3 篇）"));
}

TEST(Citations, StoredTextWithoutTheComment) {
    struct Case {
        std::string answer, stored;
    };
    const std::vector<Case> cases = {
        {"答案正文\n\n<!--refs:[1]-->", "答案正文"},
        {"  开头保留\n<!--refs:[1]-->\n尾巴 \n", "  开头保留\n\n尾巴"},
        {"未闭合 \n<!--refs:[1", "未闭合"},
        {"普通注释<!-- hello -->", "普通注释<!-- hello -->"},
        {"没有注释 \n", "没有注释 \n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(citations::strip_refs_comment(c.answer), c.stored) << c.answer;
    EXPECT_EQ(citations::find_refs_comment("a<!--b<!--c"), 6u);
    EXPECT_FALSE(citations::find_refs_comment("abc").has_value());
}

TEST(Citations, ReferencesJsonIsCompactOrNull) {
    EXPECT_EQ(ai::references_json({3, 17}), std::optional<std::string>("[3,17]"));
    EXPECT_EQ(ai::references_json({}), std::nullopt);
}

TEST(Continuation, WhenToContinueAndTheNotices) {
    EXPECT_TRUE(ai::should_auto_continue(0, "正文"));
    EXPECT_TRUE(ai::should_auto_continue(2, "正文"));
    EXPECT_FALSE(ai::should_auto_continue(3, "正文"));
    EXPECT_FALSE(ai::should_auto_continue(0, " \n\u3000"));
    EXPECT_TRUE(
        ai::truncation_notice(0).starts_with("\n\n> ⚠️ 回答达到长度上限被截断。"));
    EXPECT_EQ(ai::truncation_notice(3),
              "\n\n> ⚠️ 已自动续写 3 次仍未写完。可以发送「继续」接着写，或到「设置 → 模型服务 → "
              "编辑 → "
              "单次回答上限 token」调大。");
    EXPECT_EQ(ai::continuation_failed_notice("断了"),
              "\n\n> ⚠️ "
              "自动续写失败（断了），以上内容不完整，可以发送「继续」重试。");
}

TEST(Continuation, MessagesEndWithTheAnswerAndTheInstruction) {
    const ai::Json request = ai::Json::array(
        {{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", "q"}}});
    const std::string plain =
        "上一条回答因长度限制被截断。请从断点处直接接着写，不要重复已经写过的内容，不要加开场白或总"
        "结。";
    const std::string fence = "你正写到一个代码块中间，直接续写代码，不要重新输出 ```。";
    struct Case {
        std::string answer, instruction;
    };
    const std::vector<Case> cases = {
        {"正文", plain},
        {"```a```b```c", plain + fence},  // three runs: inside a block
        {"```a```b```c```", plain},       // four runs
        {"````x", plain + fence},         // four backquotes in a row are one run
    };
    for (const auto& c : cases) {
        const ai::Json out = ai::build_continue_messages(request, c.answer);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[1]["content"], "q");
        EXPECT_EQ(out[2].dump(), ai::Json({{"role", "assistant"}, {"content", c.answer}}).dump());
        EXPECT_EQ(out[3]["role"], "user");
        EXPECT_EQ(out[3]["content"], c.instruction) << c.answer;
    }
}

}  // namespace
