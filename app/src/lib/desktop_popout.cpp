/*
 * Carries requests for windows, notifications and clipboard images from display-free code to the
 * shell. Window and clipboard requests mostly go through on_main, which runs a closure on the main
 * thread and brings its answer back to the waiting caller; the last argument is the answer given
 * when the closure cannot run. Windows are looked up by label inside that closure, so no window
 * pointer crosses threads. register_window_shell publishes the objects that do this.
 */
#include "lib/desktop_popout.h"

#include <memory>

#include "lib/desktop_shortcut.h"
#include "lib/desktop_window_size.h"
#include "lib/main_thread.h"
#include "lib/setup.h"
#include "shell/plugin_clipboard.h"
#include "shell/plugin_notification.h"
#include "shell/window.h"

namespace velmora::lib {

bool ShellWindows::bring_to_front(std::string_view label) {
    // False covers two cases the caller cannot tell apart: no window has this label, or the main
    // thread no longer takes work.
    return on_main(
        [this, label = std::string(label)] {
            shell::Window* window = app_.window(label);
            if (window == nullptr) return false;
            window->unminimize();
            window->show();
            // Focus comes last, because a minimised or hidden window is not yet there to receive
            // it.
            window->set_focus();
            return true;
        },
        false);
}

bool ShellWindows::set_always_on_top(std::string_view label, bool on_top) {
    return on_main(
        [this, label = std::string(label), on_top] {
            shell::Window* window = app_.window(label);
            if (window == nullptr) return false;
            window->set_always_on_top(on_top);
            return true;
        },
        false);
}

bool ShellWindows::request_user_attention(std::string_view label, state::UserAttention) {
    // The window system has one level of attention: both levels ask the same.
    return on_main(
        [this, label = std::string(label)] {
            shell::Window* window = app_.window(label);
            if (window == nullptr) return false;
            window->request_user_attention();
            return true;
        },
        false);
}

void ShellWindows::show_main_window(std::string_view reason) {
    // The lib:: prefix is needed: inside the class the plain name finds this method, which takes
    // no app.
    lib::show_main_window(app_, reason);
}

std::expected<void, std::string> ShellWindows::create_window(
    const state::WebviewWindowOptions& wanted) {
    using Answer = std::expected<void, std::string>;
    return on_main(
        [this, wanted]() -> Answer {
            // Copies field by field; a WindowConfig field not named here, such as maximizable,
            // keeps its own default.
            shell::WindowConfig config;
            config.label = wanted.label;
            config.url = wanted.url;
            config.title = wanted.title;
            config.width = wanted.width;
            config.height = wanted.height;
            config.min_width = wanted.min_width;
            config.min_height = wanted.min_height;
            config.center = wanted.center;
            config.resizable = wanted.resizable;
            config.decorations = wanted.decorations;
            config.always_on_top = wanted.always_on_top;
            config.skip_taskbar = wanted.skip_taskbar;
            config.focus = wanted.focus;
            config.visible = wanted.visible;
            auto created = app_.create_window(config);
            if (!created) return std::unexpected(created.error());
            return {};
        },
        Answer(std::unexpected(std::string("the main loop has stopped"))));
}

std::expected<void, std::string> ShellWindows::reset_main_window_size() {
    using Answer = std::expected<void, std::string>;
    // When the main thread cannot run the reset, the caller gets the text for a main window that
    // was not found.
    return on_main([this]() -> Answer { return commands::window::reset_window_size(app_); },
                   Answer(std::unexpected(std::string("找不到主窗口"))));
}

void ShellNotifier::notify(std::string_view title, std::string_view body) {
    shell::show_app_notification(app_, std::string(title), std::string(body));
}

std::expected<void, std::string> ShellClipboard::put_image(std::span<const std::uint8_t> encoded) {
    using Answer = std::expected<void, std::string>;
    // The caller waits, so the bytes stay valid while the main thread reads them.
    return on_main([encoded]() -> Answer { return shell::put_encoded_image_on_clipboard(encoded); },
                   Answer(std::unexpected(std::string("程序正在退出，无法访问剪贴板"))));
}

void register_window_shell(shell::App& app) {
    // Each object is stored under its interface type, so callers ask for the interface and need no
    // shell header. Those built over the app hold a reference to it, so the app has to outlive
    // them.
    app.states().manage<state::WindowShell>(std::make_shared<ShellWindows>(app));
    app.states().manage<state::DesktopNotifier>(std::make_shared<ShellNotifier>(app));
    app.states().manage<state::ImageClipboard>(std::make_shared<ShellClipboard>());
    app.states().manage<state::ShortcutBinder>(
        std::make_shared<services::shortcut::ShellShortcutBinder>(app));
}

}  // namespace velmora::lib
