// The updater as the desktop program sets it up: its state object with the
// program's release channel (the configured endpoints and key, the mirrors,
// the cache folder under the user's cache home), an installer that hands
// the verified package to the desktop, and the hand-off that serves the
// shell's updater plugin from the same state.
#pragma once

#include <memory>

#include "services/updater_download/updater.h"
#include "shell/context.h"
#include "shell/plugin_updater.h"

namespace velmora::lib {

// The UpdaterState in its initial value for this configuration.
std::shared_ptr<services::updater_download::UpdaterState> make_updater_state(
    const shell::AppContext& context);

// The updater plugin's calls on the program's updater: "check" as
// updater_check without download, "download" as updater_start, "install" as
// updater_install, "download_and_install" both after the download's end.
class UpdaterPluginHandoff : public shell::UpdaterHandoff {
  public:
    explicit UpdaterPluginHandoff(std::shared_ptr<services::updater_download::UpdaterState> state)
        : state_(std::move(state)) {}

    void check(shell::App& app, shell::PluginCall call) override;
    void download(shell::App& app, shell::PluginCall call) override;
    void download_and_install(shell::App& app, shell::PluginCall call) override;
    void install(shell::App& app, shell::PluginCall call) override;

  private:
    std::shared_ptr<services::updater_download::UpdaterState> state_;
};

}  // namespace velmora::lib
