// Accelerator texts, and global shortcuts grabbed on a real X server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "display.h"
#include "fake_app.h"
#include "shell/plugin_global_shortcut.h"

using velmora::shell::GlobalShortcuts;
using velmora::shell::parse_accelerator;

TEST(Accelerator, ReadsTheShortcutTexts) {
    struct Case {
        const char* text;
        const char* parsed;
    };
    for (const Case& c : std::vector<Case>{
             {"CommandOrControl+Shift+N", "Control+Shift+n"},
             {"CommandOrControl+Alt+Space", "Control+Alt+space"},
             {"CommandOrControl+Alt+K", "Control+Alt+k"},
             {"CmdOrCtrl+Alt+D", "Control+Alt+d"},
             {"ctrl + alt + f", "Control+Alt+f"},
             {"Shift+Super+F12", "Shift+Super+F12"},
             {"Alt+PageDown", "Alt+Page_Down"},
             {"Control+ArrowUp", "Control+Up"},
             {"Ctrl+Plus", "Control+plus"},
             {"Ctrl++", "Control+plus"},
             {"Alt+1", "Alt+1"},
             {"Ctrl+KeyQ", "Control+q"},
             {"Option+Enter", "Alt+Return"},
             {"F5", "F5"},
         }) {
        auto r = parse_accelerator(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->text(), c.parsed) << c.text;
    }
}

TEST(Accelerator, RefusesWhatIsNotAShortcut) {
    for (const char* text : {"", "Ctrl+", "+N", "Ctrl+Shift", "Hyper+N", "Ctrl+N+M", "Ctrl+Banana",
                             "Ctrl+F25", "Ctrl++Shift"}) {
        auto r = parse_accelerator(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().find("快捷键格式无效"), std::string::npos) << r.error();
    }
}

TEST(GlobalShortcutDisplay, AGrabbedKeyCallsItsHandler) {
    REQUIRE_DISPLAY();
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    GlobalShortcuts shortcuts;
    int fired = 0;
    auto r = shortcuts.register_shortcut("CommandOrControl+Shift+N", [&] { ++fired; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(shortcuts.is_registered("ctrl+shift+n"));
    EXPECT_FALSE(shortcuts.register_shortcut("Control+Shift+N", [] {}));  // the same, twice

    ASSERT_EQ(std::system("xdotool key ctrl+shift+n"), 0);
    EXPECT_TRUE(test_support::iterate_until([&] { return fired == 1; }));
    // Caps Lock does not hide the shortcut.
    ASSERT_EQ(std::system("xdotool keydown Caps_Lock keyup Caps_Lock key ctrl+shift+n "
                          "keydown Caps_Lock keyup Caps_Lock"),
              0);
    EXPECT_TRUE(test_support::iterate_until([&] { return fired == 2; }));

    // A key grabbed on the same connection, pressed after the released one:
    // once its handler ran, the released key would have been delivered too.
    int marker = 0;
    ASSERT_TRUE(shortcuts.register_shortcut("CommandOrControl+Shift+M", [&] { ++marker; }));
    ASSERT_TRUE(shortcuts.unregister("CommandOrControl+Shift+N"));
    EXPECT_FALSE(shortcuts.is_registered("CommandOrControl+Shift+N"));
    ASSERT_EQ(std::system("xdotool key ctrl+shift+n key ctrl+shift+m"), 0);
    ASSERT_TRUE(test_support::iterate_until([&] { return marker == 1; }));
    EXPECT_EQ(fired, 2);
}

TEST(GlobalShortcutDisplay, AKeyAnotherClientHoldsIsRefused) {
    REQUIRE_DISPLAY();
    GlobalShortcuts first, second;  // each its own X connection, like two programs
    ASSERT_TRUE(first.register_shortcut("CommandOrControl+Alt+K", [] {}));
    auto r = second.register_shortcut("CommandOrControl+Alt+K", [] {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("已被其他程序占用"), std::string::npos) << r.error();
    EXPECT_FALSE(second.is_registered("CommandOrControl+Alt+K"));
    first.unregister_all();
    EXPECT_TRUE(second.register_shortcut("CommandOrControl+Alt+K", [] {}));
}

TEST(GlobalShortcutPlugin, RegistersItsRegistryAsSharedState) {
    test_support::FakeApp app;
    velmora::shell::GlobalShortcutPlugin plugin;
    EXPECT_TRUE(plugin.commands().empty());
    plugin.on_ready(app);
    EXPECT_EQ(app.states().try_get<GlobalShortcuts>(), plugin.shortcuts());
}
