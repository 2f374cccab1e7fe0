// GtkWindow + WebKitWebView: creation from a WindowConfig, the window
// operations in physical pixels, and the signals that become window events.
// GDK 3 measures in logical pixels; physical = logical x scale factor.
#include "shell/window_impl.h"

#include <fmt/format.h>

#include <cmath>

#include "shell/app_scheme.h"
#include "shell/bridge.h"
#include "shell/shell_app.h"
#include "shell/webview_policy.h"
#include "vl_core/log.h"

namespace velmora::shell {

namespace {

constexpr const char* kLogTarget = "velmora_lib::shell::window";

// Exact, and it keeps the sign: a window at logical x -10 on a scale 2 monitor is at physical -20.
// to_logical() is the lossy direction.
std::int32_t to_physical(int logical, int scale) {
    return logical * scale;
}

int to_logical(double physical, int scale) {
    return static_cast<int>(std::lround(physical / std::max(scale, 1)));
}

constexpr const char* kWindowGone = "窗口已关闭";

// Page numbers; main thread only.
std::uint64_t next_page() {
    // Counts up before returning, so the first page is 1 and 0 is never handed out. The plain
    // static has no lock, hence the main-thread rule.
    static std::uint64_t last = 0;
    return ++last;
}

// The end of a wait for the window manager. Below the X events' priority:
// an answer that has arrived is read before the wait counts as refused.
guint start_wait(GSourceFunc on_timeout, gpointer self) {
    // Returns the source id that the caller keeps in PendingRequest::timer. The callback has to
    // zero that field itself, because the id is dead once it has returned G_SOURCE_REMOVE.
    return g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE,
                              static_cast<guint>(kWindowManagerWait.count()), on_timeout, self,
                              nullptr);
}

GdkAtom net_wm_state() {
    return gdk_atom_intern_static_string("_NET_WM_STATE");
}

std::expected<void, std::string> not_carried_out(std::string why) {
    return std::unexpected(std::move(why));
}

// Expects icon_rgba to hold 32 x 32 pixels of 4 bytes, 4096 bytes in rows of 128 without padding.
// g_bytes_new copies the data and the pixbuf takes its own reference to the copy, so `bytes` can
// be released here. The caller owns the returned pixbuf.
GdkPixbuf* icon_pixbuf(const AppContext& context) {
    GBytes* bytes = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

// Scales with the monitor's own factor, not with that of a window: a monitor with a logical
// geometry of 1920x1080 and factor 2 is reported as 3840x2160. A monitor without a model keeps the
// default name.
Monitor monitor_from_gdk(GdkMonitor* monitor) {
    Monitor m;
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    m.scale_factor = scale;
    m.x = geometry.x * scale;
    m.y = geometry.y * scale;
    m.width = static_cast<std::uint32_t>(geometry.width * scale);
    m.height = static_cast<std::uint32_t>(geometry.height * scale);
    m.work_x = work.x * scale;
    m.work_y = work.y * scale;
    m.work_width = static_cast<std::uint32_t>(work.width * scale);
    m.work_height = static_cast<std::uint32_t>(work.height * scale);
    return m;
}

// The order matters here: what GTK reads when the window is realized or mapped is set first, the
// signals are connected before the page starts to load, and showing comes last. The page number
// taken in the initialiser covers the time until the first commit, when on_load_changed() replaces
// it.
WindowImpl::WindowImpl(ShellApp& app, const WindowConfig& c)
    : app_(app), label_(c.label), page_(next_page()) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    always_on_top_ = c.always_on_top;
    maximizable_ = c.maximizable;
    minimizable_ = c.minimizable;

    gtk_window_set_title(window_, c.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(c.width), static_cast<int>(c.height));
    GdkGeometry hints{};
    int hint_mask = 0;
    // One bound is enough to set the hint, and the other gets a neutral value: a min_width of 400
    // alone gives a minimum of 400x0. The maximum below does the same with G_MAXSHORT, 32767, for
    // the side left open.
    if (c.min_width || c.min_height) {
        hints.min_width = static_cast<int>(c.min_width.value_or(0));
        hints.min_height = static_cast<int>(c.min_height.value_or(0));
        hint_mask |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_width || c.max_height) {
        hints.max_width = static_cast<int>(c.max_width.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(c.max_height.value_or(G_MAXSHORT));
        hint_mask |= GDK_HINT_MAX_SIZE;
    }
    if (hint_mask != 0)
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GdkWindowHints(hint_mask));
    gtk_window_set_decorated(window_, c.decorations);
    gtk_window_set_resizable(window_, c.resizable);
    gtk_window_set_deletable(window_, c.closable);
    gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
    gtk_window_set_keep_above(window_, c.always_on_top);
    gtk_window_set_focus_on_map(window_, c.focus);
    // Centring wins over a configured position, and a position counts only when both x and y are
    // given. These are logical pixels, unlike those of set_outer_position().
    if (c.center)
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    else if (c.x && c.y)
        gtk_window_move(window_, static_cast<int>(*c.x), static_cast<int>(*c.y));
    GdkPixbuf* icon = icon_pixbuf(app.context());
    gtk_window_set_icon(window_, icon);
    // The window holds its own reference to the icon, so the one from icon_pixbuf() is given back.
    g_object_unref(icon);
    if (c.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
        // The visual has to be set before the window is realized. Without an RGBA visual the
        // window keeps its default one. App-paintable stops GTK from painting the theme's
        // background, and the webview's own background is cleared further down; transparency needs
        // both.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(GTK_WIDGET(window_), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }

    // WebKitGTK binds no zoom keys and takes file drops as web drag-and-drop
    // events by itself: zoom_hotkeys_enabled and drag_drop_enabled set to
    // false (every window of the program) need nothing here.

    // One content manager per webview: a bridge message then names its window.
    content_manager_ = webkit_user_content_manager_new();
    // The handler id is kept so that on_destroy() or the destructor, whichever comes first, can
    // disconnect the bridge, which was given a reference to this object.
    bridge_handler_ = install_bridge(content_manager_, app, *this);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    // Built with g_object_new because the web context, the content manager and the automation flag
    // can only be set at construction. The view takes its own references; ours to the content
    // manager is kept until the destructor, since the bridge handler has to be disconnected from
    // it.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                         "user-content-manager", content_manager_, "settings",
                                         settings, "is-controlled-by-automation",
                                         app.automation() ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    if (c.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    connect_navigation_policy(view_);
    connect_script_dialogs(view_, app.context().product_name);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // window.close() of the page asks like the user's close; WebDriver
    // closing its browsing context ends the window outright, since the
    // session that drives the page is going away and cannot answer.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView* view, gpointer self) {
                         auto* window = static_cast<WindowImpl*>(self);
                         if (webkit_web_view_is_controlled_by_automation(view))
                             window->destroy();
                         else
                             window->close();
                     }),
                     this);

