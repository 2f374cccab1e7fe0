// The running shell: windows by label, monitors, events to the pages, the
// shared-state registry, the path service, the asset scope and the main loop.
// Everything here except where said is for the main thread; run_on_main()
// moves work there from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_handle.h"
#include "state/events.h"
#include "state/registry.h"

namespace velmora::shell {

struct AppContext;
class Window;

// A monitor in physical pixels (the logical geometry of the window system
// times the scale factor).
struct Monitor {
    std::optional<std::string> name;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    double scale_factor = 1.0;
    std::int32_t work_x = 0, work_y = 0;
    std::uint32_t work_width = 0, work_height = 0;
};

// The properties of a window to create (the configured main window, or the
// windows the program opens at run time).
struct WindowConfig {
    std::string label;
    std::string url = "index.html";  // a path of the app's own origin
    std::string title = "Velmora";
    double width = 800, height = 600;  // logical pixels
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool transparent = false;
    bool shadow = true;
    bool drag_drop_enabled = false;
    bool zoom_hotkeys_enabled = false;
};

// Native listeners of events raised by pages or by native code.
using EventHandler = std::function<void(const nlohmann::json& payload)>;

class App : public state::EventSink {
public:
    ~App() override = default;

    // ---- main loop (any thread) ----
    static void run_on_main(std::function<void()> task);
    static bool on_main_thread();
    // Ends the process with `code` after the loop has stopped (any thread).
    virtual void exit(int code) = 0;
    // Restarts the program with its original arguments.
    virtual void restart() = 0;
    // Runs `work` on a worker thread and keeps the main loop iterating (windows
    // keep drawing) until it is done; for the set-up step's blocking work.
    virtual void block_on(std::function<void()> work) = 0;

    // ---- windows ----
    virtual Window* window(std::string_view label) = 0;
    virtual std::vector<Window*> windows() = 0;
    virtual std::expected<Window*, std::string> create_window(const WindowConfig& config) = 0;
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;

    // ---- events (any thread) ----
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override = 0;
    void emit_to(std::string_view label, std::string_view event,
                 const nlohmann::ordered_json& payload) override = 0;
    // Native listeners; they run on the main thread.
    virtual int listen(std::string event, EventHandler handler) = 0;
    virtual void unlisten(int id) = 0;

    // ---- state, identity, paths ----
    virtual state::StateRegistry& states() = 0;
    virtual const AppContext& context() const = 0;
    // The application handle given to commands (version and platform folders).
    virtual state::AppHandle& handle() = 0;
    virtual std::expected<std::filesystem::path, std::string> app_config_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;

    // Adds a folder to the asset protocol's scope; the error text on failure.
    virtual std::expected<void, std::string> allow_asset_directory(const std::filesystem::path& dir,
                                                                   bool recursive) = 0;
};

}  // namespace velmora::shell
