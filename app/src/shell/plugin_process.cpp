// The "process" plugin: the pages end or restart the program.
#include "shell/plugin_process.h"

#include "shell/app.h"
#include "shell/plugin_args.h"

namespace velmora::shell {

std::vector<std::pair<std::string, PluginHandler>> ProcessPlugin::commands() {
    using OJson = nlohmann::ordered_json;
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("exit", [](App& app, PluginCall call) {
        int code = 0;
        if (const auto* v = args::find(call, "code"); v && !v->is_null()) {
            if (!v->is_number_integer() || v->get<std::int64_t>() < INT32_MIN ||
                v->get<std::int64_t>() > INT32_MAX)
                return call.reply(std::unexpected(args::invalid(call, "code", "expected i32")));
            code = static_cast<int>(v->get<std::int64_t>());
        }
        // The answer goes out first; the page may not live to read it.
        call.reply(OJson(nullptr));
        app.exit(code);
    });
    out.emplace_back("restart", [](App& app, PluginCall call) {
        call.reply(OJson(nullptr));
        app.restart();
    });
    return out;
}

}  // namespace velmora::shell
