// Placement under a window manager that draws frames and maximises: the
// frame comes off the inner size, so the outer rectangle is the one asked
// for; the tray's "窗口置顶" keeps the main window above and tells the UI.
// Run by the "desktop_display_wm" entry (openbox on Xvfb).
// gtest before gdkx.h: X11 defines None, which gtest's headers declare.
#include <gtest/gtest.h>
// clang-format off
#include <gdk/gdkx.h>
// clang-format on

#include <cstdlib>
#include <string>

#include "display_fixture.h"
#include "lib/desktop_startup.h"
#include "tray/tray.h"
#include "window_memory/glue.h"
#include "window_memory/logic.h"
#include "window_memory/records.h"

namespace wm = velmora::window_memory;
using namespace std::chrono_literals;

namespace {

class WindowManagerDisplay : public test_support::DisplayShell {
  protected:
    void SetUp() override {
        const char* flag = std::getenv("VL_TEST_WINDOW_MANAGER");
        if (!flag || std::string(flag) != "1")
            GTEST_SKIP() << "run by the desktop_display_wm entry, under a window manager";
        DisplayShell::SetUp();
    }
};

}  // namespace

TEST_F(WindowManagerDisplay, TheFrameComesOffTheInnerSize) {
    velmora::shell::WindowConfig config = app_->context().windows.at(0);
    config.decorations = true;
    config.visible = true;
    auto created = app_->create_window(config);
    ASSERT_TRUE(created) << created.error();
    velmora::shell::Window& window = **created;
    // Framed once the window manager has taken the window.
    ASSERT_TRUE(test_support::pump_until([&] {
        return gtk_widget_get_mapped(GTK_WIDGET(window.gtk_window())) &&
               window.outer_size().height > window.inner_size().height;
    })) << wm::glue::describe_window_state(window);

    wm::glue::apply_geometry(window, 100, 50, 1600, 900);
    EXPECT_TRUE(test_support::pump_until([&] { return stands_at(window, 100, 50, 1600, 900); }))
        << wm::glue::describe_window_state(window);
    EXPECT_LT(window.inner_size().height, 900u);
}

TEST_F(WindowManagerDisplay, AMaximisedPlacementEndsMaximised) {
    auto primary = app_->primary_monitor();
    ASSERT_TRUE(primary);
    wm::Memory memory;
    memory.remember(wm::logic::combo_key({wm::logic::key_of(*primary)}),
                    wm::Placement{wm::logic::key_of(*primary), 100, 50, 1600, 900, true});
    test_support::write_file(config_dir() / "window-memory.json", memory.serialize());
    auto* main = open_main();
    velmora::lib::prepare_main_window(*app_);
    EXPECT_TRUE(test_support::pump_until([&] { return main->is_maximized(); }))
        << wm::glue::describe_window_state(*main);
}

TEST_F(WindowManagerDisplay, TheTraysAlwaysOnTopKeepsTheWindowAboveAndTellsTheUi) {
    auto built = velmora::tray::build(*app_);
    ASSERT_TRUE(built) << built.error();
    velmora::tray::Tray& tray = **built;
    velmora::shell::Window* main = open_main();
    ASSERT_TRUE(main);
    main->show();
    ASSERT_TRUE(test_support::pump_until([&] { return on_screen(*main); }));
    std::vector<nlohmann::json> told;
    app_->listen(velmora::tray::kAlwaysOnTopEvent,
                 [&](const nlohmann::json& payload) { told.push_back(payload); });
    // What the window manager records on this window, read by another X
    // client (by its id: a search by name can meet the windows of the tests
    // before, which go away while it looks).
    const std::string xid =
        std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(main->gtk_window()))));
    auto above = [&xid] {
        return std::system(
                   ("xprop -id " + xid + " _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE").c_str()) ==
               0;
    };

    test_support::LogCapture log;
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        tray.always_on_top->set_checked(on);  // as the click leaves it
        velmora::tray::on_menu_event(*app_, tray, "always-on-top");
        ASSERT_TRUE(test_support::pump_until([&] { return !told.empty(); }));
        EXPECT_EQ(told, std::vector<nlohmann::json>{on});
        EXPECT_EQ(above(), on);
        EXPECT_EQ(main->is_always_on_top(), on);
        EXPECT_EQ(tray.always_on_top->checked(), on);
        told.clear();
    }
    EXPECT_FALSE(log.contains("[tray] 设置窗口置顶失败"));
}
