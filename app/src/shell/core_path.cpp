// The `path` plugin: path texts and the platform folders by id.
#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "shell/context.h"
#include "shell/core_plugins.h"
#include "shell/path_ops.h"
#include "shell/paths.h"
#include "shell/plugin_args.h"

namespace velmora::shell {

namespace {

using OJson = nlohmann::ordered_json;

args::Arg<std::vector<std::string>> text_list(const PluginCall& call, std::string_view key) {
    auto v = args::required(call, key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_array()) return std::unexpected(args::invalid(call, key, "expected a list"));
    std::vector<std::string> out;
    for (const auto& item : **v) {
        if (!item.is_string())
            return std::unexpected(args::invalid(call, key, "expected a list of strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

using TextOp = std::string (*)(std::string_view);

PluginHandler on_path(TextOp op) {
    return [op](App&, PluginCall call) {
        auto path = args::text(call, "path");
        if (!path) return call.reply(std::unexpected(path.error()));
        call.reply(OJson(op(*path)));
    };
}

std::string cwd() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string("/");
}

}  // namespace

std::unique_ptr<Plugin> path_plugin() {
    std::vector<std::pair<std::string, PluginHandler>> commands;
    commands.emplace_back("normalize",
                          on_path([](std::string_view p) { return path_ops::normalize(p); }));
    commands.emplace_back("dirname",
                          on_path([](std::string_view p) { return path_ops::dirname(p); }));
    commands.emplace_back("extname",
                          on_path([](std::string_view p) { return path_ops::extname(p); }));
    commands.emplace_back("is_absolute", [](App&, PluginCall call) {
        auto path = args::text(call, "path");
        if (!path) return call.reply(std::unexpected(path.error()));
        call.reply(OJson(path_ops::is_absolute(*path)));
    });
    commands.emplace_back("basename", [](App&, PluginCall call) {
        auto path = args::text(call, "path");
        if (!path) return call.reply(std::unexpected(path.error()));
        auto ext = args::opt_text(call, "ext");
        if (!ext) return call.reply(std::unexpected(ext.error()));
        call.reply(OJson(path_ops::basename(*path, *ext)));
    });
    commands.emplace_back("join", [](App&, PluginCall call) {
        auto parts = text_list(call, "paths");
        if (!parts) return call.reply(std::unexpected(parts.error()));
        call.reply(OJson(path_ops::join(*parts)));
    });
    commands.emplace_back("resolve", [](App&, PluginCall call) {
        auto parts = text_list(call, "paths");
        if (!parts) return call.reply(std::unexpected(parts.error()));
        call.reply(OJson(path_ops::resolve(*parts, cwd())));
    });
    // {"directory": folder id, "path": optional text below it}
    commands.emplace_back("resolve_directory", [](App& app, PluginCall call) {
        auto id = args::text(call, "directory");
        if (!id) return call.reply(std::unexpected(id.error()));
        auto below = args::opt_text(call, "path");
        if (!below) return call.reply(std::unexpected(below.error()));
        auto dir = paths::resolve_directory(*id, app.context().identifier);
        if (!dir) return call.reply(std::unexpected(dir.error()));
        std::string out = dir->string();
        if (*below && !(*below)->empty()) out = path_ops::join({out, **below});
        call.reply(OJson(out));
    });
    return std::make_unique<CommandTablePlugin>("path", std::move(commands));
}

}  // namespace velmora::shell