    if (!c.resizable)  // a fixed window takes its size from its content
        gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(c.width),
                                    static_cast<int>(c.height));
    // The container takes over the view's floating reference. From here the view lives and dies
    // with the window, which is why view_ is never released separately.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    // The window manager answers a request to keep the window above by
    // changing a property of the window.
    gtk_widget_add_events(GTK_WIDGET(window_), GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(window_, "property-notify-event", G_CALLBACK(on_property), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    // Seeded with the current factor, so that on_scale() reports a real change and not the first
    // notification.
    last_scale_ = scale();

    if (c.maximized) gtk_window_maximize(window_);
    if (c.fullscreen) gtk_window_fullscreen(window_);

    // Stored before the load starts: on_load_changed() returns to this address if the window
    // leaves the app before another app page has been committed.
    last_app_url_ = app_url(c.url);
    webkit_web_view_load_uri(view_, last_app_url_.c_str());
    if (c.visible) show();
}

WindowImpl::~WindowImpl() {
    // The program is going away with its windows: a pending request's
    // caller is not told any more.
    for (PendingRequest* request : {&on_top_request_, &size_request_}) {
        // Done by hand and not with settle(), which would call `done`.
        if (request->timer) g_source_remove(request->timer);
        request->timer = 0;
        request->done = nullptr;
    }
    // on_destroy() zeroes bridge_handler_ after disconnecting, so the handler is not disconnected
    // a second time here.
    if (content_manager_ && bridge_handler_)
        g_signal_handler_disconnect(content_manager_, bridge_handler_);
    // window_ is still set only when GTK has not destroyed the window yet. The handlers must go
    // first: otherwise gtk_widget_destroy would run on_destroy(), which sends a Destroyed event
    // and calls back into the app from a half-destroyed object.
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (content_manager_) g_object_unref(content_manager_);
}

// Never below 1, and 1 once the window is gone, so the conversions need no check of their own.
int WindowImpl::scale() const {
    return window_ ? std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window_)), 1) : 1;
}

