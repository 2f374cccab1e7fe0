// The `webview` plugin: the webviews (one per window) and their geometry.
#include <nlohmann/json.hpp>

#include "shell/core_plugins.h"
#include "shell/plugin_args.h"
#include "shell/window.h"

namespace velmora::shell {

namespace {

using OJson = nlohmann::ordered_json;

std::expected<Window*, std::string> target(App& app, const PluginCall& call) {
    auto label = args::opt_text(call, "label");
    if (!label) return std::unexpected(label.error());
    std::string name = label->value_or(call.window_label);
    Window* w = app.window(name);
    if (w == nullptr) return std::unexpected("webview `" + name + "` not found");
    return w;
}

}  // namespace

std::unique_ptr<Plugin> webview_plugin() {
    std::vector<std::pair<std::string, PluginHandler>> commands;
    commands.emplace_back("get_all_webviews", [](App& app, PluginCall call) {
        OJson list = OJson::array();
        for (Window* w : app.windows())
            list.push_back(OJson{{"label", w->label()}, {"windowLabel", w->label()}});
        call.reply(list);
    });
    commands.emplace_back("webview_position", [](App& app, PluginCall call) {
        auto w = target(app, call);
        if (!w) return call.reply(std::unexpected(w.error()));
        PhysicalPosition p = (*w)->webview_position();
        call.reply(OJson{{"x", p.x}, {"y", p.y}});
    });
    commands.emplace_back("webview_size", [](App& app, PluginCall call) {
        auto w = target(app, call);
        if (!w) return call.reply(std::unexpected(w.error()));
        PhysicalSize s = (*w)->webview_size();
        call.reply(OJson{{"width", s.width}, {"height", s.height}});
    });
#ifndef NDEBUG
    // The inspector exists only in debug builds; release builds do not know
    // the command.
    commands.emplace_back("internal_toggle_devtools", [](App& app, PluginCall call) {
        auto w = target(app, call);
        if (!w) return call.reply(std::unexpected(w.error()));
        (*w)->toggle_devtools();
        call.reply(OJson(nullptr));
    });
#endif
    return std::make_unique<CommandTablePlugin>("webview", std::move(commands));
}

}  // namespace velmora::shell
