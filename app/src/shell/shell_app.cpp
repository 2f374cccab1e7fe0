// The running shell: routing of page calls, windows, events, the asset scope
// and the end of the process.
#include "shell/shell_app.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "shell/app_scheme.h"
#include "shell/asset_protocol.h"
#include "shell/bridge.h"
#include "shell/window_impl.h"
#include "vl_core/log.h"

namespace velmora::shell {

namespace {

// Runs the GTK shell from construction to the end of the process. The constructor fills the
// command table and the asset scope; run() then readies the plugins, opens the configured windows,
// calls the set-up hook and enters the GTK loop, after which finish_process() exits or re-executes
// the program. A page call enters at route_call and goes either through the permission check to a
// plugin handler or to the invoke handler. Events become JSON text on the caller's thread and are
// delivered on the main thread. windows_ has no lock, so code that touches it belongs on the main
// thread.
constexpr const char* kLogTarget = "velmora_lib::shell";
// The application name WebDriver sessions match their browserName against.
constexpr const char* kAutomationName = "velmora";

// Compact one-line JSON. Invalid UTF-8 is replaced instead of making dump() throw, so text from
// outside cannot break an answer.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The formatted text converts to a JSON string, so the result carries its own quotes, as a failed
// IpcReply requires.
std::string not_found(std::string_view command) {
    return json_text(fmt::format("Command {} not found", command));
}

bool is_valid_label(std::string_view label) {
    // The same alphabet as event names: labels travel in event targets.
    return is_valid_event_name(label);
}

// The kernel ends each argument with a NUL, so "app\0\0-x\0" gives "app", "" and "-x": empty
// arguments survive. A last piece without its NUL is still taken.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) args.push_back(current);
    return args;
}

// Replaces the process with a fresh start of the program with the same
// arguments. Every inherited descriptor is closed on exec, or the new
// process would find its own instance lock still held.
[[noreturn]] void exec_self() {
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(fds);
        while (dirent* entry = ::readdir(fds)) {
            int fd = std::atoi(entry->d_name);
            // Standard input, output and error stay open for the new process. The entries "." and
            // ".." become 0 through atoi and are skipped by the same test. The directory's own
            // descriptor is left to closedir.
            if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::closedir(fds);
    }
    std::vector<std::string> args = own_arguments();
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Exec discards the stdio buffers of the old image, so pending output has to be written first.
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv.data());
    vl_core::log::error(kLogTarget, "[shell] restart failed: {}", std::strerror(errno));
    std::exit(1);
}

// Takes over the pointer that window_destroyed released from its unique_ptr. G_SOURCE_REMOVE makes
// the idle source run once; a second run would delete the window twice.
gboolean delete_window_later(gpointer window) {
    delete static_cast<WindowImpl*>(window);
    return G_SOURCE_REMOVE;
}

// Hands the session a view that already exists instead of making one: the window labelled "main",
// else the first living window, else null.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer app_ptr) {
    auto* app = static_cast<ShellApp*>(app_ptr);
    Window* w = app->window("main");
    if (w == nullptr) {
        auto all = app->windows();
        if (!all.empty()) w = all.front();
    }
    return w ? w->webview() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer app_ptr) {
    auto* app = static_cast<ShellApp*>(app_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kAutomationName);
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that do not parse keep their 0: "1.4" gives 1, 4, 0, and "2.0.1-beta" gives 2, 0, 1.
    std::sscanf(app->context().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
    vl_core::log::info(kLogTarget, "[shell] automation session started");
}

}  // namespace

