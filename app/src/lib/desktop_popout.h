// The window shell, the notifications and the image clipboard as the
// display-free code sees them (state::WindowShell, state::DesktopNotifier,
// state::ImageClipboard): lookups, bringing forward, attention and creation
// of webview windows, carried out on the main thread for callers on any
// thread, desktop notifications in the program's name, and images put on the
// clipboard.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "state/desktop_notifier.h"
#include "state/image_clipboard.h"
#include "state/window_shell.h"

namespace velmora::lib {

class ShellWindows : public state::WindowShell {
  public:
    explicit ShellWindows(shell::App& app) : app_(app) {}

    bool bring_to_front(std::string_view label) override;
    bool set_always_on_top(std::string_view label, bool on_top) override;
    bool request_user_attention(std::string_view label, state::UserAttention level) override;
    void show_main_window(std::string_view reason) override;
    std::expected<void, std::string> create_window(
        const state::WebviewWindowOptions& wanted) override;
    std::expected<void, std::string> reset_main_window_size() override;

  private:
    shell::App& app_;
};

class ShellNotifier : public state::DesktopNotifier {
  public:
    explicit ShellNotifier(shell::App& app) : app_(app) {}

    void notify(std::string_view title, std::string_view body) override;

  private:
    shell::App& app_;
};

class ShellClipboard : public state::ImageClipboard {
  public:
    std::expected<void, std::string> put_image(std::span<const std::uint8_t> encoded) override;
};

// Registers a ShellWindows, a ShellNotifier, a ShellClipboard and the
// shortcut binder over `app`
// with the app's shared states (once).
void register_window_shell(shell::App& app);

}  // namespace velmora::lib
