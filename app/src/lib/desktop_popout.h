// The window shell as the display-free code sees it (state::WindowShell):
// lookups, bringing forward and creation of webview windows, carried out on
// the main thread for callers on any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "state/window_shell.h"

namespace velmora::lib {

class ShellWindows : public state::WindowShell {
  public:
    explicit ShellWindows(shell::App& app) : app_(app) {}

    bool bring_to_front(std::string_view label) override;
    std::expected<void, std::string> create_window(const state::WebviewWindowSpec& wanted) override;

  private:
    shell::App& app_;
};

// Registers a ShellWindows over `app` with the app's shared states (once).
void register_window_shell(shell::App& app);

}  // namespace velmora::lib
