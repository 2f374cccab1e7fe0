// A scripted window shell for the main window's logic without a display:
// monitors, the windows' geometry and flags are plain fields the test sets,
// every window operation is recorded, events and exits are kept. Work the
// code hands to the main thread runs when the test pumps the default main
// context (pump_until).
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording_events.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/window.h"
#include "state/registry.h"
#include "test_app_handle.h"
#include "test_support.h"

namespace fake_shell {

using velmora::shell::Monitor;
using velmora::shell::PhysicalPosition;
using velmora::shell::PhysicalSize;

// Lets window code run against state a test can set, and keeps a trace of what that code did. A
// FakeApp owns its FakeWindows and the monitor list, and a window refers back to the app to work
// out which monitor holds its corner. Window operations change plain fields and some add a text to
// calls; emitted events go to a recorder and exits are counted. Emitting does not reach the
// listeners: page_emits is what runs them. pump_until drives the main context for work queued
// there.
inline Monitor monitor(std::optional<std::string> name, int x, int y, unsigned w, unsigned h,
                       double scale = 1.0, unsigned work_top = 0) {
    Monitor m;
    m.name = std::move(name);
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.scale_factor = scale;
    m.work_x = x;
    m.work_y = y + static_cast<int>(work_top);
    m.work_width = w;
    // The subtraction is unsigned, so work_top must not exceed h. A height of 1080 with 30
    // reserved at the top leaves a work area of 1050, starting at y + 30.
    m.work_height = h - work_top;
    return m;
}

class FakeApp;

// The getters return the fields as they stand, so a test may set a field directly without adding
// to calls. Operations with empty bodies, such as close and destroy, neither change nor record
// anything.
class FakeWindow : public velmora::shell::Window {
  public:
    FakeWindow(FakeApp& app, std::string label) : app_(app), label_(std::move(label)) {}

    // Scripted state. Outer size = inner size + frame.
    bool visible = true, minimized = false, maximized = false, fullscreen = false;
    bool on_top = false;
    double scale = 1.0;
    PhysicalPosition position{0, 0};
    PhysicalSize inner{1600, 900};
    // Added to the inner size by outer_size: 1600x900 with a frame of 2x30 reports 1602x930. It
    // does not shift the inner position.
    PhysicalSize frame{0, 0};
    // The current monitor: the first of the app's monitors holding the
    // window's top-left corner, unless set.
    std::optional<Monitor> monitor_override;
    // Wins over monitor_override and the app's list in current_monitor.
    bool no_monitor = false;
    // Like a shown X window: a set inner size is only asked for, and taken
    // by take_resize().
    bool defer_resize = false;
    // Holds one size: a second deferred request overwrites the first.
    std::optional<PhysicalSize> requested;
    // The window manager's refusal of a size request (the text the outcome
    // carries); none: carried out.
    std::optional<std::string> refuse_size;
    std::vector<std::string> calls;  // "show", "set_inner_size 1524x983", ...

