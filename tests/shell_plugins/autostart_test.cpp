// The start-at-login entry: where it goes, what its Exec line runs, and the
// plugin's commands.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "env_guard.h"
#include "fake_app.h"
#include "shell/plugin_autostart.h"

namespace fs = std::filesystem;
namespace autostart = velmora::shell::autostart;

namespace {

// The autostart entry is judged by the desktop file it leaves behind: the tests turn it on and
// off, read the file back and compare its text. XDG_CONFIG_HOME or HOME is pointed at a temporary
// folder beforehand, so the entry is looked for there and not in the user's own settings. Most of
// this calls the functions directly; the last test goes through the plugin's commands and uses the
// same functions to work out what to expect.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns what follows the first line-leading Exec=, or an empty string if there is none.
// Searching backwards from position 0 matches at the start only, so a TryExec= line would not
// count.
std::string exec_of(const std::string& entry) {
    std::istringstream in(entry);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    return {};
}

}  // namespace

TEST(Autostart, EntryInTheConfigFolder) {
    test_support::TempDir dir;
    test_support::EnvGuard env;
    env.set("XDG_CONFIG_HOME", dir.path().string());

    // The star reads the answer itself; without it the test would only ask whether the call
    // succeeded.
    ASSERT_EQ(*autostart::is_enabled("Velmora"), false);
    ASSERT_TRUE(autostart::enable("Velmora", "/opt/Velmora/velmora", {"--start-minimized"}));
    fs::path file = dir.path() / "autostart" / "Velmora.desktop";
    ASSERT_TRUE(fs::exists(file));
    // The whole text is compared, so key order and the final newline matter too.
    EXPECT_EQ(read_file(file),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Velmora\n"
              "Comment=Velmora startup script\n"
              "Exec=/opt/Velmora/velmora --start-minimized\n"
              "StartupNotify=false\n"
              "Terminal=false\n");
    EXPECT_EQ(*autostart::is_enabled("Velmora"), true);
    ASSERT_TRUE(autostart::disable("Velmora"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(*autostart::is_enabled("Velmora"), false);
    EXPECT_TRUE(autostart::disable("Velmora"));  // nothing to remove is fine
}

TEST(Autostart, FallsBackToHomeWithoutAnAbsoluteConfigHome) {
    test_support::TempDir dir;
    test_support::EnvGuard env;
    env.set("HOME", dir.path().string());
    // No value, an empty one and a relative one must all lead to .config below HOME.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/config")}) {
        env.set("XDG_CONFIG_HOME", value);
        EXPECT_EQ(*autostart::entry_path("Velmora"),
                  dir.path() / ".config" / "autostart" / "Velmora.desktop");
    }
}

TEST(Autostart, ExecLineQuotesWhatTheDesktopWouldSplit) {
    struct Case {
        std::string program;
        std::string exec;
    };
    // Two layers of escaping add up: quoting puts a backslash before a quote, a dollar sign or a
    // backslash, and the file format then doubles each backslash. One backslash in the path
    // therefore becomes four in the file. A percent sign is doubled because it starts a field
    // code, and needs no quotes.
    for (const Case& c : std::vector<Case>{
             {"/usr/bin/velmora", "/usr/bin/velmora --start-minimized"},
             {"/opt/My Apps/velmora", "\"/opt/My Apps/velmora\" --start-minimized"},
             {"/opt/a\"b$c/velmora", "\"/opt/a\\\\\"b\\\\$c/velmora\" --start-minimized"},
             {"/opt/back\\slash/v", "\"/opt/back\\\\\\\\slash/v\" --start-minimized"},
             {"/opt/100%/v", "/opt/100%%/v --start-minimized"},
         }) {
        EXPECT_EQ(autostart::exec_line(c.program, {"--start-minimized"}), c.exec) << c.program;
    }
}

TEST(AutostartCommands, EnableRunsThisProgramWithOneArgument) {
    test_support::TempDir dir;
    test_support::EnvGuard env;
    env.set("XDG_CONFIG_HOME", dir.path().string());
    test_support::FakeApp app;
    velmora::shell::AutostartPlugin plugin({"--start-minimized"});
    using test_support::call;

    EXPECT_EQ(*call(app, plugin, "is_enabled"), false);
    ASSERT_TRUE(call(app, plugin, "enable"));
    EXPECT_EQ(*call(app, plugin, "is_enabled"), true);
    std::string entry = read_file(dir.path() / "autostart" / "Velmora.desktop");
    auto exe = autostart::current_executable();
    ASSERT_TRUE(exe);
    // The expected line is built with exec_line because the test program may lie at a path that
    // needs quoting. The next check does not rely on that function.
    EXPECT_EQ(exec_of(entry), autostart::exec_line(*exe, {"--start-minimized"}));
    EXPECT_TRUE(exec_of(entry).ends_with(" --start-minimized"));
    ASSERT_TRUE(call(app, plugin, "disable"));
    EXPECT_EQ(*call(app, plugin, "is_enabled"), false);
}