// Members are initialised in the order the class declares them. handle_ reads context_, not
// parts.context, which has been moved from by then, so context_ must stay declared before it.
ShellApp::ShellApp(ShellParts parts)
    : context_(std::move(parts.context)),
      states_(std::move(parts.states)),
      plugins_(std::move(parts.plugins)),
      setup_(std::move(parts.setup)),
      invoke_(std::move(parts.invoke)),
      window_events_(std::move(parts.window_events)),
      web_context_(parts.web_context),
      automation_(parts.automation),
      ipc_token_(new_ipc_token()),
      handle_(context_.version, context_.identifier) {
    // Keys take the form "plugin:updater|check", the same text a page sends, so routing is a
    // single lookup. emplace leaves an existing key alone, so the earlier plugin wins a clash.
    for (auto& plugin : plugins_) {
        std::string prefix = "plugin:" + std::string(plugin->name()) + "|";
        for (auto& [command, handler] : plugin->commands())
            plugin_commands_.emplace(prefix + command, std::move(handler));
    }

    auto app_data = handle_.app_data_dir();
    auto data_home = paths::data_home();
    for (const std::string& pattern : context_.asset_scope) {
        // Only a pattern that begins with a variable whose folder is unknown is skipped; the
        // others still apply. The empty paths passed below as fallbacks thus stand in for a folder
        // the pattern does not begin with.
        bool needs_app_data = pattern.starts_with("$APPDATA");
        bool needs_data = !needs_app_data && pattern.starts_with("$DATA");
        if ((needs_app_data && !app_data) || (needs_data && !data_home)) {
            vl_core::log::warn(kLogTarget, "[shell] asset scope pattern `{}` skipped: {}", pattern,
                               needs_app_data ? app_data.error() : data_home.error());
            continue;
        }
        asset_scope_.allow_pattern(
            expand_scope_variables(pattern, app_data.value_or(std::filesystem::path()),
                                   data_home.value_or(std::filesystem::path())));
    }

    // Both schemes receive this object, so they are registered once the command table and the
    // asset scope are filled.
    register_app_scheme(web_context_, *this);
    register_asset_scheme(web_context_, *this);
    if (automation_) connect_automation();
}

ShellApp::~ShellApp() {
    // Members are destroyed only after this body, so without the explicit clear the windows would
    // still exist when the shell gives up its reference to the web context.
    windows_.clear();
    if (web_context_) g_object_unref(web_context_);
}

void ShellApp::connect_automation() {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
}

// ---- running -----------------------------------------------------------------

void ShellApp::run() {
    // The order is a contract: plugins are ready before a window can load a page, and the set-up
    // hook already finds the configured windows. A failed hook throws out of run(), so
    // finish_process() is not reached.
    for (auto& plugin : plugins_) plugin->on_ready(*this);
    create_configured_windows();
    if (setup_) {
        auto done = setup_(*this);
        if (!done)
            throw std::runtime_error(
                fmt::format("error encountered during the set-up step: {}", done.error()));
    }
    // An exit() handled before this point could only set the flag, as there was no loop to quit.
    // Entering gtk_main() regardless would lose that request.
    if (!quit_requested_) {
        running_loop_ = true;
        gtk_main();
        running_loop_ = false;
    }
    finish_process();
}

void ShellApp::create_configured_windows() {
    for (const WindowConfig& config : context_.windows) {
        // A window that fails is logged and the loop goes on, so one bad entry does not keep the
        // others from opening.
        auto created = create_window(config);
        if (!created)
            vl_core::log::error(kLogTarget, "[shell] configured window `{}` not created: {}",
                                config.label, created.error());
    }
}

void ShellApp::exit(int code) {
    // Returns to the caller; the process ends later, when run() leaves the loop. The code is
    // atomic because it is stored on the calling thread, while the two plain flags are touched on
    // the main thread.
    exit_code_ = code;
    run_on_main([this] {
        quit_requested_ = true;
        if (running_loop_) gtk_main_quit();
    });
}

void ShellApp::restart() {
    // Set before exit() so that the main thread sees it when it finishes. finish_process() tests
    // it ahead of the exit code, so a restart wins over a later exit(3).
    restart_requested_ = true;
    exit(0);
}

void ShellApp::finish_process() {
    // Windows go first, so the pages' processes end with their views.
    windows_.clear();
    // Lets GTK handle what closing the windows queued. FALSE keeps each round from blocking, and
    // the limit of 100 stops a source that is always pending from holding up the exit.
    for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    if (restart_requested_) exec_self();
    std::fflush(nullptr);
    std::exit(exit_code_.load());
}

// ---- windows -----------------------------------------------------------------

Window* ShellApp::window(std::string_view label) {
    // Windows that are no longer alive are passed over, so their label is free for create_window.
    // The result is a borrowed pointer.
    for (auto& w : windows_)
        if (w->alive() && w->label() == label) return w.get();
    return nullptr;
}

