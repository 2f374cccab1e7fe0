// One window of the program: a GtkWindow holding one WebKitWebView that shows
// a page of the app's own origin. Sizes and positions are physical pixels
// (the window system's logical pixels times the scale factor) unless a name
// says "logical". Main thread only. A Window lives until its GtkWindow is
// destroyed; App::window() stops returning it from that moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace velmora::shell {

struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
};
struct PhysicalPosition {
    std::int32_t x = 0, y = 0;
};

// What happened to a window, as the window-event handler sees it.
struct WindowEvent {
    enum class Kind { CloseRequested, Moved, Resized, Focused, ScaleFactorChanged, Destroyed };
    explicit WindowEvent(Kind k) : kind(k) {}

    Kind kind;
    PhysicalPosition position;  // Moved
    PhysicalSize size;          // Resized, ScaleFactorChanged (the new inner size)
    bool focused = false;       // Focused
    double scale_factor = 1.0;  // ScaleFactorChanged

    // CloseRequested only: keeps the window open (the handler closes it
    // later itself, for example after the page has saved its work).
    void prevent_close() const { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

  private:
    mutable bool close_prevented_ = false;
};

// What the window system made of a request, told on the main thread:
// nothing when it was carried out, else why not (a Chinese text: it reaches
// the log and the user).
using WindowOutcome = std::function<void(std::expected<void, std::string>)>;

// How long a request that the window manager carries out (keeping a window
// above, a new size) may take before it counts as refused.
inline constexpr std::chrono::milliseconds kWindowManagerWait{2000};

class Window {
  public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;

    // ---- visibility and state ----
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    virtual void minimize() = 0;
    virtual void unminimize() = 0;
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual void toggle_maximize() = 0;
    // Keeps the window above other windows or lets it go. `done` (may be
    // empty) hears whether the window manager did it, read from the
    // window's "above" state as the window manager records it (X11:
    // _NET_WM_STATE): at once for a window that is not on screen
    // (it takes the state when it is mapped) or has the state already, else
    // when the state changes, and as a refusal when it has not changed
    // within kWindowManagerWait; a refused request is taken back, so
    // is_always_on_top() keeps telling the truth. A newer request, or the
    // window's end, answers a pending one as not carried out.
    virtual void set_always_on_top(bool on_top, WindowOutcome done) = 0;
    void set_always_on_top(bool on_top) { set_always_on_top(on_top, {}); }
    // Marks the window as wanting the user (the window system's urgency
    // hint: the task bar or window list draws it out) until it next gets
    // the focus. The desktop offers this one level.
    virtual void request_user_attention() = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_fullscreen() const = 0;
    virtual bool is_focused() const = 0;
    virtual bool is_always_on_top() const = 0;
    virtual bool is_decorated() const = 0;
    virtual bool is_resizable() const = 0;
    virtual bool is_maximizable() const = 0;
    virtual bool is_minimizable() const = 0;
    virtual bool is_closable() const = 0;
    virtual bool is_enabled() const = 0;

    // ---- geometry ----
    virtual double scale_factor() const = 0;
    // The inner size in logical pixels (what the configuration's width and
    // height mean).
    virtual void set_logical_size(double width, double height) = 0;
    // Asks for a new inner size. `done` (may be empty) hears whether the
    // window got it: at once for a window that is not on screen (it takes
    // the size when it is mapped) or has that size already, else when its
    // size becomes the one asked for, and as a refusal when it has not
    // within kWindowManagerWait (the window manager or the window's own
    // limits gave it another). A newer size request, or the window's end,
    // answers a pending one as not carried out.
    virtual void set_inner_size(PhysicalSize size, WindowOutcome done) = 0;
    void set_inner_size(PhysicalSize size) { set_inner_size(size, {}); }
    virtual PhysicalSize inner_size() const = 0;
    // Including the frame the window manager draws, when there is one.
    virtual PhysicalSize outer_size() const = 0;
    virtual PhysicalPosition inner_position() const = 0;
    virtual PhysicalPosition outer_position() const = 0;
    // Moves the window's outer top-left corner.
    virtual void set_outer_position(PhysicalPosition position) = 0;
    // Centres the window in the work area of its current monitor.
    virtual void center() = 0;
    // Starts moving the window with the pointer (the page's own title bar:
    // the window has no native one).
    virtual void start_dragging() = 0;
    virtual std::optional<Monitor> current_monitor() const = 0;

    // ---- title, closing ----
    virtual std::string title() const = 0;
    virtual void set_title(std::string_view title) = 0;
    // Asks to close: the window-event handler sees CloseRequested and may
    // prevent it; otherwise the window is destroyed.
    virtual void close() = 0;
    // Destroys the window without asking.
    virtual void destroy() = 0;

    // ---- the page ----
    // The URI the webview shows now.
    virtual std::string url() const = 0;
    // Runs a script in the page's top frame; the result is dropped.
    virtual void eval_js(std::string_view script) = 0;
    // The logical size and position of the webview inside the window, in
    // physical pixels.
    virtual PhysicalSize webview_size() const = 0;
    virtual PhysicalPosition webview_position() const = 0;
    virtual void toggle_devtools() = 0;

    // ---- native handles (for dialogs that need an owner window) ----
    virtual GtkWindow* gtk_window() const = 0;
    virtual WebKitWebView* webview() const = 0;
};

// The window-event handler registered with the builder; it runs on the main
// thread with the app the window belongs to.
using WindowEventHandler = std::function<void(App& app, Window& window, const WindowEvent& event)>;

}  // namespace velmora::shell
