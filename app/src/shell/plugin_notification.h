// The notification plugin: desktop notifications through the notification
// service of the session bus (org.freedesktop.Notifications). On this
// desktop notifications need no permission, so every permission query
// answers granted; the commands for scheduled and pending notifications,
// channels and actions (another platform's features) answer empty lists or
// null. A desktop without a notification service gets a warning in the log
// and the page still gets null: a missing notification is no error of its.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/plugin.h"

namespace velmora::shell {

struct DesktopNotification {
    std::string app_name;
    std::string title;
    std::string body;
    std::string icon;  // an icon name or a file path; may be empty
};

// Sends the notification; `done` gets the service's notification id or the
// error text, on the thread of the default main context. `bus_address`
// names a bus other than the session bus (tests start their own).
void send_desktop_notification(const DesktopNotification& notification,
                               std::function<void(std::expected<std::uint32_t, std::string>)> done,
                               std::optional<std::string> bus_address = std::nullopt);

// A notification as the plugin shows the page's: the program's name, no
// icon, the service's default timeout. A failure is logged, nothing more.
// From any thread.
void show_app_notification(App& app, std::string title, std::string body);

class NotificationPlugin : public Plugin {
  public:
    std::string_view name() const override { return "notification"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