void WindowImpl::emit_event(const WindowEvent& event) {
    app_.window_event(*this, event);
}

// ---- visibility and state ----

void WindowImpl::show() {
    if (window_) gtk_widget_show(GTK_WIDGET(window_));
}
void WindowImpl::hide() {
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}
void WindowImpl::set_focus() {
    // Presenting also shows a hidden window and restores a minimized one. The event time lets the
    // window manager see that the request follows a user's action; outside an event it is
    // GDK_CURRENT_TIME.
    if (window_) gtk_window_present_with_time(window_, gtk_get_current_event_time());
}
void WindowImpl::minimize() {
    if (window_) gtk_window_iconify(window_);
}
void WindowImpl::unminimize() {
    if (window_) gtk_window_deiconify(window_);
}
void WindowImpl::maximize() {
    if (window_) gtk_window_maximize(window_);
}
void WindowImpl::unmaximize() {
    if (window_) gtk_window_unmaximize(window_);
}
void WindowImpl::toggle_maximize() {
    if (is_maximized())
        unmaximize();
    else
        maximize();
}
// A window that has not been realized has no GdkWindow and therefore no state bits, so the callers
// read it as neither minimized nor fullscreen.
static GdkWindowState window_state(GtkWindow* window) {
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// Ends a wait: stops the timer, then calls `done` at most once. With nothing pending it does
// nothing, which on_destroy() relies on when it settles both requests unconditionally. A timeout
// callback must zero `timer` before calling it, as its own source is already ending.
void WindowImpl::settle(PendingRequest& request, std::expected<void, std::string> outcome) {
    if (request.timer) g_source_remove(request.timer);
    request.timer = 0;
    // Cleared first: the caller may ask again from inside `done`.
    WindowOutcome done = std::move(request.done);
    request.done = nullptr;
    if (done) done(std::move(outcome));
}

// Withdrawn means not mapped by the window system. A minimized window is not withdrawn, so it
// counts as on screen here and its requests go through the window manager.
bool WindowImpl::on_screen() const {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN) == 0;
}

bool WindowImpl::above() const {
    // GDK keeps "above" itself only for a window off screen; on screen the
    // window manager's record of the window (_NET_WM_STATE) tells.
    if (!on_screen()) return (window_state(window_) & GDK_WINDOW_STATE_ABOVE) != 0;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gtk_widget_get_window(GTK_WIDGET(window_)), net_wm_state(),
                          gdk_atom_intern_static_string("ATOM"), 0, 1024, FALSE, &type, &format,
                          &length, &data))
        return false;
    bool found = false;
    // Atoms come back as GdkAtom values.
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    GdkAtom above_atom = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
    // GDK gives `length` in bytes, not in items: with 8-byte GdkAtom values, three states come
    // back as 24 and the loop runs three times. An empty property gives 0, and `data` is then not
    // read.
    for (gint i = 0; format == 32 && i < length / static_cast<gint>(sizeof(GdkAtom)); ++i)
        found = found || atoms[i] == above_atom;
    g_free(data);
    return found;
}

void WindowImpl::set_always_on_top(bool on_top, WindowOutcome done) {
    if (!window_) {
        if (done) done(not_carried_out(kWindowGone));
        return;
    }
    if (on_top_request_.pending())
        settle(on_top_request_, not_carried_out("已被随后的置顶请求取代"));
    // Read before always_on_top_ is overwritten; on_top_timeout() restores this value when the
    // request is refused.
    bool before = always_on_top_;
    gtk_window_set_keep_above(window_, on_top);
    always_on_top_ = on_top;
    // Only a window on screen asks the window manager; GDK gives any other
    // the state at once, and passes it on when the window is mapped.
    if (!on_screen() || above() == on_top) {
        if (done) done({});
        return;
    }
    on_top_wanted_ = on_top;
    on_top_before_ = before;
    // The wait starts even when `done` is empty, because the timeout also has to take a refused
    // state back. set_inner_size() has nothing to take back and skips the wait in that case.
    on_top_request_.done = std::move(done);
    on_top_request_.timer = start_wait(on_top_timeout, this);
}

