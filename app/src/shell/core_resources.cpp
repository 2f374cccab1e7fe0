// The `resources` plugin: a page drops an object it holds by id.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shell/core_plugins.h"
#include "shell/plugin_args.h"
#include "shell/resources.h"

namespace velmora::shell {

std::unique_ptr<Plugin> resources_plugin() {
    std::vector<std::pair<std::string, PluginHandler>> commands;
    commands.emplace_back("close", [](App&, PluginCall call) {
        auto id = args::rid(call);
        if (!id) return call.reply(std::unexpected(id.error()));
        if (!resource_table().close(*id))
            return call.reply(std::unexpected(fmt::format("resource id {} is invalid", *id)));
        call.reply(nlohmann::ordered_json(nullptr));
    });
    return std::make_unique<CommandTablePlugin>("resources", std::move(commands));
}

}  // namespace velmora::shell
