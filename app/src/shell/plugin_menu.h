// Native menus: a model of menus, submenus, items, check items, icon items
// and separators, held in the resource table, and the GTK widgets made from
// it. One model can be shown in several places (the tray, a pop-up); every
// change of an item (text, enabled, checked, accelerator, children) reaches
// every widget made from it. Main thread only.
//
// Native code builds menus with the factory functions below and reacts to
// clicks through the handler it gives the owner (the tray) or an item.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.h"
#include "shell/plugin_image.h"
#include "shell/resources.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GObject GObject;

namespace velmora::shell {

enum class MenuKind { Menu, MenuItem, Predefined, Submenu, Check, Icon };

std::string_view menu_kind_name(MenuKind kind);  // "Menu", "MenuItem", ...
std::optional<MenuKind> menu_kind_from_name(std::string_view name);

// Called with the id of the item that was clicked.
using MenuEventHandler = std::function<void(const std::string& item_id)>;

class MenuNode : public Resource, public std::enable_shared_from_this<MenuNode> {
  public:
    ~MenuNode() override;

    MenuKind kind() const { return kind_; }
    const std::string& id() const { return id_; }
    bool is_container() const { return kind_ == MenuKind::Menu || kind_ == MenuKind::Submenu; }
    bool is_separator() const {
        return kind_ == MenuKind::Predefined && predefined_ == "Separator";
    }

    // ---- items ----
    const std::string& text() const { return text_; }
    void set_text(std::string text);
    bool enabled() const { return enabled_; }
    void set_enabled(bool enabled);
    bool checked() const { return checked_; }
    void set_checked(bool checked);  // check items only
    // The accelerator shown beside the text ("Ctrl+N"); not a binding.
    const std::optional<std::string>& accelerator() const { return accelerator_; }
    void set_accelerator(std::optional<std::string> accelerator);
    void set_icon(std::shared_ptr<Image> icon);  // icon items only
    // Runs on a click of this item, before the owner's handler.
    void set_handler(MenuEventHandler handler) { handler_ = std::move(handler); }

    // The node's id in the resource table once a page has seen it (0: never).
    ResourceId resource_id() const { return resource_id_; }
    void set_resource_id(ResourceId id) { resource_id_ = id; }

    // ---- containers ----
    const std::vector<std::shared_ptr<MenuNode>>& children() const { return children_; }
    void append(std::shared_ptr<MenuNode> item);
    void prepend(std::shared_ptr<MenuNode> item);
    void insert(std::shared_ptr<MenuNode> item, std::size_t position);
    bool remove(const MenuNode& item);
    std::shared_ptr<MenuNode> remove_at(std::size_t position);
    // The item with `id` among the children and their submenus.
    std::shared_ptr<MenuNode> find(std::string_view id) const;

    // A GtkMenu showing this container, whose clicks call `on_event` with
    // the item's id. The widget is floating-free: the caller holds one
    // reference and releases it with g_object_unref.
    GtkWidget* build_menu(MenuEventHandler on_event);

  private:
    friend std::shared_ptr<MenuNode> make_menu_node(MenuKind, std::string, std::string);
    friend std::shared_ptr<MenuNode> make_separator();
    friend std::expected<std::shared_ptr<MenuNode>, std::string> menu_node_from_options(
        MenuKind, const nlohmann::json&);
    MenuNode(MenuKind kind, std::string id, std::string text);

    struct Realized;
    static void realized_gone(void* data, GObject* widget);
    GtkWidget* build_item(const std::shared_ptr<MenuEventHandler>& on_event);
    void refill(GtkWidget* menu, const std::shared_ptr<MenuEventHandler>& on_event);
    void refresh_items();
    void refresh_children();
    void activated(GtkWidget* widget, const std::shared_ptr<MenuEventHandler>& on_event);

    MenuKind kind_;
    std::string id_;
    std::string text_;
    std::string predefined_;  // Predefined items: "Separator", "Copy", ...
    bool enabled_ = true;
    bool checked_ = false;
    std::optional<std::string> accelerator_;
    std::shared_ptr<Image> icon_;
    MenuEventHandler handler_;
    ResourceId resource_id_ = 0;
    std::vector<std::shared_ptr<MenuNode>> children_;
    std::vector<std::unique_ptr<Realized>> realized_;  // live widgets made from this node
    bool updating_ = false;
};

// Factories. An empty id gets a generated one.
std::shared_ptr<MenuNode> make_menu(std::string id = {});
std::shared_ptr<MenuNode> make_submenu(std::string text, std::string id = {});
std::shared_ptr<MenuNode> make_item(std::string id, std::string text, bool enabled = true,
                                    std::optional<std::string> accelerator = std::nullopt);
std::shared_ptr<MenuNode> make_check_item(std::string id, std::string text, bool checked,
                                          bool enabled = true,
                                          std::optional<std::string> accelerator = std::nullopt);
std::shared_ptr<MenuNode> make_separator();
std::shared_ptr<MenuNode> make_menu_node(MenuKind kind, std::string id, std::string text);

// A menu node from a page's options (the "new" command and inline items of
// "append"): kind, and {id, text, enabled, checked, accelerator, icon, item, items}.
std::expected<std::shared_ptr<MenuNode>, std::string> menu_node_from_options(
    MenuKind kind, const nlohmann::json& options);

class MenuPlugin : public Plugin {
  public:
    std::string_view name() const override { return "menu"; }
    std::vector<std::pair<std::string, PluginHandler>> commands() override;
};

}  // namespace velmora::shell
