// The tray icon and its menu: everyday entry points (new note, quick-add,
// today's daily note, search), two switches (always on top, start at login),
// the update entries and the ways out. Most entries bring the main window
// forward and announce an event the UI handles. Main thread only.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/plugin_menu.h"
#include "shell/plugin_tray.h"
#include "tray/status.h"

namespace velmora::tray {

// The log target of the "[tray]" lines of the handlers.
inline constexpr const char* kLogTarget = "velmora_lib::tray";
inline constexpr const char* kTrayId = "main";
inline constexpr const char* kTooltip = "Velmora";
// Sent to the UI with the new state (a boolean) when the tray's "窗口置顶"
// changes it; the UI's own toggle comes back as "ui:always-on-top-changed".
inline constexpr const char* kAlwaysOnTopEvent = "window:always-on-top-changed";

struct Tray {
    std::shared_ptr<shell::TrayIcon> icon;
    std::shared_ptr<shell::MenuNode> menu;
    std::shared_ptr<shell::MenuNode> always_on_top;
    std::shared_ptr<shell::MenuNode> autostart;
    // In the menu, above "check-update", only while the updater has
    // something to show.
    std::shared_ptr<shell::MenuNode> update_status;
    // What the status item shows now; none while it is out of the menu.
    std::optional<StatusItem> last_status;
    std::vector<int> listeners;
};

// Builds the menu entries (with the update status item kept out of the menu),
// the two listeners and the tray icon, and registers the Tray as shared
// state. The error text when the tray cannot be made (no tray library, no
// icon); nothing is left behind then.
std::expected<std::shared_ptr<Tray>, std::string> build(shell::App& app);

// A click on a menu entry.
void on_menu_event(shell::App& app, Tray& tray, std::string_view id);

// A left click on the icon (a host's StatusNotifierItem Activate): hides a
// visible main window, else calls it back. Desktops that show the icon
// through the older XEmbed tray open the menu instead, whose "显示窗口" is
// the way in there.
void on_left_click(shell::App& app);

// An "updater://state" event: puts the status item in step with the phase.
void on_updater_state(Tray& tray, const nlohmann::json& payload);

}  // namespace velmora::tray
