// Set-up step 19 on a real shell: the global shortcuts from their settings
// (one switched off, one held by another X client) and the tray with its
// menu, listeners and handlers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "database/app_config.h"
#include "display_fixture.h"
#include "lib/desktop_shortcut.h"
#include "lib/desktop_startup.h"
#include "shell/plugin_global_shortcut.h"
#include "state/app_state.h"
#include "tray/tray.h"

namespace fs = std::filesystem;
namespace sc = velmora::services::shortcut;
using velmora::shell::GlobalShortcuts;
using velmora::shell::MenuNode;
using velmora::tray::Tray;
using namespace std::chrono_literals;

namespace {

// Runs the start-up step that registers shortcuts and builds the tray on a real display shell,
// then checks its effects through log lines, managed states, windows and events. The fixture opens
// a database on first use and collects events in events_, which the tests search while the main
// loop is pumped. Tests either run the whole step or call the tray's build and feed its menu and
// click handlers directly. Settings, environment variables and rival key grabs have to be in place
// before the step or the build, which read them as they run.
class StartupDisplay : public test_support::DisplayShell {
  protected:
    velmora::state::AppState& app_state() {
        if (!state_) {
            state_ = std::make_shared<velmora::state::AppState>();
            auto db = velmora::database::DbHandle::open(dir_.file("app.db"));
            // EXPECT, since ASSERT needs a function returning void. After a failed open the state
            // is still returned, with its db not set.
            EXPECT_TRUE(db) << db.error().display();
            if (db) state_->db = std::move(*db);
        }
        return *state_;
    }

    // Every event of these names the shell delivers, with its payload.
    void record(std::initializer_list<const char*> names) {
        for (const char* name : names)
            app_->listen(name, [this, n = std::string(name)](const nlohmann::json& payload) {
                events_.emplace_back(n, payload);
            });
    }
    // Pumps the main loop until a recorded event has this name and payload, or the wait runs out.
    // Nothing clears events_, so an earlier equal event satisfies a later call too. The default
    // payload compares as JSON null, which is what an event without data carries.
    bool received(const std::string& name, const nlohmann::json& payload = nullptr) {
        return test_support::pump_until([&] {
            for (const auto& [n, p] : events_)
                if (n == name && p == payload) return true;
            return false;
        });
    }