    const std::string& label() const override { return label_; }
    void show() override { visible = true, calls.push_back("show"); }
    void hide() override { visible = false, calls.push_back("hide"); }
    void set_focus() override { calls.push_back("focus"); }
    void minimize() override { minimized = true, calls.push_back("minimize"); }
    void unminimize() override { minimized = false, calls.push_back("unminimize"); }
    void maximize() override { maximized = true, calls.push_back("maximize"); }
    void unmaximize() override { maximized = false, calls.push_back("unmaximize"); }
    // Unlike maximize and unmaximize, this leaves no entry in calls.
    void toggle_maximize() override { maximized = !maximized; }
    using Window::set_always_on_top;
    // Succeeds at once and is not recorded in calls. The using declaration above keeps the base
    // class's other overloads visible, which this override would hide. The check on done allows a
    // call without an outcome.
    void set_always_on_top(bool v, velmora::shell::WindowOutcome done) override {
        on_top = v;
        if (done) done({});
    }
    void request_user_attention() override {}
    bool is_visible() const override { return visible; }
    bool is_minimized() const override { return minimized; }
    bool is_maximized() const override { return maximized; }
    bool is_fullscreen() const override { return fullscreen; }
    bool is_focused() const override { return false; }
    bool is_always_on_top() const override { return on_top; }
    bool is_decorated() const override { return true; }
    bool is_resizable() const override { return true; }
    bool is_maximizable() const override { return true; }
    bool is_minimizable() const override { return true; }
    bool is_closable() const override { return true; }
    bool is_enabled() const override { return true; }
    double scale_factor() const override { return scale; }
    // Converts to physical pixels, dropping the fraction, and goes on through set_inner_size, so
    // refusal and deferral apply here too. At scale 1.25, 1280x800 is recorded as "set_inner_size
    // 1600x1000".
    void set_logical_size(double w, double h) override {
        set_inner_size(
            {static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)});
    }
    using Window::set_inner_size;
    // A refusal leaves both inner and requested untouched and outranks deferral. The request is
    // recorded in each case, before done runs, so calls shows what was asked for and not what was
    // taken. With defer_resize the outcome reports success while inner still has the old size,
    // until take_resize.
    void set_inner_size(PhysicalSize size, velmora::shell::WindowOutcome done) override {
        if (!refuse_size && defer_resize)
            requested = size;
        else if (!refuse_size)
            inner = size;
        calls.push_back("set_inner_size " + std::to_string(size.width) + "x" +
                        std::to_string(size.height));
        if (done) done(outcome(refuse_size));
    }
    PhysicalSize inner_size() const override { return inner; }
    PhysicalSize outer_size() const override {
        return {inner.width + frame.width, inner.height + frame.height};
    }
    PhysicalPosition inner_position() const override { return position; }
    PhysicalPosition outer_position() const override { return position; }
    // Takes effect at once, even with defer_resize set, and may change what current_monitor finds.
    // A move to -16, 0 is recorded as "move -16,0".
    void set_outer_position(PhysicalPosition p) override {
        position = p;
        calls.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
    }
    void center() override {}
    void start_dragging() override {}
    std::optional<Monitor> current_monitor() const override;
    std::string title() const override { return label_; }
    void set_title(std::string_view) override {}
    void close() override {}
    void destroy() override {}
    std::string url() const override { return {}; }
    void eval_js(std::string_view) override {}
    PhysicalSize webview_size() const override { return inner; }
    PhysicalPosition webview_position() const override { return {}; }
    void toggle_devtools() override {}
    // There is no widget behind this window, so code that needs the GTK window or the web view
    // cannot be exercised with it.
    GtkWindow* gtk_window() const override { return nullptr; }
    WebKitWebView* webview() const override { return nullptr; }

    // The desktop carries out the size asked for last; false when none was.
    bool take_resize() {
        if (!requested) return false;
        inner = *requested;
        // Cleared so that a second call without a new request returns false.
        requested.reset();
        return true;
    }

    // The number of recorded calls that begin with `prefix`.
    std::size_t count(std::string_view prefix) const {
        // Only the beginning of an entry is compared: "maximize" does not count "unmaximize",
        // while "set_inner_size" counts requests of every size.
        std::size_t n = 0;
        for (const auto& c : calls)
            if (c.starts_with(prefix)) ++n;
        return n;
    }

  private:
    // Turns the scripted refusal into the result a caller receives: no text means success, and a
    // text, even an empty one, is the error.
    static std::expected<void, std::string> outcome(const std::optional<std::string>& refusal) {
        if (refusal) return std::unexpected(*refusal);
        return {};
    }

    // The app owns the window through window_map, so this reference holds as long as the window
    // stays there.
    FakeApp& app_;
    std::string label_;
};

class FakeApp : public velmora::shell::App {
  public:
    FakeApp() {
        context_.product_name = "Velmora";
        // Sets the path only; the directory is not created here.
        config_dir_ = handle_.root() / "config";
    }

    // The order matters: where monitors overlap, current_monitor returns the first that holds the
    // corner.
    std::vector<Monitor> monitor_list;
    // An index into monitor_list. With the default 0 and an empty list there is no primary
    // monitor; an empty value scripts that with monitors present.
    std::optional<std::size_t> primary_index = 0;
    std::map<std::string, std::unique_ptr<FakeWindow>> window_map;

    FakeWindow& add_window(const std::string& label) {
        auto& slot = window_map[label];
        // Adding a label again destroys the earlier window, so pointers and references to it
        // become invalid.
        slot = std::make_unique<FakeWindow>(*this, label);
        return *slot;
    }

