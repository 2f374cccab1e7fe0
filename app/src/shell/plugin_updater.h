// The updater plugin's commands (check, download, download_and_install,
// install) belong to the program's own updater, which checks the configured
// endpoints, downloads with resume and verifies the signature. The plugin
// only hands each call to the UpdaterHandoff registered in the shell's state
// registry (app.states().manage<UpdaterHandoff>(...)); until one is there,
// the calls fail with kNoUpdaterText.
#pragma once

#include <string_view>

#include "shell/plugin.h"

namespace velmora::shell {

inline constexpr std::string_view kNoUpdaterText = "更新由应用内更新器负责";

// Implemented by the updater. Each method answers its call exactly once,
// through call.reply, from any thread; the endpoints and the public key are
// in app.context().
class UpdaterHandoff {
  public:
    virtual ~UpdaterHandoff() = default;
    virtual void check(App& app, PluginCall call) = 0;
    virtual void download(App& app, PluginCall call) = 0;
    virtual void download_and_install(App& app, PluginCall call) = 0;
    virtual void install(App& app, PluginCall call) = 0;
};

class UpdaterPlugin : public Plugin {
  public:
    std::string_view name() const override { return "updater"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