gboolean WindowImpl::on_top_timeout(gpointer self) {
    auto* w = static_cast<WindowImpl*>(self);
    // This source ends with the return value below. Zeroing the id first keeps settle() from
    // removing it as well.
    w->on_top_request_.timer = 0;
    // A last look at the real state, in case the change has arrived without on_property() settling
    // the request.
    if (w->above() == w->on_top_wanted_) {
        settle(w->on_top_request_, {});
        return G_SOURCE_REMOVE;
    }
    // Taken back: a window manager that acts late, or the next mapping of
    // the window, must not bring back what was reported as refused.
    gtk_window_set_keep_above(w->window_, w->on_top_before_);
    // Restored before settle() runs `done`, so a caller that asks is_always_on_top() from inside
    // it already gets the old value.
    w->always_on_top_ = w->on_top_before_;
    settle(w->on_top_request_,
           not_carried_out(fmt::format("窗口管理器未在 {} 毫秒内{}", kWindowManagerWait.count(),
                                       w->on_top_wanted_ ? "置顶窗口" : "取消窗口置顶")));
    return G_SOURCE_REMOVE;
}

gboolean WindowImpl::on_property(GtkWidget*, GdkEventProperty* event, gpointer self) {
    auto* w = static_cast<WindowImpl*>(self);
    // The event comes for changes to other properties of the window too. The cheap tests stand
    // first because above() has to fetch the property from the window system. A change of another
    // state, such as maximizing, leaves the request waiting.
    if (w->on_top_request_.pending() && event->atom == net_wm_state() &&
        w->above() == w->on_top_wanted_)
        settle(w->on_top_request_, {});
    return FALSE;
}

void WindowImpl::request_user_attention() {
    // An active window is skipped because on_focus_in() is what clears the hint: a window that
    // already has the focus gets no such event and would keep the hint until it lost the focus and
    // got it back.
    if (window_ && !gtk_window_is_active(window_)) gtk_window_set_urgency_hint(window_, TRUE);
}

bool WindowImpl::is_visible() const {
    return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}
