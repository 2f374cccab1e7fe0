// The log outputs: every program line with its target in the file, rotation
// before the file would pass 40000 bytes, and the pages' "log" command.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_app.h"
#include "shell/plugin_log.h"
#include "test_support.h"

namespace fs = std::filesystem;
using velmora::shell::LogOutput;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

LogOutput::Options file_only() {
    LogOutput::Options o;
    o.to_stdout = false;
    return o;
}

}  // namespace

TEST(LogOutput, ProgramLinesReachTheFileWithTheirTarget) {
    test_support::TempDir dir;
    fs::path logs = dir.path() / "logs";
    {
        test_support::ScopedUmask umask;
        auto output = LogOutput::open(logs, file_only());
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(test_support::mode_of(logs), 0700u);
        vl_core::log::info("velmora_lib::database", "[db] 打开数据库 {}", "notes.db");
        vl_core::log::warn("velmora_lib", "[tray] 初始化失败（不影响主窗运行）: {}", "no tray");
        vl_core::log::debug("velmora_lib", "below the level");
    }
    std::string text = read_file(logs / "velmora.log");
    EXPECT_NE(text.find("[velmora_lib::database][INFO] [db] 打开数据库 notes.db\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[velmora_lib][WARN] [tray] 初始化失败（不影响主窗运行）: no tray\n"),
              std::string::npos);
    EXPECT_EQ(text.find("below the level"), std::string::npos);
    // "[YYYY-MM-DD][HH:MM:SS]" before each line
    EXPECT_EQ(text[0], '[');
    EXPECT_EQ(text.substr(11, 2), "][");
    // Removed with the object: later lines no longer reach the file.
    vl_core::log::info("velmora_lib", "after the output closed");
    EXPECT_EQ(read_file(logs / "velmora.log").find("after the output"), std::string::npos);
}

TEST(LogOutput, RotatesBeforeTheFilePasses40000Bytes) {
    test_support::TempDir dir;
    test_support::ScopedUmask umask;
    // A log an earlier version left readable to others.
    test_support::write_file(dir.path() / "velmora.log", "an old line\n");
    fs::permissions(dir.path() / "velmora.log", fs::perms(0644));
    {
        auto output = LogOutput::open(dir.path(), file_only());
        ASSERT_TRUE(output);
        std::string filler(300, 'x');
        for (int i = 0; i < 1000; ++i) vl_core::log::info("velmora_lib", "line {} {}", i, filler);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
        EXPECT_LE(fs::file_size(e.path()), velmora::shell::kMaxLogFileBytes) << e.path();
        // The log names notes and paths: each file is the owner's alone.
        EXPECT_EQ(test_support::mode_of(e.path()), 0600u) << e.path();
        if (e.path().filename() != "velmora.log") {  // rotated when full, not early
            EXPECT_GT(fs::file_size(e.path()), 35000u) << e.path();
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"velmora.1.log", "velmora.2.log", "velmora.3.log",
                                               "velmora.log"}));
    // The newest lines are in the current file, the last one complete.
    std::string current = read_file(dir.path() / "velmora.log");
    EXPECT_NE(current.find("line 999 "), std::string::npos);
    EXPECT_EQ(current.back(), '\n');
}

TEST(LogOutput, AHugeLineIsCutToFitTheFile) {
    test_support::TempDir dir;
    {
        auto output = LogOutput::open(dir.path(), file_only());
        ASSERT_TRUE(output);
        std::string huge;
        for (int i = 0; i < 30000; ++i) huge += "日";  // 90000 bytes
        vl_core::log::info("webview", "{}", huge);
    }
    fs::path file = dir.path() / "velmora.log";
    EXPECT_LE(fs::file_size(file), velmora::shell::kMaxLogFileBytes);
    std::string text = read_file(file);
    EXPECT_NE(text.find("日日 …\n"), std::string::npos);  // cut at a character boundary
}

TEST(LogCommand, PageLinesGoThroughTheSameLogger) {
    test_support::FakeApp app;
    test_support::LogCapture capture;
    velmora::shell::LogPlugin plugin;
    plugin.on_ready(app);  // opens <app data>/logs/velmora.log
    using test_support::call;
    ASSERT_TRUE(call(app, plugin, "log",
                     {{"level", 4}, {"message", "保存失败"}, {"location", "editor.ts:12"}}));
    ASSERT_TRUE(call(app, plugin, "log", {{"level", 3}, {"message", "plain"}}));
    ASSERT_TRUE(call(app, plugin, "log", {{"level", 2}, {"message", "debug line"}}));
    auto bad = call(app, plugin, "log", {{"level", 9}, {"message", "x"}});
    EXPECT_FALSE(bad);
    EXPECT_FALSE(call(app, plugin, "log", {{"level", 3}}));

    auto lines = capture.lines();
    auto has = [&](vl_core::log::Level level, const std::string& target, const std::string& msg) {
        return std::any_of(lines.begin(), lines.end(), [&](const test_support::LogLine& l) {
            return l.level == level && l.target == target && l.message == msg;
        });
    };
    EXPECT_TRUE(has(vl_core::log::Level::Warn, "webview:editor.ts:12", "保存失败"));
    EXPECT_TRUE(has(vl_core::log::Level::Info, "webview", "plain"));
    EXPECT_FALSE(capture.contains("debug line"));
    std::string text = read_file(app.test_handle().app_data() / "logs" / "velmora.log");
    EXPECT_NE(text.find("[webview:editor.ts:12][WARN] 保存失败"), std::string::npos) << text;
}
