// The shell's implementation of App: it owns the windows, the plugin command
// table, the event hub, the asset scope and the web context, and routes every
// call a page makes. Internal to the shell; the rest of the program sees App.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "shell/app.h"
#include "shell/asset_scope.h"
#include "shell/bridge_answers.h"
#include "shell/builder.h"
#include "shell/context.h"
#include "shell/event_hub.h"
#include "shell/paths.h"
#include "shell/plugin.h"
#include "shell/window.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace velmora::shell {

class WindowImpl;

// What a page sent: the command and its arguments (a JSON value, or bytes
// when the page passed an ArrayBuffer or a typed array).
struct IpcRequest {
    std::string command;
    std::variant<nlohmann::json, commands::RawBytes> args;
};

// Answers one page call: ok with the JSON text of the value, or a failure
// with the JSON text of the error (a string). Callable once, from any thread.
using IpcReply = std::function<void(bool ok, std::string json_text)>;

struct ShellParts {
    AppContext context;
    std::unique_ptr<state::StateRegistry> states;
    std::vector<std::unique_ptr<Plugin>> plugins;  // the shell's own first
    SetupHook setup;
    InvokeHandler invoke;
    WindowEventHandler window_events;
    WebKitWebContext* web_context = nullptr;  // owned (one reference)
    bool automation = false;
};

class ShellApp final : public App, public Shell {
  public:
    explicit ShellApp(ShellParts parts);
    ~ShellApp() override;

    // ---- Shell ----
    App& app() override { return *this; }
    [[noreturn]] void run() override;

    // ---- App ----
    void exit(int code) override;
    void restart() override;
    void block_on(std::function<void()> work) override;
    Window* window(std::string_view label) override;
    std::vector<Window*> windows() override;
    std::expected<Window*, std::string> create_window(const WindowConfig& config) override;
    std::vector<Monitor> monitors() override;
    std::optional<Monitor> primary_monitor() override;
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void emit_to(std::string_view label, std::string_view event,
                 const nlohmann::ordered_json& payload) override;
    int listen(std::string event, EventHandler handler) override;
    void unlisten(int id) override;
    state::StateRegistry& states() override { return *states_; }
    const AppContext& context() const override { return context_; }
    state::AppHandle& handle() override { return handle_; }
    std::expected<std::filesystem::path, std::string> app_config_dir() const override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    std::expected<void, std::string> allow_asset_directory(const std::filesystem::path& dir,
                                                           bool recursive) override;

    // ---- internal ----
    WebKitWebContext* web_context() const { return web_context_; }
    bool automation() const { return automation_; }
    // The secret every bridge message carries; only the injected script knows it.
    const std::string& ipc_token() const { return ipc_token_; }
    EventHub& events() { return events_; }
    AssetScope& asset_scope() { return asset_scope_; }
    LargeAnswers& large_answers() { return large_answers_; }
    // The living window whose webview is `view`, or none.
    WindowImpl* window_of(const WebKitWebView* view);
    // Whether a living window still shows page number `page`.
    bool shows_page(std::uint64_t page) const;

    // A call from the page of `window` (main thread): shell and plugin keys
    // pass the permission check, everything else goes to the invoke handler.
    void route_call(WindowImpl& window, IpcRequest request, IpcReply reply);

    // From the windows (main thread).
    void window_event(WindowImpl& window, const WindowEvent& event);
    void window_destroyed(WindowImpl& window);

    // Delivers an event to the pages that listen for it (every window, or the
    // one labelled `target`) and to the native listeners. Main thread.
    void deliver_event(std::optional<std::string> target, std::string event,
                       std::string payload_json);

  private:
    void route_plugin_call(WindowImpl& window, IpcRequest request, IpcReply reply);
    void create_configured_windows();
    void connect_automation();
    [[noreturn]] void finish_process();

    AppContext context_;
    std::unique_ptr<state::StateRegistry> states_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::unordered_map<std::string, PluginHandler> plugin_commands_;  // "plugin:x|y"
    SetupHook setup_;
    InvokeHandler invoke_;
    WindowEventHandler window_events_;
    WebKitWebContext* web_context_ = nullptr;
    bool automation_ = false;
    std::string ipc_token_;
    ShellAppHandle handle_;
    EventHub events_;
    AssetScope asset_scope_;
    LargeAnswers large_answers_;
    // Windows in creation order; a destroyed window leaves at once and is
    // deleted from an idle callback, after the signal that reported it.
    std::vector<std::unique_ptr<WindowImpl>> windows_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> restart_requested_{false};
    bool running_loop_ = false;
    bool quit_requested_ = false;
};

}  // namespace velmora::shell
