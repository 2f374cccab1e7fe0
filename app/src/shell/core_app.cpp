// The `app` plugin: what the pages may learn of the program's identity.
#include <nlohmann/json.hpp>

#include "shell/builder.h"
#include "shell/context.h"
#include "shell/core_plugins.h"
#include "shell/plugins.h"

namespace velmora::shell {

namespace {
using OJson = nlohmann::ordered_json;

PluginHandler answer_with(OJson (*value)(App&)) {
    return [value](App& app, PluginCall call) { call.reply(value(app)); };
}
}  // namespace

std::unique_ptr<Plugin> app_plugin() {
    std::vector<std::pair<std::string, PluginHandler>> commands;
    commands.emplace_back("version",
                          answer_with([](App& a) { return OJson(a.context().version); }));
    commands.emplace_back("name",
                          answer_with([](App& a) { return OJson(a.context().product_name); }));
    commands.emplace_back("identifier",
                          answer_with([](App& a) { return OJson(a.context().identifier); }));
    commands.emplace_back("shell_version",
                          answer_with([](App&) { return OJson(std::string(kShellVersion)); }));
    // The program ships as a plain executable; no package format is known.
    commands.emplace_back("bundle_type", answer_with([](App&) { return OJson(nullptr); }));
    commands.emplace_back("supports_multiple_windows",
                          answer_with([](App&) { return OJson(true); }));
    // App-level listeners (back button and the like) have no source on a
    // desktop; registering one is accepted and does nothing.
    commands.emplace_back("register_listener", answer_with([](App&) { return OJson(nullptr); }));
    commands.emplace_back("remove_listener", answer_with([](App&) { return OJson(nullptr); }));
    return std::make_unique<CommandTablePlugin>("app", std::move(commands));
}

std::vector<std::unique_ptr<Plugin>> core_plugins() {
    std::vector<std::unique_ptr<Plugin>> out;
    out.push_back(app_plugin());
    out.push_back(event_plugin());
    out.push_back(window_plugin());
    out.push_back(webview_plugin());
    out.push_back(path_plugin());
    out.push_back(resources_plugin());
    for (auto& p : resource_plugins()) out.push_back(std::move(p));
    return out;
}

}  // namespace velmora::shell
