// What the display-free code may ask of the window shell: find and bring
// forward a window by its label, keep it above others, ask for the user's
// attention on it, call the main window back, or create a webview window
// showing a page of the UI. The shell implements it over its windows (and
// carries the requests out on its own thread); tests replace it. It is
// registered with the shared states, so commands and background tasks find
// it where they find the AppState.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::state {

// A webview window of the UI's own pages. Sizes are logical pixels.
struct WebviewWindowOptions {
    std::string label;
    std::string url;  // a path of the app's own origin, "index.html#/..."
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    bool center = true;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus = true;
    bool visible = true;
};

// How strongly a window asks for the user: informational marks it once,
// critical keeps asking until the user turns to it (where the desktop
// tells the two apart).
enum class UserAttention { Informational, Critical };

class WindowShell {
  public:
    virtual ~WindowShell() = default;

    // When a window labelled `label` exists: unminimises, shows and focuses
    // it, in this order, ignoring the outcome of each, and answers true.
    // False when there is no such window.
    virtual bool bring_to_front(std::string_view label) = 0;

    // Keeps the window above other windows or lets it go; false when there
    // is no such window.
    virtual bool set_always_on_top(std::string_view label, bool on_top) = 0;

    // Asks the desktop to draw the user to the window; false when there is
    // no such window.
    virtual bool request_user_attention(std::string_view label, UserAttention level) = 0;

    // Calls the main window back to the user (unminimised, shown, focused,
    // at its remembered place); `reason` goes to the log. Nothing when there
    // is no main window. Returns without waiting for the desktop.
    virtual void show_main_window(std::string_view reason) = 0;

    // Creates the window; the shell's error text when it refuses.
    virtual std::expected<void, std::string> create_window(const WebviewWindowOptions& wanted) = 0;

    // Gives the main window the default size of its monitor again, centred
    // in the work area, and makes that size the logical-size baseline.
    // "找不到主窗口" without a main window, "取不到显示器信息" without a
    // monitor. Shells without a main window of their own keep this answer.
    virtual std::expected<void, std::string> reset_main_window_size() {
        return std::unexpected(std::string("找不到主窗口"));
    }
};

}  // namespace velmora::state
