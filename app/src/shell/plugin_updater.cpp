// The "updater" plugin: hands its calls to the program's updater.
#include "shell/plugin_updater.h"

#include "shell/app.h"

namespace velmora::shell {

// Builds a table of closures, each holding a pointer to one UpdaterHandoff method. The handoff is
// looked up at call time, not when the table is built, so an updater registered later is still
// found. Until then each command answers with an error.
std::vector<std::pair<std::string, PluginHandler>> UpdaterPlugin::commands() {
    using Method = void (UpdaterHandoff::*)(App&, PluginCall);
    auto hand_off = [](Method method) -> PluginHandler {
        return [method](App& app, PluginCall call) {
            auto updater = app.states().try_get<UpdaterHandoff>();
            if (!updater) return call.reply(std::unexpected(std::string(kNoUpdaterText)));
            ((*updater).*method)(app, std::move(call));
        };
    };
    return {
        {"check", hand_off(&UpdaterHandoff::check)},
        {"download", hand_off(&UpdaterHandoff::download)},
        {"download_and_install", hand_off(&UpdaterHandoff::download_and_install)},
        {"install", hand_off(&UpdaterHandoff::install)},
    };
}

}  // namespace velmora::shell
