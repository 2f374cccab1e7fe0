// The tray icon, through the app-indicator library (libayatana-appindicator3,
// else libappindicator3), loaded at run time. The indicator takes its icon
// from a file, so each icon is written as a PNG into a cache folder under a
// new name (the desktop caches icons by name). The indicator reports no
// clicks on the icon itself, only on its menu, and answers a host's
// StatusNotifierItem Activate (the primary click) with an error, upon which
// hosts open the menu; a tray with an activate handler answers that call
// itself (a filter on the session bus connection the library shares) and
// runs the handler on the main thread. Without either library, or
// when the library fails, creating a tray fails with a text and a warning is
// logged; the program runs on without a tray. Main thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugin.h"
#include "shell/plugin_image.h"
#include "shell/plugin_menu.h"
#include "shell/resources.h"

namespace velmora::shell {

struct TrayOptions {
    std::string id;               // empty: a generated one
    std::shared_ptr<Image> icon;  // required
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    std::shared_ptr<MenuNode> menu;  // a Menu; none: an empty menu
    MenuEventHandler on_menu_event;  // the id of each clicked item
    // The primary click on the icon (a host's Activate); none: the host
    // opens the menu.
    std::function<void()> on_activate;
    std::filesystem::path icon_dir;  // where the icon files go; empty: the default
};

class TrayIcon : public Resource {
  public:
    // The tray is also kept in the registry of trays by id until
    // remove_tray() or the end of the process.
    static std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayOptions options);
    ~TrayIcon() override;

    const std::string& id() const { return id_; }
    std::expected<void, std::string> set_icon(std::shared_ptr<Image> icon);
    void set_menu(std::shared_ptr<MenuNode> menu);
    void set_menu_event_handler(MenuEventHandler handler) { on_menu_event_ = std::move(handler); }
    // Main thread; run for a host's Activate when set at creation.
    const std::function<void()>& on_activate() const { return on_activate_; }
    // The indicator has no tooltip of its own; the desktop shows the title
    // there, so a tooltip stands in for a missing title.
    void set_tooltip(std::optional<std::string> tooltip);
    void set_title(std::optional<std::string> title);
    void set_visible(bool visible);
    void set_icon_dir(std::filesystem::path dir) { icon_dir_ = std::move(dir); }

    ResourceId resource_id() const { return resource_id_; }
    void set_resource_id(ResourceId id) { resource_id_ = id; }

  private:
    TrayIcon() = default;
    void apply_title();

    struct Indicator;
    std::unique_ptr<Indicator> indicator_;
    std::string id_;
    std::optional<std::string> tooltip_, title_;
    std::shared_ptr<MenuNode> menu_;
    void* menu_widget_ = nullptr;  // GtkWidget* of the shown menu (one reference)
    MenuEventHandler on_menu_event_;
    std::function<void()> on_activate_;
    std::filesystem::path icon_dir_;
    std::filesystem::path icon_file_;
    unsigned icon_serial_ = 0;
    ResourceId resource_id_ = 0;
};

std::shared_ptr<TrayIcon> tray_by_id(std::string_view id);
// Hides the tray and drops it from the registry; false when there is none.
bool remove_tray(std::string_view id);
// "<cache home>/<identifier>/tray".
std::expected<std::filesystem::path, std::string> default_tray_icon_dir(
    std::string_view identifier);

class TrayPlugin : public Plugin {
  public:
    std::string_view name() const override { return "tray"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
