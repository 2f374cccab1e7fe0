// The plugins the process entry registers, in their order: single instance,
// opener, store, log, process, dialog, notification, clipboard, autostart,
// updater, global shortcut; and the shell's own plugins that share the
// resource table (image, menu, tray), which the builder registers with its
// other core plugins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/plugin.h"
#include "shell/plugin_single_instance.h"

namespace velmora::shell {

struct StandardPluginOptions {
    // Runs on the main thread of the running instance when a later launch
    // reached it: that launch's command line (program name first) and
    // working folder.
    SingleInstanceCallback single_instance;
    // The arguments the start-at-login entry starts the program with.
    std::vector<std::string> autostart_args = {"--start-minimized"};
};

std::vector<std::unique_ptr<Plugin>> standard_plugins(const StandardPluginOptions& options);

// image, menu, tray.
std::vector<std::unique_ptr<Plugin>> resource_plugins();

}  // namespace velmora::shell