    std::shared_ptr<velmora::state::AppState> state_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// The three subclasses add no behaviour; they give each group its own suite name, by which a test
// run can select it.
class ShortcutDisplay : public StartupDisplay {};
class TrayDisplay : public StartupDisplay {};
class NoTrayLibraryDisplay : public StartupDisplay {};

bool have_xdotool() {
    // The shell's `command -v` exits with 0 only if it finds the program.
    return std::system("command -v xdotool >/dev/null 2>&1") == 0;
}

}  // namespace

TEST_F(ShortcutDisplay, OneSwitchedOffOneTakenTheOthersRegistered) {
    auto& state = app_state();
    ASSERT_TRUE(
        velmora::database::app_config::set_value(*state.db, "shortcut.global.openDaily", ""));
    // X lets one client at a time grab a key combination, so this grab makes the shell's own
    // attempt at openSearch fail. It has to be made before the shortcuts are registered and has to
    // live as long as the test needs the refusal.
    GlobalShortcuts other_program;  // its own X connection
    ASSERT_TRUE(other_program.register_shortcut("CommandOrControl+Alt+F", [] {}));
    auto* main = open_main();

    test_support::LogCapture log;
    velmora::lib::register_shortcuts_and_tray(*app_, state);

    for (const char* line : {
             "[shortcut] 已注册 global.quickCapture = CommandOrControl+Shift+N",
             "[shortcut] 已注册 global.quickAddWindow = CommandOrControl+Alt+Space",
             "[shortcut] 已注册 global.showWindow = CommandOrControl+Alt+K",
             "[shortcut] global.openDaily 已被用户禁用，跳过注册",
             "[shortcut] 注册 global.openSearch (CommandOrControl+Alt+F) 失败: "
             "快捷键已被其他程序占用: CommandOrControl+Alt+F",
         })
        EXPECT_EQ(log.count(line), 1u) << line;
    // Only the refused openSearch may warn; the shortcut the user switched off is logged at
    // another level. Filtering by target keeps warnings of other parts, such as the tray, out of
    // the count.
    std::vector<std::string> warned;
    for (const auto& l : log.lines()) {
        if (l.target != sc::kLogTarget) continue;
        if (l.level == vl_core::log::Level::Warn) warned.push_back(l.message);
    }
    EXPECT_EQ(warned.size(), 1u);

    auto shortcuts = app_->states().try_get<GlobalShortcuts>();
    ASSERT_TRUE(shortcuts);
    EXPECT_TRUE(shortcuts->is_registered("CommandOrControl+Shift+N"));
    EXPECT_TRUE(shortcuts->is_registered("CommandOrControl+Alt+Space"));
    EXPECT_TRUE(shortcuts->is_registered("CommandOrControl+Alt+K"));
    EXPECT_FALSE(shortcuts->is_registered("CommandOrControl+Alt+D"));
    // False although the combination is grabbed on this display: is_registered speaks for the
    // shell's own registrations, not for those of other_program.
    EXPECT_FALSE(shortcuts->is_registered("CommandOrControl+Alt+F"));
    auto registry = app_->states().try_get<sc::ShortcutRegistry>();
    ASSERT_TRUE(registry);
    {
        // live holds only what was really registered, id to accelerator, so the switched-off and
        // the refused shortcut are both absent. The block releases the mutex before any key is
        // pressed.
        std::lock_guard lock(registry->mutex);
        EXPECT_EQ(registry->live, (std::map<std::string, std::string, std::less<>>{
                                      {"global.quickAddWindow", "CommandOrControl+Alt+Space"},
                                      {"global.quickCapture", "CommandOrControl+Shift+N"},
                                      {"global.showWindow", "CommandOrControl+Alt+K"}}));
    }

    // Pressed on the keyboard: the main window comes back; the quick-add
    // window opens and then closes again.
    if (!have_xdotool()) GTEST_SKIP() << "no xdotool to press the keys";
    // The window has to start hidden, or its being visible after the key press would prove
    // nothing.
    ASSERT_FALSE(main->is_visible());
    ASSERT_EQ(std::system("xdotool key ctrl+alt+k"), 0);
    EXPECT_TRUE(test_support::pump_until([&] { return main->is_visible(); }));
    EXPECT_TRUE(log.contains("[winpos] 唤回主窗口（全局快捷键）"));

    ASSERT_EQ(std::system("xdotool key ctrl+alt+space"), 0);
    ASSERT_TRUE(test_support::pump_until([&] { return app_->window("quick-add") != nullptr; }));
    auto* quick = app_->window("quick-add");
    EXPECT_TRUE(quick->is_visible());
    EXPECT_EQ(quick->title(), "快速记一笔");
    EXPECT_TRUE(log.contains("[quick-add] 创建快速记一笔悬浮窗"));
    // The same combination toggles the window. The pointer taken after the first press is used
    // again here, so the test counts on the window being hidden and not destroyed.
    ASSERT_EQ(std::system("xdotool key ctrl+alt+space"), 0);
    EXPECT_TRUE(test_support::pump_until([&] { return !quick->is_visible(); }));
}

TEST_F(TrayDisplay, FourteenEntriesWithTheirIdsTextsAndStates) {
    // Has to exist before the tray is built, because the autostart entry takes its first tick from
    // it. The bare group header is enough: the table below expects that entry ticked.
    test_support::write_file(
        fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "Velmora.desktop",
        "[Desktop Entry]\n");
    test_support::LogCapture log;
    velmora::lib::register_shortcuts_and_tray(*app_, app_state());
    ASSERT_TRUE(log.contains("系统托盘初始化完成"))
        << fmt::format("{}", fmt::join(log.messages(), "\n"));
    for (const auto& l : log.lines())
        if (l.message == "系统托盘初始化完成") {
            EXPECT_EQ(l.target, "velmora_lib");
        }

    auto tray = app_->states().try_get<Tray>();
    ASSERT_TRUE(tray);
    // The icon is found under the id "main" and is the same object that the managed Tray holds.
    EXPECT_EQ(velmora::shell::tray_by_id("main"), tray->icon);
    struct Entry {
        const char* id;  // nullptr: a separator
        const char* text;
        std::optional<std::string> accelerator;
        bool check;
        bool checked;
    };
    // In menu order, with the separators at indexes 4, 6 and 10. Adding or moving an entry here
    // also shifts the positions that the updater test expects.
    const std::vector<Entry> expected = {
        {"new-note", "新建笔记", "Ctrl+N", false, false},
        {"quick-add", "快速记一笔", "Ctrl+Alt+Space", false, false},
        {"open-daily", "打开今日日记", std::nullopt, false, false},
        {"open-search", "全局搜索", "Ctrl+K", false, false},
        {nullptr, "", std::nullopt, false, false},
        {"sync-now", "立即同步到云端", std::nullopt, false, false},
        {nullptr, "", std::nullopt, false, false},
        {"always-on-top", "窗口置顶", std::nullopt, true, false},
        {"autostart", "开机自启", std::nullopt, true, true},
        {"check-update", "检查更新…", std::nullopt, false, false},
        {nullptr, "", std::nullopt, false, false},
        {"show", "显示窗口", std::nullopt, false, false},
        {"quit", "退出", std::nullopt, false, false},
        {"force-quit", "强制退出（不保存）", std::nullopt, false, false},
    };
    const auto& children = tray->menu->children();
    ASSERT_EQ(children.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const MenuNode& node = *children[i];
        const Entry& e = expected[i];
        // A separator is checked for its kind alone; going on would compare its id with a null
        // pointer.
        if (!e.id) {
            EXPECT_TRUE(node.is_separator());
            continue;
        }
        EXPECT_EQ(node.id(), e.id);
        EXPECT_EQ(node.text(), e.text);
        EXPECT_EQ(node.accelerator(), e.accelerator);
        EXPECT_TRUE(node.enabled());
        EXPECT_EQ(node.kind(),
                  e.check ? velmora::shell::MenuKind::Check : velmora::shell::MenuKind::MenuItem);
        if (e.check) {
            EXPECT_EQ(node.checked(), e.checked);
        }
    }
    // The status entry is created with the tray but stays out of the menu until the updater has
    // something to show, hence fourteen children and a find that returns null.
    ASSERT_TRUE(tray->update_status);
    EXPECT_EQ(tray->update_status->id(), "update-status");
    EXPECT_EQ(tray->update_status->text(), "");
    EXPECT_FALSE(tray->update_status->enabled());
    EXPECT_EQ(tray->menu->find("update-status"), nullptr);
}

TEST_F(TrayDisplay, AutostartStartsUntickedWhenItsStateIsUnknown) {
    // Both variables are made relative because HOME is the fallback for XDG_CONFIG_HOME; an
    // absolute one would still lead to a directory. The build must succeed all the same, with the
    // unknown state shown as unticked.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    setenv("HOME", "relative/home", 1);
    auto tray = velmora::tray::build(*app_);
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_FALSE((*tray)->autostart->checked());
}

TEST_F(TrayDisplay, ListenersFollowTheUpdaterAndTheUi) {
    auto built = velmora::tray::build(*app_);
    ASSERT_TRUE(built) << built.error();
    Tray& tray = **built;

    app_->emit("ui:always-on-top-changed", true);
    EXPECT_TRUE(test_support::pump_until([&] { return tray.always_on_top->checked(); }));
    app_->emit("ui:always-on-top-changed", "no");  // not a boolean: ignored
    // Nothing is checked right after the string; this event shows that the listener still works
    // after the bad payload.
    app_->emit("ui:always-on-top-changed", false);
    EXPECT_TRUE(test_support::pump_until([&] { return !tray.always_on_top->checked(); }));

    auto snapshot = [](const char* phase, std::uint64_t downloaded, std::uint64_t total) {
        return nlohmann::ordered_json{{"phase", phase},
                                      {"version", "3.6.0"},
                                      {"body", nullptr},
                                      {"downloaded", downloaded},
                                      {"total", total}};
    };
    // Looks for the node object itself, not for its id; no value means that it is not in the menu
    // now.
    auto status_index = [&]() -> std::optional<std::size_t> {
        const auto& c = tray.menu->children();
        for (std::size_t i = 0; i < c.size(); ++i)
            if (c[i] == tray.update_status) return i;
        return std::nullopt;
    };
    app_->emit("updater://state", snapshot("downloading", 512, 1024));
    ASSERT_TRUE(test_support::pump_until([&] { return status_index().has_value(); }));
    // The entry takes index 9, where check-update stood, and pushes that one to 10. The text comes
    // from 512 of 1024 bytes, which is 50%.
    EXPECT_EQ(status_index(), 9u);
    EXPECT_EQ(tray.menu->children().at(10)->id(), "check-update");
    EXPECT_EQ(tray.update_status->text(), "正在下载更新 50%");
    EXPECT_FALSE(tray.update_status->enabled());

    app_->emit("updater://state", snapshot("ready", 1024, 1024));
    // Waits for the text and not for the position, since the entry is already in the menu. It is
    // changed in place: 14 entries plus this one make 15, with no second copy.
    EXPECT_TRUE(
        test_support::pump_until([&] { return tray.update_status->text() == "重启更新到 3.6.0"; }));
    EXPECT_TRUE(tray.update_status->enabled());
    EXPECT_EQ(tray.menu->children().size(), 15u);

    // The idle phase has no status text, so the entry leaves the menu and 14 remain.
    app_->emit("updater://state", snapshot("idle", 0, 0));
    EXPECT_TRUE(test_support::pump_until([&] { return !status_index().has_value(); }));
    EXPECT_EQ(tray.menu->children().size(), 14u);
}

TEST_F(TrayDisplay, MenuEntriesCallTheWindowBackAndTellTheUi) {
    auto built = velmora::tray::build(*app_);
    ASSERT_TRUE(built) << built.error();
    Tray& tray = **built;
    auto* main = open_main();
    // Listening starts before the first menu call, as an event sent earlier would not be recorded.
    record({"tray:new-note", "tray:open-daily", "tray:open-search", "tray:check-update",
            "tray:request-exit", velmora::tray::kAlwaysOnTopEvent});
    test_support::LogCapture log;

    // These four ids map to an event named "tray:" plus the id; quit differs, as it sends
    // tray:request-exit. Hiding the window in each round makes every recall count by itself.
    for (const char* id : {"new-note", "open-daily", "open-search", "check-update"}) {
        SCOPED_TRACE(id);
        main->hide();
        velmora::tray::on_menu_event(*app_, tray, id);
        EXPECT_TRUE(main->is_visible());
        EXPECT_TRUE(received(fmt::format("tray:{}", id)));
    }
    velmora::tray::on_menu_event(*app_, tray, "quit");
    EXPECT_TRUE(received("tray:request-exit"));
    EXPECT_TRUE(log.contains("[winpos] 唤回主窗口（托盘菜单）"));

    // Without a window manager nothing keeps the window above: the refusal
    // is logged, the mark goes back and the UI is told nothing.
    tray.always_on_top->set_checked(true);  // as the click leaves it
    velmora::tray::on_menu_event(*app_, tray, "always-on-top");
    // The refusal comes only after the window manager has had its 2000 ms, so the wait must be
    // able to last longer than that. The log and event checks below mean nothing before the tick
    // has fallen.
    ASSERT_TRUE(test_support::pump_until([&] { return !tray.always_on_top->checked(); }));
    EXPECT_EQ(log.count("[tray] 设置窗口置顶失败: 窗口管理器未在 2000 毫秒内置顶窗口"), 1u);
    EXPECT_FALSE(main->is_always_on_top());
    for (const auto& [name, payload] : events_) EXPECT_NE(name, velmora::tray::kAlwaysOnTopEvent);

    // Start at login follows the tick; a failure puts the tick back.
    fs::path entry = fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "Velmora.desktop";
    // The handler reads the tick as the state the user wants, so each call is preceded by the
    // change a click would make: ticked writes the entry file, unticked removes it.
    tray.autostart->set_checked(true);
    velmora::tray::on_menu_event(*app_, tray, "autostart");
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(test_support::read_file(entry).find("--start-minimized"), std::string::npos);
    tray.autostart->set_checked(false);
    velmora::tray::on_menu_event(*app_, tray, "autostart");
    EXPECT_FALSE(fs::exists(entry));
    // From here on no usable config directory can be found, so this comes after the cases that
    // need one. The tick is set first, so that finding it cleared shows the rollback.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    setenv("HOME", "relative/home", 1);
    tray.autostart->set_checked(true);
    velmora::tray::on_menu_event(*app_, tray, "autostart");
    EXPECT_FALSE(tray.autostart->checked());
    EXPECT_TRUE(log.contains("[tray] 切换开机自启失败: "));

    // The call returns here and leaves the window visible, which the click checks below rely on.
    velmora::tray::on_menu_event(*app_, tray, "force-quit");
    EXPECT_TRUE(log.contains("[tray] 用户选择强制退出（跳过草稿检查与退出同步）"));

    // A left click hides a visible window and calls a hidden one back.
    ASSERT_TRUE(main->is_visible());
    // One handler does both, choosing by the window's visibility at that moment; the order of the
    // two calls therefore matters.
    velmora::tray::on_left_click(*app_);
    EXPECT_FALSE(main->is_visible());
    velmora::tray::on_left_click(*app_);
    EXPECT_TRUE(main->is_visible());
    EXPECT_TRUE(log.contains("[winpos] 唤回主窗口（托盘左键）"));
}

TEST_F(NoTrayLibraryDisplay, TheStartGoesOnWithoutATray) {
    const char* lib = std::getenv("VL_APPINDICATOR_LIB");
    // Skipped unless the variable is set and not empty: where a tray can be built, the checks for
    // its failure would not hold.
    if (!lib || !*lib) GTEST_SKIP() << "run by the desktop_display_no_tray entry";
    auto* main = open_main();
    test_support::LogCapture log;
    velmora::lib::register_shortcuts_and_tray(*app_, app_state());
    EXPECT_TRUE(log.contains("[tray] 初始化失败（不影响主窗运行）: 系统托盘不可用："))
        << fmt::format("{}", fmt::join(log.messages(), "\n"));
    EXPECT_FALSE(log.contains("系统托盘初始化完成"));
    // A failed build leaves no Tray among the managed states, so code that asks for one has to
    // handle its absence.
    EXPECT_FALSE(app_->states().try_get<Tray>());
    // count matches part of a line. All five shortcuts register here, since none is switched off
    // or held by another client, and the tray's failure does not undo them.
    EXPECT_EQ(log.count("[shortcut] 已注册"), 5u);
    // The main window works as usual.
    velmora::lib::prepare_main_window(*app_);
    EXPECT_TRUE(main->is_visible());
}
