// The GTK side of a Window: the GtkWindow, its WebKitWebView with its own
// content manager (so a bridge message tells which window sent it), and the
// signals that become window events.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

#include "shell/window.h"

namespace velmora::shell {

class ShellApp;

class WindowImpl final : public Window {
  public:
    // Builds the window and its webview and starts loading the page; shows
    // it when the configuration says so.
    WindowImpl(ShellApp& app, const WindowConfig& config);
    ~WindowImpl() override;
    WindowImpl(const WindowImpl&) = delete;
    WindowImpl& operator=(const WindowImpl&) = delete;

    const std::string& label() const override { return label_; }

    void show() override;
    void hide() override;
    void set_focus() override;
    void minimize() override;
    void unminimize() override;
    void maximize() override;
    void unmaximize() override;
    void toggle_maximize() override;
    using Window::set_always_on_top;
    void set_always_on_top(bool on_top, WindowOutcome done) override;
    void request_user_attention() override;
    bool is_visible() const override;
    bool is_minimized() const override;
    bool is_maximized() const override;
    bool is_fullscreen() const override;
    bool is_focused() const override;
    bool is_always_on_top() const override { return always_on_top_; }
    bool is_decorated() const override;
    bool is_resizable() const override;
    bool is_maximizable() const override { return maximizable_; }
    bool is_minimizable() const override { return minimizable_; }
    bool is_closable() const override;
    bool is_enabled() const override;

    double scale_factor() const override;
    void set_logical_size(double width, double height) override;
    using Window::set_inner_size;
    void set_inner_size(PhysicalSize size, WindowOutcome done) override;
    PhysicalSize inner_size() const override;
    PhysicalSize outer_size() const override;
    PhysicalPosition inner_position() const override;
    PhysicalPosition outer_position() const override;
    void set_outer_position(PhysicalPosition position) override;
    void center() override;
    void start_dragging() override;
    std::optional<Monitor> current_monitor() const override;

    std::string title() const override;
    void set_title(std::string_view title) override;
    void close() override;
    void destroy() override;

    std::string url() const override;
    void eval_js(std::string_view script) override;
    PhysicalSize webview_size() const override;
    PhysicalPosition webview_position() const override;
    void toggle_devtools() override;

    GtkWindow* gtk_window() const override { return window_; }
    WebKitWebView* webview() const override { return view_; }

    // False once the GtkWindow is gone.
    bool alive() const { return window_ != nullptr; }

    // The number of the page the window shows: a new one for every page it
    // loads (and when its page's process ended), never given twice.
    std::uint64_t page() const { return page_; }

  private:
    // A request the window manager answers by changing the window: its
    // caller's `done` and the timer that ends the wait. Pending while the
    // timer runs.
    struct PendingRequest {
        WindowOutcome done;
        guint timer = 0;
        bool pending() const { return timer != 0; }
    };
    // Ends the wait and tells the caller.
    static void settle(PendingRequest& request, std::expected<void, std::string> outcome);
    bool on_screen() const;
    bool above() const;
    bool has_logical_size(int width, int height) const;

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static gboolean on_property(GtkWidget*, GdkEventProperty* event, gpointer self);
    static gboolean on_top_timeout(gpointer self);
    static gboolean on_size_timeout(gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self);

    int scale() const;
    void emit_event(const WindowEvent& event);

    ShellApp& app_;
    std::string label_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    unsigned long bridge_handler_ = 0;
    std::string last_app_url_;  // the page to go back to when the top frame leaves the app
    std::uint64_t page_;
    bool always_on_top_ = false;
    PendingRequest on_top_request_;
    bool on_top_wanted_ = false, on_top_before_ = false;
    PendingRequest size_request_;
    int wanted_width_ = 0, wanted_height_ = 0;  // logical pixels
    bool maximizable_ = true;
    bool minimizable_ = true;
    PhysicalPosition last_position_{INT32_MIN, INT32_MIN};
    PhysicalSize last_size_{0, 0};
    int last_scale_ = 1;
};

// A GdkMonitor in physical pixels.
Monitor monitor_from_gdk(GdkMonitor* monitor);

}  // namespace velmora::shell
