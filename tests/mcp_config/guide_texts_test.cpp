// The set-up guide and the CLAUDE.md template with its snippets.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/mcp_guide.h"
#include "json_helpers.h"
#include "state_fixture.h"

namespace {

using json = nlohmann::ordered_json;

// True when every heading appears, in this order.
testing::AssertionResult in_order(const std::string& text,
                                  const std::vector<std::string>& headings) {
    std::size_t at = 0;
    for (const auto& heading : headings) {
        auto found = text.find("\n" + heading + "\n", at);
        if (found == std::string::npos)
            return testing::AssertionFailure() << "missing or out of order: " << heading;
        at = found + heading.size();
    }
    return testing::AssertionSuccess();
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class GuideTexts : public test_support::StateCommandTest {};

TEST_F(GuideTexts, TheSetupGuideIsFixedAndHasItsSections) {
    auto doc = ok("mcp_get_setup_doc").get<std::string>();
    EXPECT_EQ(ok("mcp_get_setup_doc").get<std::string>(), doc);
    EXPECT_TRUE(doc.starts_with("# vl-mcp · 把Velmora接到 Claude Desktop / Cursor\n"));
    EXPECT_TRUE(in_order(
        doc, {"## 它是什么", "## 当前已暴露的工具（v0.2）", "## 编译", "## 找到Velmora db 路径",
              "## 接入 Claude Desktop", "## 接入 Cursor", "## 接入 Cherry Studio", "## 自检 / 调试",
              "## 常见问题", "## macOS 平台注意事项", "## Linux 平台",
              "## 调试：用 MCP Inspector 测 sidecar"}));
    for (const char* fact :
         {"~/.local/share/com.orvane.vl/app.db", "instance-N/app.db", "\"--writable\"",
          "vl-mcp-x86_64-unknown-linux-gnu", "~/.cursor/mcp.json",
          "[mcp-external] enriched PATH from login shell (N entries)", "\"velmora\""})
        EXPECT_NE(doc.find(fact), std::string::npos) << fact;
    EXPECT_EQ(doc.find("{entry}"), std::string::npos);
}

TEST_F(GuideTexts, TheTemplateNamesTheEntryOnceAndCarriesBothSnippets) {
    const std::string raw(velmora::commands::mcp::kClaudeMdTemplate);
    EXPECT_EQ(count(raw, "{entry}"), 1u);

    auto t = ok("mcp_get_claude_md_template");
    EXPECT_EQ(test_support::keys_of(t),
              (std::vector<std::string>{"claudeMd", "settingsSnippetReadonly",
                                        "settingsSnippetWritable"}));
    const std::string md = t["claudeMd"];
    EXPECT_TRUE(md.starts_with("# Velmora助手 (vl-mcp)\n"));
    EXPECT_EQ(md.find("{entry}"), std::string::npos);
    EXPECT_NE(md.find("MCP server `velmora`"), std::string::npos);
    EXPECT_TRUE(in_order(md, {"## 可用工具", "## 行为准则", "## 整理工作流（多步骤场景的标准范式）",
                              "## 安全边界（重要）", "## 个人偏好"}));
    EXPECT_EQ(count(md, "\n### 「"), 9u);  // the nine workflows
    // 15 read tools and 14 write tools, each listed once with its arguments.
    EXPECT_EQ(count(md, "\n- `"), 29u);

    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vl-mcp").string();
    json readonly = json::parse(t["settingsSnippetReadonly"].get<std::string>());
    json writable = json::parse(t["settingsSnippetWritable"].get<std::string>());
    EXPECT_EQ(readonly["mcpServers"]["velmora"]["command"], program);
    EXPECT_EQ(readonly["mcpServers"]["velmora"]["args"], json({"--db-path", dir_.file("app.db")}));
    json expected = readonly;
    expected["mcpServers"]["velmora"]["args"].push_back("--writable");
    EXPECT_EQ(writable, expected);
}

}  // namespace
