// Whether an outside server entry is vl-mcp on the database open now.
#include "services/mcp_client/self_registration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

namespace mc = velmora::services::mcp_client;

TEST(SelfRegistration, CommandAndDatabaseMustBothMatch) {
    test_support::TempDir dir;
    const std::string db = dir.file("app.db");
    test_support::write_file(db, "");
    std::filesystem::create_directories(dir.path() / "sub");
    const std::string via_dots = dir.file("sub/../app.db");
    struct Case {
        std::string command;
        std::vector<std::string> args;
        bool self;
    };
    const Case cases[] = {
        {"\"/opt/vl/vl-mcp\"", {"--db-path=" + db}, true},
        {"/opt/vl/vl-mcp", {"--db-path", db}, true},
        {"VL-MCP-x86_64-unknown-linux-gnu.exe", {"--db-path", "\"" + db + "\""}, true},
        {"vl-mcp", {"--db-path", via_dots}, true},  // the same file, resolved
        {"vl-mcp", {"--db-path", "/elsewhere/app.db", "--db-path", db}, true},
        {"vl-mcp", {"--db-path", db, "--db-path"}, false},  // the last one clears it
        {"vl-mcp", {"--db-path"}, false},
        {"vl-mcp", {db}, false},
        {"vl-mcp", {"--db-path", dir.file("other.db")}, false},
        {"node", {"--db-path", db}, false},
        {"/opt/vl-mcp/server", {"--db-path", db}, false},
        {".vl-mcp", {"--db-path", db}, false},  // the stem keeps its leading dot
    };
    for (const auto& c : cases)
        EXPECT_EQ(mc::is_self_registration(c.command, c.args, db), c.self) << c.command;

    // Neither side exists: the texts decide, with forward slashes.
    EXPECT_TRUE(
        mc::is_self_registration("vl-mcp", {"--db-path", "C:\\data\\app.db"}, "C:/data/app.db"));
    EXPECT_FALSE(mc::is_self_registration("vl-mcp", {"--db-path", "/x/App.db"}, "/x/app.db"));
    EXPECT_EQ(mc::to_forward_slashes("a\\b/c"), "a/b/c");
}

}  // namespace
