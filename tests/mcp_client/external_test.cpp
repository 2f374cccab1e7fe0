// Outside MCP servers as children: npm server-everything run by node, the
// login shell's PATH through stand-in shells and bash, and the cache that
// registry changes drop.
#include "services/mcp_client/external.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "state_fixture.h"

namespace {

using nlohmann::json;
using test_support::StateCommandTest;
namespace mc = velmora::services::mcp_client;

// The package name in this path is also what children_running searches for, since the path appears
// on the child's command line.
const std::string kEverything = std::string(VELMORA_MCP_NODE_MODULES) +
                                "/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kFixtures = VELMORA_MCP_CLIENT_FIXTURES;

// The children of this process whose command line mentions `needle`.
std::vector<pid_t> children_running(const std::string& needle) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Process directories have purely numeric names; other entries of /proc are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The second field of stat is the program name in parentheses, which may itself hold
        // spaces or a ')'. Searching from the end finds the true close: in "12 (a) b) S 7" the
        // scan starts at "S 7".
        auto close = line.rfind(')');
        // A process can end between the directory listing and this read; the line is then empty
        // and the entry is passed over.
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
        // A zombie has already exited and keeps its entry only until it is waited for, so it does
        // not count as running.
        if (ppid != ::getpid() || state == 'Z') continue;
        std::ifstream cmd(entry.path() / "cmdline");
        // The arguments in cmdline are separated by NUL bytes, so the needle can match inside one
        // argument but not across two.
        std::string text((std::istreambuf_iterator<char>(cmd)), {});
        if (text.find(needle) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

class ExternalServerTest : public StateCommandTest {
  protected:
    void SetUp() override {
        StateCommandTest::SetUp();
        // Every test of this program sees the same login shell, whichever
        // starts the first child (the PATH is probed once per process).
        ::setenv("SHELL", (kFixtures + "/extra_text_shell.sh").c_str(), 1);
        // A fatal failure in SetUp keeps the test body from running, so a missing npm package
        // shows up as its path instead of as puzzling spawn errors.
        ASSERT_TRUE(std::filesystem::exists(kEverything)) << kEverything;
    }
    std::int64_t add_everything(const std::string& name, json env = json::object()) {
        // The inner args braces hold two plain strings, not pairs, so they become a JSON array and
        // not an object.
        auto s = ok("mcp_create_server", {{"input",
                                           {{"name", name},
                                            {"command", "node"},
                                            {"args", {kEverything, "stdio"}},
                                            {"env", env}}}});
        return s["id"].get<std::int64_t>();
    }
    json call(std::int64_t id, const std::string& tool, json args = json::object()) {
        return ok("mcp_external_call_tool",
                  {{"serverId", id}, {"name", tool}, {"arguments", args}});
    }
    std::size_t cached() {
        // The map is shared with the commands, so even its size is read under its mutex.
        std::lock_guard lock(state_->external_clients->mutex);
        return state_->external_clients->clients.size();
    }
};

TEST_F(ExternalServerTest, OneChildServesListsAndCalls) {
    // Descriptors this process leaves inheritable must not reach the child.
    int plain_file = ::open(dir_.file("app.db").c_str(), O_RDONLY);
    // Neither this socket nor the file above asks for close-on-exec, so exec by itself would pass
    // both on.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(plain_file, 0);
    ASSERT_GE(listener, 0);
    // Listening without a bind lets the system choose a free port, so no fixed one can be taken
    // already.
    ASSERT_EQ(::listen(listener, 1), 0);

    // Capturing starts before the server is used for the first time, so the count below includes
    // its first spawn.
    test_support::LogCapture logs;
    auto id = add_everything("everything");
    auto tools = ok("mcp_external_list_tools", {{"serverId", id}});
    // The second listing has to reuse the running child, which is why the spawn count stays at 1.
    ok("mcp_external_list_tools", {{"serverId", id}});
    EXPECT_EQ(logs.count("[mcp-external] spawned id="), 1u);
    std::vector<std::string> names;
    for (auto& t : tools) names.push_back(t["name"]);
    // Only these three names are required; further tools in the package do not break the test.
    for (const char* wanted : {"echo", "get-env", "get-tiny-image"})
        EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
    EXPECT_TRUE(tools[0]["input_schema"].is_object());

    EXPECT_EQ(call(id, "echo", {{"message", "你好"}}), "Echo: 你好");
    // The tool returns text beside its image, so the joined text must be non-empty and yet free of
    // the image data.
    auto image = call(id, "get-tiny-image").get<std::string>();
    EXPECT_FALSE(image.empty());
    EXPECT_EQ(image.find("iVBOR"), std::string::npos) << image;  // no PNG data in the text
    // The braces make the JSON array [1,"a"], which is refused, and the message quotes it in
    // compact form.
    EXPECT_EQ(error("mcp_external_call_tool",
                    {{"serverId", id}, {"name", "echo"}, {"arguments", {1, "a"}}}),
              "arguments 必须是 JSON object 或 null，收到: [1,\"a\"]");

    auto kids = children_running("server-everything");
    ASSERT_EQ(kids.size(), 1u);
    auto fd_dir = "/proc/" + std::to_string(kids[0]) + "/fd";
    // A descriptor may have another number in the child, so targets are compared, not numbers. For
    // a socket the link text holds its inode, which identifies it.
    std::string listener_link =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(listener));
    for (const auto& fd : std::filesystem::directory_iterator(fd_dir)) {
        // The child may close a descriptor while its directory is being walked; the error_code
        // form then gives an empty target instead of throwing.
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(fd.path(), ec);
        EXPECT_EQ(target.find("app.db"), std::string::npos) << fd.path() << " -> " << target;
        EXPECT_NE(target, listener_link) << fd.path();
    }
    ::close(plain_file);
    ::close(listener);
}

TEST_F(ExternalServerTest, LoginShellPathAndEnvOverride) {
    auto probed = mc::login_shell_path();
    ASSERT_TRUE(probed);
    // The shell fixture puts /stand/in in front of the PATH it is given, which tells the probed
    // value from the inherited one.
    EXPECT_EQ(*probed, std::string("/stand/in:") + std::getenv("PATH"));

    auto id = add_everything("plain");
    // The tool returns the environment as JSON inside a text, hence the second parse.
    auto env = json::parse(call(id, "get-env").get<std::string>());
    EXPECT_EQ(env["PATH"], *probed);

    // A PATH set on the server must win over the probed one. It keeps the inherited entries at its
    // end so that node can still be found.
    std::string own_path = std::string("/own/first:") + std::getenv("PATH");
    auto with_env = add_everything("with-env", {{"PATH", own_path}, {"VL_TEST_KEY", "v"}});
    env = json::parse(call(with_env, "get-env").get<std::string>());
    EXPECT_EQ(env["PATH"], own_path);
    EXPECT_EQ(env["VL_TEST_KEY"], "v");
}

TEST_F(ExternalServerTest, RegistryChangesDropTheClient) {
    test_support::LogCapture logs;
    auto id = add_everything("a");
    ok("mcp_external_list_tools", {{"serverId", id}});
    auto first = children_running("server-everything");
    ASSERT_EQ(first.size(), 1u);

    // Only the name changes here, and the client must still be dropped. The input leaves out
    // enabled, and the listing below shows that the server stays usable.
    ok("mcp_update_server",
       {{"id", id},
        {"input", {{"name", "renamed"}, {"command", "node"}, {"args", {kEverything, "stdio"}}}}});
    EXPECT_EQ(cached(), 0u);
    EXPECT_TRUE(children_running("server-everything").empty());  // ended and reaped
    ok("mcp_external_list_tools", {{"serverId", id}});
    EXPECT_EQ(logs.count("[mcp-external] spawned id="), 2u);

    ok("mcp_set_server_enabled", {{"id", id}, {"enabled", false}});
    EXPECT_EQ(cached(), 0u);
    // The refusal carries the name stored by the update, not the one the server was created with.
    EXPECT_EQ(error("mcp_external_list_tools", {{"serverId", id}}), "MCP server renamed 已禁用");
    ok("mcp_set_server_enabled", {{"id", id}, {"enabled", true}});
    EXPECT_EQ(cached(), 0u);  // enabling starts nothing
    ok("mcp_external_list_tools", {{"serverId", id}});
    EXPECT_EQ(cached(), 1u);
    EXPECT_EQ(ok("mcp_delete_server", {{"id", id}}), true);
    EXPECT_EQ(cached(), 0u);
    // One drop each for the update, the disabling and the delete. Enabling adds none, because
    // nothing was cached at that point.
    EXPECT_EQ(logs.count("[mcp-external] disconnected id="), 3u);
    EXPECT_EQ(error("mcp_external_list_tools", {{"serverId", id}}),
              "MCP server " + std::to_string(id) + " 不存在");
}

TEST_F(ExternalServerTest, ADeadChildKeepsFailingUntilChanged) {
    auto id = add_everything("dies");
    ok("mcp_external_list_tools", {{"serverId", id}});
    auto kids = children_running("server-everything");
    ASSERT_EQ(kids.size(), 1u);
    ::kill(kids[0], SIGKILL);
    // Only the prefix is fixed, as the reason can depend on how the dead child is first noticed.
    // The call after it must name the lost connection exactly.
    auto e = error("mcp_external_list_tools", {{"serverId", id}});
    EXPECT_EQ(e.rfind("list_tools 失败: ", 0), 0u) << e;
    e = error("mcp_external_call_tool",
              {{"serverId", id}, {"name", "echo"}, {"arguments", {{"message", "x"}}}});
    EXPECT_EQ(e, "call_tool(echo) 失败: 连接已断开");
    // The failures above show that a dead client is not replaced by itself. Disabling drops it,
    // and after enabling, the next call starts a new child.
    ok("mcp_set_server_enabled", {{"id", id}, {"enabled", false}});
    ok("mcp_set_server_enabled", {{"id", id}, {"enabled", true}});
    EXPECT_EQ(call(id, "echo", {{"message", "back"}}), "Echo: back");
}

TEST_F(ExternalServerTest, StartFailures) {
    auto add = [&](const std::string& name, const std::string& command) {
        return ok("mcp_create_server", {{"input", {{"name", name}, {"command", command}}}})["id"];
    };
    EXPECT_EQ(error("mcp_external_list_tools", {{"serverId", add("missing", "/no/such/program")}}),
              "spawn /no/such/program 失败: No such file or directory");
    // A name without a slash is searched for in PATH, unlike the absolute path above; both must
    // end in the same system error text.
    EXPECT_EQ(
        error("mcp_external_list_tools", {{"serverId", add("unknown", "no-such-program-here")}}),
        "spawn no-such-program-here 失败: No such file or directory");
    // The program true starts well and exits at once, so the failure belongs to the handshake and
    // not to the spawn.
    EXPECT_EQ(error("mcp_external_list_tools", {{"serverId", add("quits", "true")}}),
              "MCP 握手失败: 连接已断开");
    // None of the three failed starts may leave an entry behind.
    EXPECT_EQ(cached(), 0u);
}

TEST(LoginShellPath, MarkersInTheOutput) {
    // The first end marker decides: if it stands before the start marker the result is empty, even
    // when a proper pair follows. Blanks and newlines around the path are trimmed, so " \n/a \t"
    // gives "/a", and a path with nothing left counts as none. Colons stay, as in "/a::".
    struct Case {
        const char* output;
        std::optional<std::string> path;
    } cases[] = {
        {"<<MCP_PATH_START>>/a:/b<<MCP_PATH_END>>", "/a:/b"},
        {"motd\n<<MCP_PATH_START>> \n/a \t<<MCP_PATH_END>>\nbye", "/a"},
        {"<<MCP_PATH_END>>/x<<MCP_PATH_START>>/y<<MCP_PATH_END>>", std::nullopt},
        {"<<MCP_PATH_START>><<MCP_PATH_END>>", std::nullopt},
        {"<<MCP_PATH_START>>  <<MCP_PATH_END>>", std::nullopt},
        {"<<MCP_PATH_START>>/a", std::nullopt},
        {"/a<<MCP_PATH_END>>", std::nullopt},
        {"<<MCP_PATH_START>>/a::<<MCP_PATH_END>><<MCP_PATH_END>>", "/a::"},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::path_between_markers(c.output), c.path) << c.output;
}

TEST(LoginShellPath, StandInShellsAndBash) {
    struct Case {
        std::string shell;
        bool found;
    } cases[] = {
        {kFixtures + "/reversed_shell.sh", false},
        {kFixtures + "/adjacent_shell.sh", false},
        {kFixtures + "/hanging_shell.sh", false},  // killed with its group after the limit
        {"/no/such/shell", false},
        {"/bin/bash", true},
    };
    for (const auto& c : cases) {
        ::setenv("SHELL", c.shell.c_str(), 1);
        // Calls the uncached reader, since login_shell_path probes once per process and would
        // repeat its first answer for every shell here.
        auto path = mc::read_login_shell_path();
        EXPECT_EQ(path.has_value(), c.found) << c.shell;
        if (path) {
            // What bash reports depends on the machine, so only one directory that is sure to be
            // there is checked.
            EXPECT_NE(path->find("/usr/bin"), std::string::npos) << *path;
        }
    }
    EXPECT_TRUE(children_running("sleep").empty());
    ::unsetenv("SHELL");
    // Without SHELL there is no shell to ask, and the reader returns nothing rather than a guess.
    // The changed variable does no harm to other tests, as the fixture sets it again before each
    // of its own.
    EXPECT_FALSE(mc::read_login_shell_path());
}

}  // namespace
