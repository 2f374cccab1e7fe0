// The shell's own plugins, registered before the program's: `app` (identity),
// `event` (page listeners and events between windows), `window` (the window
// operations the permission set grants), `webview`, `path` (path texts and
// the platform folders) and `resources` (dropping page-held objects).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/plugin.h"

namespace velmora::shell {

// A plugin that is nothing but its name and its command table.
class CommandTablePlugin final : public Plugin {
  public:
    CommandTablePlugin(std::string name,
                       std::vector<std::pair<std::string, PluginHandler>> commands)
        : name_(std::move(name)), commands_(std::move(commands)) {}
    std::string_view name() const override { return name_; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override { return commands_; }

  private:
    std::string name_;
    std::vector<std::pair<std::string, PluginHandler>> commands_;
};

std::unique_ptr<Plugin> app_plugin();
std::unique_ptr<Plugin> event_plugin();
std::unique_ptr<Plugin> window_plugin();
std::unique_ptr<Plugin> webview_plugin();
std::unique_ptr<Plugin> path_plugin();
std::unique_ptr<Plugin> resources_plugin();

// All of them, in that order, followed by the plugins on the shared
// resource table (image, menu, tray).
std::vector<std::unique_ptr<Plugin>> core_plugins();

}  // namespace velmora::shell