    // ---- what the code did ----
    // Every event the code emitted, in order.
    const test_support::RecordingEvents& recorded() const { return recorded_; }
    std::size_t emitted(std::string_view name) const { return recorded_.count(name); }
    std::atomic<int> exits{0};
    std::atomic<int> exit_code{-1};
    // Raises an event from a page: the native listeners of its name run.
    void page_emits(const std::string& event, const nlohmann::json& payload) {
        std::vector<velmora::shell::EventHandler> handlers;
        {
            // The handlers are copied under the lock and run after it is released, so one may call
            // listen or unlisten without locking the mutex twice. A handler removed by an earlier
            // one in the same round still runs, as it is already in the copy.
            std::lock_guard lock(mutex_);
            for (auto& [id, l] : listeners_)
                if (l.first == event) handlers.push_back(l.second);
        }
        for (auto& h : handlers) h(payload);
    }
    std::size_t listeners_of(const std::string& event) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto& [id, l] : listeners_)
            if (l.first == event) ++n;
        return n;
    }

    // ---- App ----
    void exit(int code) override {
        // Stored before the count rises, so a thread that sees exits change also reads the code
        // that goes with it.
        exit_code = code;
        ++exits;
    }
    void restart() override {}
    // Runs the work on the calling thread and returns when it is done; no loop is involved.
    void block_on(std::function<void()> work) override { work(); }
    velmora::shell::Window* window(std::string_view label) override {
        // An unknown label gives null and creates nothing.
        auto it = window_map.find(std::string(label));
        return it == window_map.end() ? nullptr : it->second.get();
    }
    std::vector<velmora::shell::Window*> windows() override {
        std::vector<velmora::shell::Window*> out;
        for (auto& [l, w] : window_map) out.push_back(w.get());
        return out;
    }
    std::expected<velmora::shell::Window*, std::string> create_window(
        const velmora::shell::WindowConfig& config) override {
        // Only the label is taken from the config: size, visibility and decorations keep the
        // fake's defaults. It does not fail, and a label already in use replaces that window.
        return &add_window(config.label);
    }
    std::vector<Monitor> monitors() override { return monitor_list; }
    std::optional<Monitor> primary_monitor() override {
        // Guards the index as well as its presence, since a test may shorten monitor_list after
        // choosing a primary.
        if (!primary_index || *primary_index >= monitor_list.size()) return std::nullopt;
        return monitor_list[*primary_index];
    }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        // Records without calling the handlers added through listen; a test that wants them to run
        // uses page_emits.
        recorded_.emit(event, payload);
    }
    void emit_to(std::string_view window, std::string_view event,
                 const nlohmann::ordered_json& payload) override {
        recorded_.emit_to(window, event, payload);
    }
    int listen(std::string event, velmora::shell::EventHandler handler) override {
        std::lock_guard lock(mutex_);
        // Ids start at 1 and are not reused after unlisten, so an old id cannot remove a newer
        // listener. Several listeners may share one event name, and they run in the order they
        // were added.
        listeners_[++next_listener_] = {std::move(event), std::move(handler)};
        return next_listener_;
    }
    void unlisten(int id) override {
        std::lock_guard lock(mutex_);
        // An id that is not present is ignored.
        listeners_.erase(id);
    }
    velmora::state::StateRegistry& states() override { return states_; }
    const velmora::shell::AppContext& context() const override { return context_; }
    velmora::state::AppHandle& handle() override { return handle_; }
    std::expected<std::filesystem::path, std::string> app_config_dir() const override {
        return config_dir_;
    }
    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        return handle_.root();
    }
    std::expected<void, std::string> allow_asset_directory(const std::filesystem::path&,
                                                           bool) override {
        return {};
    }

    const std::filesystem::path& config_dir() const { return config_dir_; }

  private:
    // Guards listeners_ and next_listener_ alone; the monitor list and the window map have no
    // lock. Mutable so that the const listeners_of can take it.
    mutable std::mutex mutex_;
    test_support::RecordingEvents recorded_;
    std::map<int, std::pair<std::string, velmora::shell::EventHandler>> listeners_;
    int next_listener_ = 0;
    velmora::state::StateRegistry states_;
    velmora::shell::AppContext context_;
    test_support::TestAppHandle handle_;
    std::filesystem::path config_dir_;
};

// Defined after FakeApp because it reads the app's monitor list, which needs the complete type.
inline std::optional<Monitor> FakeWindow::current_monitor() const {
    if (no_monitor) return std::nullopt;
    if (monitor_override) return monitor_override;
    // The right and bottom edges are exclusive, so a corner at x 1920 belongs to the monitor that
    // starts there. The 64-bit sums keep the comparison signed: on a monitor at -1920 with width
    // 1920, a corner at -100 is compared with 0, where unsigned arithmetic would make it a huge
    // number.
    for (const Monitor& m : app_.monitor_list)
        if (position.x >= m.x && position.x < m.x + std::int64_t(m.width) && position.y >= m.y &&
            position.y < m.y + std::int64_t(m.height))
            return m;
    return std::nullopt;
}

// Runs the default main context (where App::run_on_main delivers) until
// `done` or the deadline.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // A steady clock, so a change of the system time neither shortens nor extends the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // done is tested before the deadline, so a condition that already holds returns true without
    // running the context.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE means do not block: with nothing pending the call returns at once and the deadline
        // is still checked.
        g_main_context_iteration(nullptr, FALSE);
        // Waits a millisecond between rounds so that the loop does not take a whole core and other
        // threads can proceed.
        g_usleep(1000);
    }
    return true;
}

}  // namespace fake_shell