bool WindowImpl::is_minimized() const {
    return (window_state(window_) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
bool WindowImpl::is_maximized() const {
    return window_ && gtk_window_is_maximized(window_);
}
bool WindowImpl::is_fullscreen() const {
    return (window_state(window_) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}
bool WindowImpl::is_focused() const {
    return window_ && gtk_window_is_active(window_);
}
bool WindowImpl::is_decorated() const {
    return window_ && gtk_window_get_decorated(window_);
}
bool WindowImpl::is_resizable() const {
    return window_ && gtk_window_get_resizable(window_);
}
bool WindowImpl::is_closable() const {
    return window_ && gtk_window_get_deletable(window_);
}
bool WindowImpl::is_enabled() const {
    return window_ && gtk_widget_get_sensitive(GTK_WIDGET(window_));
}

// ---- geometry ----

double WindowImpl::scale_factor() const {
    return scale();
}

void WindowImpl::set_logical_size(double width, double height) {
    if (!window_) return;
    // gtk_window_resize needs sizes above zero, so a width of 0.4, which rounds to 0, becomes 1.
    gtk_window_resize(window_, std::max(1, static_cast<int>(std::lround(width))),
                      std::max(1, static_cast<int>(std::lround(height))));
}

// Needs a live window_, as it makes no check itself. It compares logical pixels because physical
// ones may not survive rounding: 1001 asked for at scale 2 becomes 501, and inner_size() then
// reports 1002, which would never equal 1001.
bool WindowImpl::has_logical_size(int width, int height) const {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return w == width && h == height;
}

void WindowImpl::set_inner_size(PhysicalSize size, WindowOutcome done) {
    if (!window_) {
        if (done) done(not_carried_out(kWindowGone));
        return;
    }
    if (size_request_.pending()) settle(size_request_, not_carried_out("已被随后的尺寸请求取代"));
    int s = scale();
    int width = std::max(1, to_logical(size.width, s));
    int height = std::max(1, to_logical(size.height, s));
    // Sent before the tests below, so a call without `done` still resizes the window. At scale 2 a
    // request for 1600x900 asks GTK for 800x450, and those logical values are what the wait
    // compares.
    gtk_window_resize(window_, width, height);
    // A window that is not on screen keeps the size for its mapping.
    if (!done || !gtk_widget_get_mapped(GTK_WIDGET(window_)) || has_logical_size(width, height)) {
        if (done) done({});
        return;
    }
    wanted_width_ = width;
    wanted_height_ = height;
    size_request_.done = std::move(done);
    size_request_.timer = start_wait(on_size_timeout, this);
}

gboolean WindowImpl::on_size_timeout(gpointer self) {
    auto* w = static_cast<WindowImpl*>(self);
    w->size_request_.timer = 0;
    if (w->has_logical_size(w->wanted_width_, w->wanted_height_)) {
        settle(w->size_request_, {});
        return G_SOURCE_REMOVE;
    }
    // Unlike a refused on-top request, the size is not put back; the message names the size the
    // window has now. Both sizes are scaled up from logical values, so a request for 1001 at scale
    // 2 appears as 1002.
    PhysicalSize now = w->inner_size();
    int s = w->scale();
    settle(w->size_request_,
           not_carried_out(fmt::format("窗口未在 {} 毫秒内变为 {}x{}（现为 {}x{}）",
                                       kWindowManagerWait.count(), w->wanted_width_ * s,
                                       w->wanted_height_ * s, now.width, now.height)));
    return G_SOURCE_REMOVE;
}

PhysicalSize WindowImpl::inner_size() const {
    if (!window_) return {};
    int w = 0, h = 0, s = scale();
    gtk_window_get_size(window_, &w, &h);
    return {static_cast<std::uint32_t>(std::max(w, 0) * s),
            static_cast<std::uint32_t>(std::max(h, 0) * s)};
}

PhysicalSize WindowImpl::outer_size() const {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    // Before the window is realized there is no frame to measure, so the inner size stands in for
    // the outer one.
    if (!gdk) return inner_size();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int s = scale();
    return {static_cast<std::uint32_t>(std::max(frame.width, 0) * s),
            static_cast<std::uint32_t>(std::max(frame.height, 0) * s)};
}

PhysicalPosition WindowImpl::inner_position() const {
    if (!window_) return {};
    int s = scale(), x = 0, y = 0;
    // The origin of the GDK window is in root coordinates. Before realization GTK's own idea of
    // the position is used.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)))
        gdk_window_get_origin(gdk, &x, &y);
    else
        gtk_window_get_position(window_, &x, &y);
    return {to_physical(x, s), to_physical(y, s)};
}

PhysicalPosition WindowImpl::outer_position() const {
    if (!window_) return {};
    int s = scale();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        return {to_physical(x, s), to_physical(y, s)};
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return {to_physical(frame.x, s), to_physical(frame.y, s)};
}

void WindowImpl::set_outer_position(PhysicalPosition position) {
    if (!window_) return;
    int s = scale();
    // Rounding can shift the window by one physical pixel at scale 2: x 301 becomes logical 151,
    // which is physical 302.
    int x = to_logical(position.x, s), y = to_logical(position.y, s);
    gtk_window_move(window_, x, y);
    // A window that was shown and hidden again keeps its old place when it is
    // mapped anew unless its GDK window is moved as well.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk && !gtk_widget_get_mapped(GTK_WIDGET(window_))) gdk_window_move(gdk, x, y);
}

void WindowImpl::center() {
    if (!window_) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // An unrealized window is on no monitor yet, so the primary one is used. A display may have no
    // primary monitor; the first one then serves, and with none at all the window stays where it
    // is.
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                              : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    int s = scale();
    PhysicalSize outer = outer_size();
    int w = to_logical(outer.width, s), h = to_logical(outer.height, s);
    // The work area is already logical, so the outer size is converted back to match. An 800 wide
    // window in a work area 1920 wide at x 0 goes to 560. One wider than the area gets a negative
    // offset and sticks out equally on both sides.
    gtk_window_move(window_, work.x + (work.width - w) / 2, work.y + (work.height - h) / 2);
}

void WindowImpl::start_dragging() {
    if (!window_) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The press happened inside the page, so there is no GTK button event to take values from: the
    // drag is started as button 1 at the pointer's current root position.
    gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
}

std::optional<Monitor> WindowImpl::current_monitor() const {
    if (!window_) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = nullptr;
    if (gdk) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
        int x = 0, y = 0;
        gtk_window_get_position(window_, &x, &y);
        // Without a GDK window the monitor is looked up from the position GTK has for the window.
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor) return std::nullopt;
    return monitor_from_gdk(monitor);
}

// ---- title, closing ----

std::string WindowImpl::title() const {
    const char* t = window_ ? gtk_window_get_title(window_) : nullptr;
    return t ? t : "";
}

void WindowImpl::set_title(std::string_view title) {
    // The copy supplies the terminating zero that GTK needs and a string_view does not promise.
    if (window_) gtk_window_set_title(window_, std::string(title).c_str());
}

void WindowImpl::close() {
    if (!window_) return;
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    emit_event(event);
    // The answer is read as soon as emit_event() returns, so a handler has to call prevent_close()
    // before it returns. To close later it calls destroy(), since close() would ask again.
    if (!event.close_prevented()) destroy();
}

void WindowImpl::destroy() {
    // GTK emits "destroy" from within this call, and on_destroy() clears window_. A second call
    // then does nothing.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

// ---- the page ----

std::string WindowImpl::url() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
}

void WindowImpl::eval_js(std::string_view script) {
    if (!view_) return;
    // The length is passed, so the script needs no terminating zero. With no callback, an error
    // thrown by the script is dropped along with its result.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

PhysicalSize WindowImpl::webview_size() const {
    if (!view_) return {};
    int s = scale();
    return {static_cast<std::uint32_t>(gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * s),
            static_cast<std::uint32_t>(gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * s)};
}

PhysicalPosition WindowImpl::webview_position() const {
    if (!view_ || !window_) return {};
    int x = 0, y = 0, s = scale();
    // Maps the view's own top-left corner, 0,0, into the window's coordinates, in logical pixels.
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), GTK_WIDGET(window_), 0, 0, &x, &y);
    return {to_physical(x, s), to_physical(y, s)};
}

void WindowImpl::toggle_devtools() {
#ifndef NDEBUG
    if (!view_) return;
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    // Having a web view of its own is taken as the sign that the inspector is open. In builds with
    // NDEBUG this method is empty, and the constructor does not enable the developer extras
    // either.
    if (webkit_web_inspector_get_web_view(inspector) != nullptr)
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
#endif
}

// ---- signals ----

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WindowImpl*>(self);
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    w->emit_event(event);
    // TRUE stops GTK from going on; FALSE lets it destroy the window itself, which leads to
    // on_destroy(). That is why destroy() is not called here as close() does.
    return event.close_prevented() ? TRUE : FALSE;
}

