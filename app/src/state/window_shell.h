// What the display-free code may ask of the window shell: bring a window
// forward by its label, or create a webview window showing a page of the
// UI. The shell implements it over its windows (and carries the requests
// out on its own thread); tests replace it. It is registered with the shared
// states, so commands find it where they find the AppState.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::state {

// A webview window of the UI's own pages. Sizes are logical pixels.
struct WebviewWindowSpec {
    std::string label;
    std::string url;  // a path of the app's own origin, "index.html#/..."
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    bool center = true;
    bool resizable = true;
    bool decorations = true;
    bool focus = true;
    bool visible = true;
};

class WindowShell {
  public:
    virtual ~WindowShell() = default;

    // When a window labelled `label` exists: unminimises, shows and focuses
    // it, in this order, ignoring the outcome of each, and answers true.
    // False when there is no such window.
    virtual bool bring_to_front(std::string_view label) = 0;

    // Creates the window; the shell's error text when it refuses.
    virtual std::expected<void, std::string> create_window(const WebviewWindowSpec& wanted) = 0;
};

}  // namespace velmora::state
