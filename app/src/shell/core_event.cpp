// The `event` plugin: a page's listeners, and events a page raises for every
// window or for one window. Events raised by pages also reach the native
// listeners of App::listen.
#include <nlohmann/json.hpp>

#include "shell/core_plugins.h"
#include "shell/event_hub.h"
#include "shell/plugin_args.h"
#include "shell/shell_app.h"

namespace velmora::shell {

namespace {

using OJson = nlohmann::ordered_json;

args::Arg<std::string> event_name(const PluginCall& call) {
    auto event = args::text(call, "event");
    if (!event) return event;
    if (!is_valid_event_name(*event))
        return std::unexpected(args::invalid(
            call, "event",
            "an event name may only hold letters, digits and the characters -, /, : and _"));
    return event;
}

std::string payload_text(const PluginCall& call) {
    const auto* payload = args::find(call, "payload");
    if (payload == nullptr) return "null";
    return payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A target label, given as a text or as {"label": text}.
args::Arg<std::string> target_label(const PluginCall& call) {
    const auto* target = args::find(call, "target");
    if (target != nullptr && target->is_object()) {
        const auto* label = args::find(*target, "label");
        if (label != nullptr && label->is_string()) return label->get<std::string>();
    }
    if (target != nullptr && target->is_string()) return target->get<std::string>();
    return std::unexpected(args::invalid(call, "target", "expected a window label"));
}

}  // namespace

std::unique_ptr<Plugin> event_plugin() {
    std::vector<std::pair<std::string, PluginHandler>> commands;
    commands.emplace_back("listen", [](App& app, PluginCall call) {
        auto event = event_name(call);
        if (!event) return call.reply(std::unexpected(event.error()));
        auto id = args::integer(call, "handler");
        if (!id) return call.reply(std::unexpected(id.error()));
        static_cast<ShellApp&>(app).events().add_page_listener(call.window_label, *event, *id);
        call.reply(OJson(*id));
    });
    commands.emplace_back("unlisten", [](App& app, PluginCall call) {
        auto event = event_name(call);
        if (!event) return call.reply(std::unexpected(event.error()));
        auto id = args::integer(call, "eventId");
        if (!id) return call.reply(std::unexpected(id.error()));
        static_cast<ShellApp&>(app).events().remove_page_listener(call.window_label, *event, *id);
        call.reply(OJson(nullptr));
    });
    commands.emplace_back("emit", [](App& app, PluginCall call) {
        auto event = event_name(call);
        if (!event) return call.reply(std::unexpected(event.error()));
        // Answered first: a listener in the same page sees the event after
        // its emit() has resolved.
        call.reply(OJson(nullptr));
        static_cast<ShellApp&>(app).deliver_event(std::nullopt, *event, payload_text(call));
    });
    commands.emplace_back("emit_to", [](App& app, PluginCall call) {
        auto event = event_name(call);
        if (!event) return call.reply(std::unexpected(event.error()));
        auto target = target_label(call);
        if (!target) return call.reply(std::unexpected(target.error()));
        call.reply(OJson(nullptr));
        static_cast<ShellApp&>(app).deliver_event(*target, *event, payload_text(call));
    });
    return std::make_unique<CommandTablePlugin>("event", std::move(commands));
}

}  // namespace velmora::shell