gboolean WindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    auto* w = static_cast<WindowImpl*>(self);
    // One configure event can mean a move, a resize, both or neither. Both values are read before
    // a handler runs and compared with the last ones reported, so a repeated event sends nothing.
    PhysicalPosition position = w->outer_position();
    PhysicalSize size = w->inner_size();
    if (position.x != w->last_position_.x || position.y != w->last_position_.y) {
        w->last_position_ = position;
        WindowEvent event{WindowEvent::Kind::Moved};
        event.position = position;
        w->emit_event(event);
    }
    if (size.width != w->last_size_.width || size.height != w->last_size_.height) {
        w->last_size_ = size;
        WindowEvent event{WindowEvent::Kind::Resized};
        event.size = size;
        w->emit_event(event);
    }
    // window_ is tested again because a handler called above may have ended the window, and
    // has_logical_size() needs a live one. The Resized event goes out before the request is
    // answered.
    if (w->window_ && w->size_request_.pending() &&
        w->has_logical_size(w->wanted_width_, w->wanted_height_))
        settle(w->size_request_, {});
    // FALSE lets GtkWindow's own handling of the event go on; TRUE would cut it off. The focus
    // handlers below return it for the same reason.
    return FALSE;
}

gboolean WindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WindowImpl*>(self);
    // The user has turned to the window: it no longer asks for attention.
    if (w->window_) gtk_window_set_urgency_hint(w->window_, FALSE);
    WindowEvent event{WindowEvent::Kind::Focused};
    event.focused = true;
    static_cast<WindowImpl*>(self)->emit_event(event);
    return FALSE;
}