std::vector<Window*> ShellApp::windows() {
    std::vector<Window*> out;
    for (auto& w : windows_)
        if (w->alive()) out.push_back(w.get());
    return out;
}

std::expected<Window*, std::string> ShellApp::create_window(const WindowConfig& config) {
    // Tested first because the label lookup below reads the unlocked window list.
    if (!on_main_thread())
        return std::unexpected(std::string("windows are created on the main thread"));
    if (!is_valid_label(config.label))
        return std::unexpected(fmt::format(
            "the window label `{}` may only hold letters, digits and -, /, : and _", config.label));
    if (window(config.label) != nullptr)
        return std::unexpected(fmt::format("a window labelled `{}` already exists", config.label));
    windows_.push_back(std::make_unique<WindowImpl>(*this, config));
    // The list may reallocate as it grows, but the windows are held by pointer, so addresses
    // handed out earlier stay valid.
    return windows_.back().get();
}

void ShellApp::window_event(WindowImpl& window, const WindowEvent& event) {
    if (window_events_) window_events_(*this, window, event);
}

WindowImpl* ShellApp::window_of(const WebKitWebView* view) {
    if (view == nullptr) return nullptr;
    for (auto& w : windows_)
        if (w->alive() && w->webview() == view) return w.get();
    return nullptr;
}

bool ShellApp::shows_page(std::uint64_t page) const {
    return std::any_of(windows_.begin(), windows_.end(),
                       [page](const auto& w) { return w->alive() && w->page() == page; });
}

void ShellApp::window_destroyed(WindowImpl& window) {
    // Listeners go by label and stored answers by page number. Clearing them here keeps a later
    // window with the same label from inheriting the old page's listeners.
    events_.clear_page(window.label());
    large_answers_.drop_page(window.page());
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const auto& w) { return w.get() == &window; });
    if (it == windows_.end()) return;
    // Deleted after the destroy signal that reported it has returned.
    g_idle_add(delete_window_later, it->release());
    // Only the emptied unique_ptr is erased. Without the release() above, this would delete the
    // window inside its own signal.
    windows_.erase(it);
    // With its last window gone the program has nothing left to show.
    if (windows_.empty()) exit(0);
}

std::vector<Monitor> ShellApp::monitors() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_from_gdk(m));
    return out;
}

std::optional<Monitor> ShellApp::primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    // GDK may know no primary monitor even with a display open, so callers must handle an empty
    // result.
    GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!m) return std::nullopt;
    return monitor_from_gdk(m);
}

// ---- events --------------------------------------------------------------------

void ShellApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!is_valid_event_name(event)) {
        vl_core::log::warn(kLogTarget, "[shell] event with an invalid name dropped: {}", event);
        return;
    }
    // Serialised before the hop to the main thread, so the caller may change or drop the payload
    // as soon as emit() returns.
    std::string text =
        payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    run_on_main([this, name = std::string(event), text = std::move(text)]() mutable {
        deliver_event(std::nullopt, std::move(name), std::move(text));
    });
}

void ShellApp::emit_to(std::string_view label, std::string_view event,
                       const nlohmann::ordered_json& payload) {
    if (!is_valid_event_name(event)) {
        vl_core::log::warn(kLogTarget, "[shell] event with an invalid name dropped: {}", event);
        return;
    }
    std::string text =
        payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The label and name are views, so they are copied into strings the queued call owns.
    run_on_main([this, target = std::string(label), name = std::string(event),
                 text = std::move(text)]() mutable {
        deliver_event(std::move(target), std::move(name), std::move(text));
    });
}

void ShellApp::deliver_event(std::optional<std::string> target, std::string event,
                             std::string payload_json) {
    // json_text quotes the name as a string literal for the script, which is built once and shared
    // by all receiving windows.
    std::string script = event_dispatch_script(json_text(event), payload_json);
    for (auto& w : windows_) {
        if (!w->alive() || (target && w->label() != *target)) continue;
        // The URL is tested at delivery, so a page outside the app origin gets no event even if
        // its window label still has listeners.
        if (!events_.page_listens(w->label(), event) || !is_app_url(w->url())) continue;
        w->eval_js(script);
    }
    // The target narrows pages only: native listeners also run for an event sent with emit_to,
    // even when no window has that label.
    auto handlers = events_.native_handlers(event);
    if (handlers.empty()) return;
    // Parsed only when a native listener exists, with exceptions off; unreadable text reaches the
    // handlers as null. This type sorts object keys, so {"b":1,"a":2} reads a before b here, while
    // pages get the original order.
    nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) payload = nullptr;
    for (auto& handler : handlers) handler(payload);
}

