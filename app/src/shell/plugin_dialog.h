// The dialog plugin: message, ask and confirm as GTK message dialogs modal to
// the calling window, and open and save through the desktop's file chooser
// (a portal where there is one). Answers: null for "message"; true or false
// for "ask" (yes) and "confirm" (ok); for "open" the chosen path, a list of
// paths with "multiple", or null when cancelled; for "save" the path or null.
#pragma once

#include "shell/plugin.h"

namespace velmora::shell {

class DialogPlugin : public Plugin {
  public:
    std::string_view name() const override { return "dialog"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
