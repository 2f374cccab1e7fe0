// Registering vl-mcp with the desktop AI clients, in a temporary HOME and
// CLAUDE_CONFIG_DIR: the files written, their side files and modes, and the
// files that are refused and left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "commands/mcp_config.h"
#include "json_helpers.h"
#include "state_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test_support::read_file;
using test_support::write_file;

const char* const kVariables[] = {"HOME", "CLAUDE_CONFIG_DIR", "USERPROFILE"};

class ClientRegistration : public test_support::StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        for (const char* name : kVariables) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("HOME", home().c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        ::unsetenv("USERPROFILE");
    }
    void TearDown() override {
        for (const auto& [name, v] : saved_) {
            if (v)
                ::setenv(name, v->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

    std::string home() const { return (home_.path() / "home").string(); }
    fs::path cursor_file() const { return fs::path(home()) / ".cursor/mcp.json"; }
    static std::string program() {
        return (fs::read_symlink("/proc/self/exe").parent_path() / "vl-mcp").string();
    }
    std::string db_path() const { return dir_.file("app.db"); }

    json install(const std::string& target, bool writable) {
        return ok("mcp_install_to_client", {{"target", target}, {"writable", writable}});
    }
    std::string install_error(const std::string& target) {
        return error("mcp_install_to_client", {{"target", target}, {"writable", false}});
    }
    json status(const std::string& target) {
        return ok("mcp_check_install_status", {{"target", target}});
    }
    json uninstall(const std::string& target) {
        return ok("mcp_uninstall_from_client", {{"target", target}});
    }

    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    static fs::path side(const fs::path& p, const std::string& suffix) {
        return p.parent_path() / (p.filename().string() + suffix);
    }

    test_support::TempDir home_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(ClientRegistration, ANewFileHoldsOnlyTheEntryAndIsPrivate) {
    auto result = install("cursor", false);
    EXPECT_EQ(result.dump(), json({{"configPath", cursor_file().string()},
                                   {"createdNew", true},
                                   {"overwritten", false},
                                   {"entryName", "velmora"}})
                                 .dump());
    EXPECT_EQ(read_file(cursor_file()),
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"velmora\": {\n"
              "      \"command\": \"" +
                  program() +
                  "\",\n"
                  "      \"args\": [\n"
                  "        \"--db-path\",\n"
                  "        \"" +
                  db_path() +
                  "\"\n"
                  "      ]\n"
                  "    }\n"
                  "  }\n"
                  "}");
    EXPECT_EQ(mode_of(cursor_file()), 0600u);
    for (const char* suffix : {".vl.orig", ".vl.bak", ".vl.tmp"})
        EXPECT_FALSE(fs::exists(side(cursor_file(), suffix))) << suffix;
    EXPECT_EQ(status("cursor").dump(), json({{"configPath", cursor_file().string()},
                                             {"configExists", true},
                                             {"installed", true},
                                             {"writable", false}})
                                           .dump());
}

TEST_F(ClientRegistration, OtherContentKeepsItsOrderAndTheBackupsKeepTheMode) {
    const fs::path file = fs::path(home()) / ".config/Claude/claude_desktop_config.json";
    const std::string before =
        R"({"zeta": 1, "mcpServers": {"other": {"command": "x", "env": {"TOKEN": "t"}}}, "alpha": [true]})";
    write_file(file, before);
    ::chmod(file.c_str(), 0640);

    EXPECT_EQ(install("claudedesktop", true)["createdNew"], false);
    auto doc = json::parse(read_file(file));
    EXPECT_EQ(test_support::keys_of(doc),
              (std::vector<std::string>{"zeta", "mcpServers", "alpha"}));
    EXPECT_EQ(test_support::keys_of(doc["mcpServers"]),
              (std::vector<std::string>{"other", "velmora"}));
    EXPECT_EQ(doc["mcpServers"]["velmora"]["args"], json({"--db-path", db_path(), "--writable"}));
    EXPECT_EQ(read_file(side(file, ".vl.orig")), before);
    EXPECT_EQ(read_file(side(file, ".vl.bak")), before);
    for (const char* suffix : {"", ".vl.orig", ".vl.bak"})
        EXPECT_EQ(mode_of(side(file, suffix)), 0640u) << suffix;
    EXPECT_EQ(status("claudedesktop")["writable"], true);

    const std::string after_first = read_file(file);
    auto second = install("claudedesktop", false);
    EXPECT_EQ(second["overwritten"], true);
    EXPECT_EQ(read_file(side(file, ".vl.orig")), before);
    EXPECT_EQ(read_file(side(file, ".vl.bak")), after_first);
    EXPECT_EQ(json::parse(read_file(file))["mcpServers"]["velmora"]["args"],
              json({"--db-path", db_path()}));
    EXPECT_EQ(status("claudedesktop")["writable"], false);
    EXPECT_FALSE(fs::exists(side(file, ".vl.tmp")));
}

TEST_F(ClientRegistration, AnOldEntryLosesOnlyTheRemoteMembers) {
    struct Case {
        json entry;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {{{"type", "sse"}, {"url", "http://x"}, {"headers", {{"A", "b"}}}, {"env", {{"K", "v"}}}},
         {"env", "command", "args"}},
        {{{"type", "stdio"}, {"command", "old"}, {"env", json::object()}},
         {"type", "command", "env", "args"}},
        {{{"type", 5}, {"args", {"--writable"}}}, {"args", "command"}},
    };
    for (const auto& c : cases) {
        write_file(cursor_file(), json({{"mcpServers", {{"velmora", c.entry}}}}).dump());
        EXPECT_EQ(install("cursor", false)["overwritten"], true);
        auto entry = json::parse(read_file(cursor_file()))["mcpServers"]["velmora"];
        EXPECT_EQ(test_support::keys_of(entry), c.keys) << c.entry.dump();
        EXPECT_EQ(entry["command"], program());
        if (entry.contains("env")) {
            EXPECT_EQ(entry["env"], c.entry["env"]);
        }
    }
}

TEST_F(ClientRegistration, FilesThatAreReadAsEmptyOrWithAMark) {
    struct Case {
        std::string content;
        std::vector<std::string> keys;  // of the document written
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF{\"a\": 1}", {"a", "mcpServers"}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", {"mcpServers"}},
        {" \n\t ", {"mcpServers"}},
        {"\xEF\xBB\xBF", {"mcpServers"}},
    };
    for (const auto& c : cases) {
        write_file(cursor_file(), c.content);
        EXPECT_EQ(install("cursor", false)["createdNew"], false);
        auto written = read_file(cursor_file());
        EXPECT_EQ(written.rfind("\xEF\xBB\xBF", 0), std::string::npos);
        EXPECT_EQ(test_support::keys_of(json::parse(written)), c.keys);
    }
}

TEST_F(ClientRegistration, FilesThatCannotBeUnderstoodAreLeftAlone) {
    const std::string path = cursor_file().string();
    const std::string keep = "；请先手动改正这个文件";
    struct Case {
        std::string content;
        std::string install_error;  // empty: as uninstall and status
        bool others_fail;           // uninstall and status fail too
    };
    const Case cases[] = {
        {"[1, 2]", path + " 里的最外层不是 JSON 对象。为免覆盖你原来的内容，没有写入" + keep,
         false},
        {R"({"mcpServers": "x"})",
         path + " 里的「mcpServers」不是 JSON 对象。为免覆盖你原来的内容，没有写入" + keep, false},
        {R"({"mcpServers": {},})", "", true},
        {"{\"a\": \"\xff\"}", "", true},
    };
    for (const auto& c : cases) {
        write_file(cursor_file(), c.content);
        auto failure = install_error("cursor");
        if (!c.install_error.empty()) {
            EXPECT_EQ(failure, c.install_error);
            EXPECT_EQ(uninstall("cursor")["removed"], false);
            EXPECT_EQ(status("cursor")["installed"], false);
        } else {
            EXPECT_NE(failure.find(path), std::string::npos) << failure;
            EXPECT_NE(failure.find("为免覆盖你原来的内容，没有写入"), std::string::npos) << failure;
            EXPECT_EQ(error("mcp_uninstall_from_client", {{"target", "cursor"}}), failure);
            EXPECT_EQ(error("mcp_check_install_status", {{"target", "cursor"}}), failure);
        }
        EXPECT_EQ(read_file(cursor_file()), c.content);
        EXPECT_FALSE(fs::exists(side(cursor_file(), ".vl.bak")));
    }
    // The parser's position is shown; the library's identifier is not.
    write_file(cursor_file(), R"({"mcpServers": {},})");
    auto failure = install_error("cursor");
    EXPECT_EQ(failure.find("json.exception"), std::string::npos) << failure;
    EXPECT_NE(failure.find("line 1, column"), std::string::npos) << failure;

    fs::remove(cursor_file());
    fs::create_directories(cursor_file());
    EXPECT_EQ(install_error("cursor"),
              "读取 " + path + " 失败（Is a directory）。为免覆盖你原来的内容，没有写入");
}

TEST_F(ClientRegistration, UninstallWritesOnlyWhenItRemoves) {
    EXPECT_EQ(uninstall("cursor").dump(),
              json({{"configPath", cursor_file().string()}, {"removed", false}}).dump());
    EXPECT_FALSE(fs::exists(cursor_file()));
    EXPECT_FALSE(fs::exists(cursor_file().parent_path()));

    write_file(cursor_file(), R"({"mcpServers": {"a": {}, "velmora": {}, "b": {}}})");
    EXPECT_EQ(uninstall("cursor")["removed"], true);
    const std::string once = read_file(cursor_file());
    EXPECT_EQ(test_support::keys_of(json::parse(once)["mcpServers"]),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(uninstall("cursor")["removed"], false);
    EXPECT_EQ(read_file(side(cursor_file(), ".vl.bak")),
              R"({"mcpServers": {"a": {}, "velmora": {}, "b": {}}})");

    write_file(cursor_file(), R"({"mcpServers": {"velmora": 1}})");
    EXPECT_EQ(status("cursor")["installed"], true);
    EXPECT_EQ(uninstall("cursor")["removed"], true);
    EXPECT_EQ(read_file(cursor_file()), "{\n  \"mcpServers\": {}\n}");
}

TEST_F(ClientRegistration, StatusReadsOnlyAStringWritableFlag) {
    struct Case {
        json entry;
        bool writable;
    };
    const Case cases[] = {
        {{{"args", "--writable"}}, false},
        {{{"args", {1, "--writable"}}}, true},
        {{{"args", {"--writable=1"}}}, false},
        {"not even an object", false},
    };
    for (const auto& c : cases) {
        write_file(cursor_file(), json({{"mcpServers", {{"velmora", c.entry}}}}).dump());
        auto s = status("cursor");
        EXPECT_EQ(s["installed"], true);
        EXPECT_EQ(s["writable"], c.writable) << c.entry.dump();
    }
    fs::remove(cursor_file());
    EXPECT_EQ(status("cursor")["configExists"], false);
}

TEST_F(ClientRegistration, TheClaudeCodeFileFollowsItsVariables) {
    EXPECT_EQ(status("claudecode")["configPath"], home() + "/.claude.json");
    const std::string config_dir = (home_.path() / "cc").string();
    ::setenv("CLAUDE_CONFIG_DIR", config_dir.c_str(), 1);
    EXPECT_EQ(install("claudecode", false)["configPath"], config_dir + "/.claude.json");
    EXPECT_TRUE(fs::exists(config_dir + "/.claude.json"));

    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("HOME");
    ::setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(status("claudecode")["configPath"], "/profile/.claude.json");
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(install_error("claudecode"), "无法定位 Claude Code (CLI) 配置文件 ~/.claude.json");
    EXPECT_EQ(install_error("cursor"), "无法定位 Cursor 配置目录");
    EXPECT_EQ(install_error("claudedesktop"), "无法定位 Claude Desktop 配置目录");
    ::setenv("HOME", "\xff", 1);  // not UTF-8: counts as unset
    EXPECT_EQ(install_error("cursor"), "无法定位 Cursor 配置目录");

    EXPECT_EQ(install_error("vscode"),
              "invalid args `target` for command `mcp_install_to_client`: unknown variant "
              "`vscode`, expected one of `claudedesktop`, `cursor`, `claudecode`");
}

TEST_F(ClientRegistration, ALinkIsWrittenThroughAndAPlantedTempFileIsNotFollowed) {
    const fs::path real = home_.path() / "dotfiles/mcp.json";
    write_file(real, R"({"keep": true})");
    fs::create_directories(cursor_file().parent_path());
    fs::create_symlink(real, cursor_file());
    // Someone else's link where the temporary file goes.
    const fs::path victim = home_.path() / "victim";
    write_file(victim, "untouched");
    fs::create_symlink(victim, side(real, ".vl.tmp"));

    install("cursor", false);
    EXPECT_TRUE(fs::is_symlink(cursor_file()));
    auto doc = json::parse(read_file(real));
    EXPECT_EQ(test_support::keys_of(doc), (std::vector<std::string>{"keep", "mcpServers"}));
    EXPECT_EQ(read_file(side(real, ".vl.orig")), R"({"keep": true})");
    EXPECT_FALSE(fs::exists(side(cursor_file(), ".vl.orig")));
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(side(real, ".vl.tmp"))));
}

// The real Claude Code CLI reads the entry written into its file, starts
// vl-mcp with its command and arguments on this test's database and
// completes the handshake. (It checks the health of stdio servers only in a
// folder whose trust dialog was accepted.)
TEST_F(ClientRegistration, TheClaudeCodeCliConnectsToTheRegisteredServer) {
    const fs::path config_dir = home_.path() / "cc";
    const fs::path project = home_.path() / "project";
    fs::create_directories(project);
    json trusted;
    trusted["projects"][project.string()]["hasTrustDialogAccepted"] = true;
    write_file(config_dir / ".claude.json", trusted.dump());
    ::setenv("CLAUDE_CONFIG_DIR", config_dir.c_str(), 1);
    install("claudecode", false);

    const std::string cli = std::string(VELMORA_MCP_CONFIG_NODE_DIR) + "/node_modules/.bin/claude";
    ASSERT_TRUE(fs::exists(cli)) << cli;
    // The CLI keeps files of its own under TMPDIR: this test's folder takes them.
    const fs::path cli_tmp = fs::path(home()) / "tmp";
    fs::create_directories(cli_tmp);
    const std::string command =
        "cd '" + project.string() + "' && HOME='" + home() + "' TMPDIR='" + cli_tmp.string() +
        "' CLAUDE_CONFIG_DIR='" + config_dir.string() +
        "' DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 "
        "timeout 120 '" +
        cli + "' mcp list 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    std::string line;
    for (std::size_t start = 0; start < output.size();) {
        auto end = output.find('\n', start);
        std::string current = output.substr(start, end - start);
        if (current.starts_with("velmora:")) line = current;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    EXPECT_EQ(line, "velmora: " + program() + " --db-path " + db_path() + " - \u2714 Connected")
        << output;
}

TEST_F(ClientRegistration, TheSnippetHasTheEntryAlone) {
    namespace mcp = velmora::commands::mcp;
    EXPECT_EQ(mcp::client_config_snippet("/p/vl-mcp", "/d/app.db", true),
              "{\n  \"mcpServers\": {\n    \"velmora\": {\n      \"command\": \"/p/vl-mcp\",\n"
              "      \"args\": [\n        \"--db-path\",\n        \"/d/app.db\",\n"
              "        \"--writable\"\n      ]\n    }\n  }\n}");
}

}  // namespace
