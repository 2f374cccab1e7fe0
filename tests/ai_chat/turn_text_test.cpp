// The text of a user's turn with attached files.
#include <gtest/gtest.h>

#include "services/ai/chat_turn.h"

namespace {

namespace ai = velmora::services::ai;

// With an empty list the message passes through untouched, its outer spaces and line feed
// included, and gets no header or separator.
TEST(TurnText, WithoutAttachmentsTheMessageAlone) {
    EXPECT_EQ(ai::build_turn_text(" 原样 \n", {}), " 原样 \n");
}

TEST(TurnText, EachKindHasItsSectionBeforeTheMessage) {
    // The true flag adds the truncation remark to the heading; the PDF's false leaves it out. Only
    // the plain text goes inside a code fence.
    ai::TextAttachment text{"/a/日志.txt", "日志.txt", "第一行\n第二行", true};
    ai::ExcelAttachment excel{"/a/表.xlsx", "表.xlsx", "| a |\n|---|", 120, {"一月", "二月"}};
    ai::PdfAttachment pdf{"/a/文.pdf", "文.pdf", "正文", false};
    EXPECT_EQ(
        ai::build_turn_text("看看这些", {text, excel, pdf}),
        "📎 用户附带了 3 个附件，内容如下：\n\n"
        "## 附件 1: 日志.txt （文本，尾部已截断）\n```\n第一行\n第二行\n```\n\n"
        "## 附件 2: 表.xlsx （Excel，共 120 行，已自动截断 sheet：一月、二月）\n| a |\n|---|\n\n"
        "## 附件 3: 文.pdf （PDF 文字层）\n正文\n\n"
        "---\n\n看看这些");
}

}  // namespace
