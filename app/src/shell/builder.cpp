// Building the shell: GTK on X11, the persistent web context under the app's
// data folder, automation for WebDriver when asked for, and the plugin list
// with the shell's own plugins first.
#include "shell/builder.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "shell/core_plugins.h"
#include "shell/shell_app.h"
#include "util/private_files.h"
#include "vl_core/log.h"

namespace velmora::shell {

void set_main_thread();

namespace {

constexpr const char* kLogTarget = "velmora_lib::shell";

bool env_is_one(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The "--automation" switch on the command line, or VL_AUTOMATION=1.
bool automation_requested() {
    if (env_is_one("VL_AUTOMATION")) return true;
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (!f) return false;
    std::string arg;
    bool found = false;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
        if (c == '\0') {
            if (arg == "--automation") found = true;
            arg.clear();
        } else {
            arg.push_back(static_cast<char>(c));
        }
    }
    std::fclose(f);
    return found || arg == "--automation";
}

// Cookies, local storage and caches of the pages persist between runs, in
// the app's own folders.
WebKitWebContext* persistent_web_context(const ShellAppHandle& handle) {
    auto data = handle.app_data_dir();
    auto cache = handle.app_cache_dir();
    if (!data || !cache) {
        vl_core::log::warn(kLogTarget,
                           "[shell] no data folder for the web views ({}); their data "
                           "will not be kept",
                           data ? cache.error() : data.error());
        return webkit_web_context_new_ephemeral();
    }
    std::string data_dir = (*data / "webview").string();
    std::string cache_dir = (*cache / "webview").string();
    // Cookies and local storage of the pages are the owner's alone, as is
    // everything else in the program's folders.
    for (const std::string& dir : {data_dir, cache_dir}) {
        std::error_code ec;
        util::create_private_dirs(dir, ec);
        if (ec)
            vl_core::log::warn(kLogTarget, "[shell] 无法创建网页数据文件夹 {}: {}", dir,
                               ec.message());
    }
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

}  // namespace

Builder::Builder() : states_(std::make_unique<state::StateRegistry>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_events_ = std::move(handler);
    return *this;
}

std::expected<std::unique_ptr<Shell>, BuildError> Builder::build(AppContext context) {
    // For the tests of the start-failure path.
    if (env_is_one("VL_FORCE_BUILD_FAILURE"))
        return std::unexpected(BuildError{"the build was made to fail (VL_FORCE_BUILD_FAILURE=1)"});

    std::vector<std::unique_ptr<Plugin>> plugins = core_plugins();
    for (auto& p : plugins_) plugins.push_back(std::move(p));
    plugins_.clear();
    std::set<std::string, std::less<>> names;
    for (const auto& p : plugins) {
        if (!p) return std::unexpected(BuildError{"a plugin slot is empty"});
        if (!names.emplace(p->name()).second)
            return std::unexpected(
                BuildError{"the plugin `" + std::string(p->name()) + "` is registered twice"});
    }

    set_main_thread();
    // Global shortcuts and window placement need X11; GTK would otherwise
    // take Wayland where it finds it.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(BuildError{"GTK could not be initialised: no X11 display"});

    ShellAppHandle handle(context.version, context.identifier);
    ShellParts parts;
    parts.web_context = persistent_web_context(handle);
    parts.automation = automation_requested();
    parts.context = std::move(context);
    parts.states = std::move(states_);
    states_ = std::make_unique<state::StateRegistry>();
    parts.plugins = std::move(plugins);
    parts.setup = std::move(setup_);
    parts.invoke = std::move(invoke_);
    parts.window_events = std::move(window_events_);
    if (parts.automation) vl_core::log::info(kLogTarget, "[shell] automation allowed");
    return std::make_unique<ShellApp>(std::move(parts));
}

}  // namespace velmora::shell