int ShellApp::listen(std::string event, EventHandler handler) {
    return events_.add_native(std::move(event), std::move(handler));
}

void ShellApp::unlisten(int id) {
    events_.remove_native(id);
}

// ---- page calls --------------------------------------------------------------

void ShellApp::route_call(WindowImpl& window, IpcRequest request, IpcReply reply) {
    if (request.command.starts_with("plugin:")) {
        route_plugin_call(window, std::move(request), std::move(reply));
        return;
    }
    // Copied because request.command is moved into the invocation below and the name is still
    // needed for the error.
    std::string name = request.command;
    if (!invoke_) {
        reply(false, not_found(name));
        return;
    }
    commands::Invocation invocation;
    invocation.command = std::move(request.command);
    invocation.payload = std::move(request.args);
    invocation.window_label = window.label();
    invocation.app = &handle_;
    invocation.states = states_.get();
    invocation.events = this;
    invocation.reply = reply;
    // reply was copied into the invocation and may be called once, so the invoke handler must
    // return false only when it has not answered.
    if (!invoke_(std::move(invocation))) reply(false, not_found(name));
}

void ShellApp::route_plugin_call(WindowImpl& window, IpcRequest request, IpcReply reply) {
    const std::string& key = request.command;
    std::size_t bar = key.find('|');
    constexpr std::size_t kPrefixLength = 7;  // "plugin:"
    // For "plugin:store|get" the bar is at 12, giving plugin "store" and command "get".
    // "plugin:|get" and "plugin:store|" are rejected for an empty half. Only the first bar splits,
    // so later ones belong to the command.
    if (bar == std::string::npos || bar == kPrefixLength || bar + 1 == key.size()) {
        reply(false, not_found(key));
        return;
    }
    // No permission set means that every plugin call is refused, not that every call is open.
    if (context_.permissions == nullptr) {
        reply(false, json_text(fmt::format("{} not allowed: no permission set", key)));
        return;
    }
    // Comes before the table lookup, so a key that is not permitted gets the permission error even
    // when no plugin has it.
    auto allowed = context_.permissions->check(key, window.label());
    if (!allowed) {
        vl_core::log::debug(kLogTarget, "[shell] {} refused for window `{}`", key, window.label());
        reply(false, json_text(allowed.error()));
        return;
    }
    auto handler = plugin_commands_.find(key);
    if (handler == plugin_commands_.end()) {
        reply(false, not_found(key));
        return;
    }
    auto* args = std::get_if<nlohmann::json>(&request.args);
    if (args == nullptr) {
        reply(false, json_text(fmt::format("{} takes JSON arguments, not bytes", key)));
        return;
    }

    PluginCall call;
    call.key = key;
    call.plugin = key.substr(kPrefixLength, bar - kPrefixLength);
    call.command = key.substr(bar + 1);
    // Missing arguments arrive as null; handlers get an empty object instead and can look up
    // fields directly.
    call.args = args->is_null() ? nlohmann::json::object() : std::move(*args);
    call.window_label = window.label();
    call.scope_allow = std::move(*allowed);
    // Captures reply by value, so a handler may keep the call and answer after this function has
    // returned.
    call.reply = [reply](PluginAnswer answer) {
        if (answer)
            reply(true,
                  answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        else
            reply(false, json_text(answer.error()));
    };
    handler->second(*this, std::move(call));
}

// ---- paths and scope ---------------------------------------------------------

std::expected<std::filesystem::path, std::string> ShellApp::app_config_dir() const {
    return handle_.app_config_dir();
}

std::expected<std::filesystem::path, std::string> ShellApp::resource_dir() const {
    return paths::executable_dir();
}

std::expected<void, std::string> ShellApp::allow_asset_directory(const std::filesystem::path& dir,
                                                                 bool recursive) {
    // Adds to the same scope the constructor filled from the configured patterns.
    return asset_scope_.allow_directory(dir, recursive);
}

}  // namespace velmora::shell
