// Shell and plugin commands ("plugin:<name>|<command>") as the pages invoke
// them. The shell checks every call against the calling window's permission
// set, then hands it to the handler its plugin registered. Handlers run on the
// main thread; a handler that blocks must move its work to the runtime and
// answer later. Every call is answered exactly once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

class App;

using PluginAnswer = std::expected<nlohmann::ordered_json, std::string>;

struct PluginCall {
    std::string key;           // "plugin:store|set"
    std::string plugin;        // "store"
    std::string command;       // "set"
    nlohmann::json args;       // the payload (an object; empty object when none)
    std::string window_label;  // the calling window
    // For scoped commands: the allowed values ({"url": ...} or {"path": ...}) of
    // every kept grant's command scope together with the plugin's global scope.
    std::vector<nlohmann::json> scope_allow;
    // Answers the page; callable once, from any thread.
    std::function<void(PluginAnswer)> reply;
};

using PluginHandler = std::function<void(App& app, PluginCall call)>;

class Plugin {
public:
    virtual ~Plugin() = default;
    // The plugin's name as it appears in command keys ("store", "window", ...).
    virtual std::string_view name() const = 0;
    // The plugin's commands by name.
    virtual std::vector<std::pair<std::string, PluginHandler>> commands() = 0;
    // Called once on the main thread when the main loop is ready, before the
    // configured windows are created and before the set-up step.
    virtual void on_ready(App& /*app*/) {}
};

}  // namespace velmora::shell
