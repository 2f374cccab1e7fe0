// The MCP settings commands of a program without vl-mcp beside it (this test
// program's folder holds none).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "commands/mcp_guide.h"
#include "state_fixture.h"

namespace {

// Calls the MCP commands on a fresh state and checks how they answer when the binary is absent:
// install fails, the reported path is null, and the snippets carry a placeholder.
class WithoutSidecar : public test_support::StateCommandTest {};

TEST_F(WithoutSidecar, InstallRefusesBeforeLookingAtTheFile) {
    test_support::TempDir home;
    const char* old = std::getenv("HOME");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("HOME", home.path().c_str(), 1);
    // HOME is an empty folder during this call, so a configuration folder made too early would
    // show up there.
    auto failure = error("mcp_install_to_client", {{"target", "cursor"}, {"writable", true}});
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_TRUE(failure.starts_with("找不到 vl-mcp binary，请先")) << failure;
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".cursor"));

    EXPECT_TRUE(ok("mcp_runtime_info")["sidecarBinaryPath"].is_null());
}

TEST_F(WithoutSidecar, TheTemplateSnippetsCarryThePlaceholder) {
    auto t = ok("mcp_get_claude_md_template");
    for (const char* key : {"settingsSnippetReadonly", "settingsSnippetWritable"}) {
        auto snippet = nlohmann::json::parse(t[key].get<std::string>());
        EXPECT_EQ(snippet["mcpServers"]["velmora"]["command"],
                  std::string(velmora::commands::mcp::kMissingProgramPlaceholder))
            << key;
    }
}

}  // namespace
