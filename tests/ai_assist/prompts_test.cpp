#include "services/ai_assist/prompts.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ai_assist = velmora::services::ai_assist;

// Every compiled-in text is addressable, and none swallowed a header line or
// kept a trailing line break from the file layout.
TEST(AiPrompts, EveryFileSplitsIntoNamedTexts) {
    auto files = ai_assist::prompt_file_names();
    ASSERT_FALSE(files.empty());
    for (auto file : files) {
        auto names = ai_assist::prompt_names(file);
        EXPECT_FALSE(names.empty()) << file;
        for (auto name : names) {
            auto text = ai_assist::prompt(file, name);
            EXPECT_FALSE(text.empty()) << file << "/" << name;
            EXPECT_EQ(text.find("\n@@@ "), std::string_view::npos) << file << "/" << name;
            EXPECT_FALSE(text.ends_with("\n")) << file << "/" << name;
        }
    }
}

TEST(AiPrompts, TextsKeepTheirExactBoundaries) {
    // First and last lines of a multi-line text, and a one-line text after it.
    auto system = ai_assist::prompt("task_extract", "system");
    EXPECT_TRUE(system.starts_with("你是任务解析助手。"));
    EXPECT_TRUE(system.ends_with("需要引用时用中文「」或『』。"));
    EXPECT_EQ(ai_assist::prompt("plan_today", "no_context"),
              "（无任何上下文；请根据常规工作/学习场景合理安排今天的 3~7 条待办）");
    // A text that begins with line breaks keeps them.
    EXPECT_EQ(ai_assist::prompt("plan_goal", "extra"), "\n\n## 用户补充信息\n{}");
}

TEST(AiPrompts, UnknownFileOrNameThrows) {
    EXPECT_THROW(ai_assist::prompt("no_such_file", "system"), std::out_of_range);
    EXPECT_THROW(ai_assist::prompt("task_extract", "no_such_text"), std::out_of_range);
}

TEST(AiPrompts, FillReplacesPlaceholdersInOrderAndChecksTheCount) {
    EXPECT_EQ(ai_assist::fill_prompt("a {} b {} c", {"1", "2"}), "a 1 b 2 c");
    // A value holding "{}" is inserted as it is, not filled again.
    EXPECT_EQ(ai_assist::fill_prompt("{}{}", {"{}", "x"}), "{}x");
    // JSON braces that are not an adjacent pair are plain text.
    EXPECT_EQ(ai_assist::fill_prompt("{\n  \"k\": \"{}\"\n}", {"v"}), "{\n  \"k\": \"v\"\n}");
    EXPECT_THROW(ai_assist::fill_prompt("{} {}", {"1"}), std::invalid_argument);
    EXPECT_THROW(ai_assist::fill_prompt("none", {"1"}), std::invalid_argument);
}
