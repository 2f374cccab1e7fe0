// The plugin lists.
#include "shell/plugins.h"

#include "shell/plugin_autostart.h"
#include "shell/plugin_clipboard.h"
#include "shell/plugin_dialog.h"
#include "shell/plugin_global_shortcut.h"
#include "shell/plugin_image.h"
#include "shell/plugin_log.h"
#include "shell/plugin_menu.h"
#include "shell/plugin_notification.h"
#include "shell/plugin_opener.h"
#include "shell/plugin_process.h"
#include "shell/plugin_store.h"
#include "shell/plugin_tray.h"
#include "shell/plugin_updater.h"

namespace velmora::shell {

// Builds the two plugin lists and hands their ownership to the caller. Position matters: ShellApp
// calls on_ready in list order, and when two plugins yield the same command key its table keeps
// the first one. Only the single-instance and autostart plugins take settings from the options;
// the rest are built with defaults.
std::vector<std::unique_ptr<Plugin>> standard_plugins(const StandardPluginOptions& options) {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<SingleInstancePlugin>(options.single_instance));
    plugins.push_back(std::make_unique<OpenerPlugin>());
    plugins.push_back(std::make_unique<StorePlugin>());
    plugins.push_back(std::make_unique<LogPlugin>());
    plugins.push_back(std::make_unique<ProcessPlugin>());
    plugins.push_back(std::make_unique<DialogPlugin>());
    plugins.push_back(std::make_unique<NotificationPlugin>());
    plugins.push_back(std::make_unique<ClipboardPlugin>());
    plugins.push_back(std::make_unique<AutostartPlugin>(options.autostart_args));
    plugins.push_back(std::make_unique<UpdaterPlugin>());
    plugins.push_back(std::make_unique<GlobalShortcutPlugin>());
    return plugins;
}

// Kept apart from the standard list because the caller registers these with the core plugins. A
// plugin added here therefore takes its place in that group's order.
std::vector<std::unique_ptr<Plugin>> resource_plugins() {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<ImagePlugin>());
    plugins.push_back(std::make_unique<MenuPlugin>());
    plugins.push_back(std::make_unique<TrayPlugin>());
    return plugins;
}

}  // namespace velmora::shell