gboolean WindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    WindowEvent event{WindowEvent::Kind::Focused};
    event.focused = false;
    static_cast<WindowImpl*>(self)->emit_event(event);
    return FALSE;
}

void WindowImpl::on_scale(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<WindowImpl*>(self);
    int s = w->scale();
    if (s == w->last_scale_) return;
    w->last_scale_ = s;
    WindowEvent event{WindowEvent::Kind::ScaleFactorChanged};
    event.scale_factor = s;
    // The inner size in the new physical pixels: 800x600 logical goes from 800x600 to 1600x1200
    // when the factor changes from 1 to 2. last_size_ is left alone, so the next configure event
    // reports a Resized too.
    event.size = w->inner_size();
    w->emit_event(event);
}

void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<WindowImpl*>(self);
    if (w->content_manager_ && w->bridge_handler_) {
        g_signal_handler_disconnect(w->content_manager_, w->bridge_handler_);
        w->bridge_handler_ = 0;
    }
    g_signal_handlers_disconnect_by_data(w->view_, w);
    // Sent while window_ and view_ are still set, so the handler can still read the title or the
    // address. Clearing them afterwards makes the methods' null checks take effect.
    w->emit_event(WindowEvent{WindowEvent::Kind::Destroyed});
    w->window_ = nullptr;
    w->view_ = nullptr;
    // Settled after window_ is cleared: a `done` that asks again is told at once that the window
    // is gone, and no new timer starts on a dead window.
    settle(w->on_top_request_, not_carried_out(kWindowGone));
    settle(w->size_request_, not_carried_out(kWindowGone));
    // Must stay the last use of `w`, so that the app may drop the object in this call.
    w->app_.window_destroyed(*w);
}

void WindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer self) {
    auto* w = static_cast<WindowImpl*>(self);
    if (load == WEBKIT_LOAD_COMMITTED) {
        // The page that listened is gone, and its listeners and the answers
        // it did not fetch with it.
        w->app_.events().clear_page(w->label_);
        w->app_.large_answers().drop_page(w->page_);
        // Each commit gets a fresh number, a reload of the same address included. Answers kept
        // under the old one are dropped just before: page 3 is cleared, and the new page is 4.
        w->page_ = next_page();
        std::string uri = w->url();
        if (is_app_url(uri)) {
            w->last_app_url_ = uri;
        } else {
            // Load events are the main frame's. A top-level navigation the
            // policy could not stop (about:blank asks for none) is undone:
            // the window goes back to the app's page.
            vl_core::log::warn(kLogTarget,
                               "[shell] window `{}` left the app; its page is loaded again",
                               w->label_);
            // This load ends in a commit of its own and comes through here again, now with an app
            // address. last_app_url_ is not overwritten with a foreign one, so there is a page to
            // return to.
            webkit_web_view_load_uri(w->view_, w->last_app_url_.c_str());
        }
    } else if (load == WEBKIT_LOAD_FINISHED) {
        // The address is logged only for the app's own pages; a foreign one is left out of the
        // log.
        vl_core::log::info(kLogTarget, "[shell] window `{}` loaded {}", w->label_,
                           is_app_url(w->url()) ? w->url() : std::string("a foreign page"));
    }
}

void WindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason why,
                                           gpointer self) {
    auto* w = static_cast<WindowImpl*>(self);
    vl_core::log::warn(kLogTarget, "[shell] the page of window `{}` ended ({})", w->label_,
                       why == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory");
    // A dead web process sends no commit, so the page's listeners and answers are cleared here as
    // well. The page is not loaded again from here; the fresh number merely separates whatever
    // comes next from the page that ended.
    w->app_.events().clear_page(w->label_);
    w->app_.large_answers().drop_page(w->page_);
    w->page_ = next_page();
}

}  // namespace velmora::shell
