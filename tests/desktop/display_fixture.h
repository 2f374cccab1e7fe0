// A real shell for the tests that need an X display: built with the test
// pages, with private XDG folders and the global-shortcut registry, and
// the configured main window created on demand. The tests skip where there
// is no display; the "desktop_display" CTest entry runs them under Xvfb on a
// 1920x1080 screen without a window manager.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/desktop_window_size.h"
#include "shell/builder.h"
#include "shell/context.h"
#include "shell/plugin_global_shortcut.h"
#include "shell/plugin_tray.h"
#include "shell/window.h"
#include "window_memory/state.h"
#include "test_support.h"

namespace test_support {

inline bool display_available() {
    static const bool ok = [] {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return false;
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ok;
}

// Runs the main context until `done` or the time runs out.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kEventDeadline) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

class DisplayShell : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!display_available()) GTEST_SKIP() << "no display";
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            saved_env_.emplace_back(var, std::getenv(var)
                                             ? std::optional<std::string>(std::getenv(var))
                                             : std::nullopt);
        }
        set_folders(dir_.path());
        {
            namespace cw = velmora::commands::window;
            std::lock_guard lock(cw::logical_size_lock());
            cw::logical_size_baseline().reset();
        }
        velmora::shell::Builder builder;
        builder.manage(std::make_shared<velmora::shell::GlobalShortcuts>());
        prepare(builder);
        auto built = builder.build(velmora::shell::app_context(ui()));
        ASSERT_TRUE(built) << built.error().display();
        shell_ = std::move(*built);
        app_ = &shell_->app();
    }

    void TearDown() override {
        velmora::shell::remove_tray("main");
        if (app_) {
            for (auto* w : app_->windows()) w->destroy();
            // The shell's idle work for the destroyed windows runs before it goes.
            pump_until([] { return !g_main_context_pending(nullptr); });
            // A delayed save of the window's place writes into this test's
            // folder: it ends before the folder goes.
            if (auto memory = app_->states().try_get<velmora::window_memory::WindowMemoryState>()) {
                EXPECT_TRUE(pump_until([&] {
                    std::lock_guard lock(memory->mutex);
                    return memory->pending_saves == 0;
                })) << "a save of the window's place is not over";
            }
        }
        shell_.reset();
        for (const auto& [var, value] : saved_env_) {
            if (value)
                setenv(var.c_str(), value->c_str(), 1);
            else
                unsetenv(var.c_str());
        }
    }

    // The pages the shell serves: the test pages, unless a test wants the
    // program's own.
    virtual const velmora::shell::AssetTable& ui() { return velmora::shell::test_ui_assets(); }
    // More for the builder (plugins, the command handler) before it builds.
    virtual void prepare(velmora::shell::Builder&) {}

    void set_folders(const std::filesystem::path& root) {
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    }

    // The configured main window (hidden, as the program creates it).
    velmora::shell::Window* open_main() {
        auto created = app_->create_window(app_->context().windows.at(0));
        EXPECT_TRUE(created) << created.error();
        return created ? *created : nullptr;
    }

    std::filesystem::path config_dir() { return *app_->app_config_dir(); }

    // X has mapped the window (under a window manager: the manager has taken it).
    static bool on_screen(const velmora::shell::Window& w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN) == 0;
    }

    // The window stands at (x, y) with the outer size (w, h), as the X server has it.
    static bool stands_at(const velmora::shell::Window& w, int x, int y, unsigned width,
                          unsigned height) {
        GtkWidget* widget = GTK_WIDGET(w.gtk_window());
        if (!gtk_widget_get_mapped(widget)) return false;
        auto pos = w.outer_position();
        auto size = w.outer_size();
        return pos.x == x && pos.y == y && size.width == width && size.height == height;
    }

    TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    std::unique_ptr<velmora::shell::Shell> shell_;
    velmora::shell::App* app_ = nullptr;
};

}  // namespace test_support
