// The menu model, its GTK widgets and the "menu" plugin's commands.
#include "shell/plugin_menu.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <utility>

#include "shell/app.h"
#include "shell/plugin_args.h"
#include "shell/plugin_global_shortcut.h"
#include "shell/window.h"
#include "vl_core/log.h"

namespace velmora::shell {
namespace {

constexpr const char* kLogTarget = "velmora_lib::shell::menu";
constexpr const char* kLabelKey = "vl-menu-label";

using OJson = nlohmann::ordered_json;

std::string generated_id() {
    static unsigned next = 1;
    return fmt::format("vl-menu-item-{}", next++);
}

struct ActivateData {
    std::weak_ptr<MenuNode> node;
    std::shared_ptr<MenuEventHandler> on_event;
};

// Shows `accelerator` ("Ctrl+N") beside the label; an unreadable one is left out.
void show_accelerator(GtkWidget* label, const std::optional<std::string>& accelerator) {
    if (!label || !GTK_IS_ACCEL_LABEL(label)) return;
    guint key = 0;
    GdkModifierType mods = static_cast<GdkModifierType>(0);
    if (accelerator) {
        auto parsed = parse_accelerator(*accelerator);
        if (parsed) {
            key = gdk_keyval_from_name(parsed->key.c_str());
            if (key == GDK_KEY_VoidSymbol) key = 0;
            unsigned m = 0;
            if (parsed->modifiers & kControl) m |= GDK_CONTROL_MASK;
            if (parsed->modifiers & kShift) m |= GDK_SHIFT_MASK;
            if (parsed->modifiers & kAlt) m |= GDK_MOD1_MASK;
            if (parsed->modifiers & kSuper) m |= GDK_SUPER_MASK;
            mods = static_cast<GdkModifierType>(m);
        } else {
            vl_core::log::debug(kLogTarget, "[menu] accelerator not shown: {}", parsed.error());
        }
    }
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

GdkPixbuf* icon_pixbuf(const Image& image, int size) {
    if (image.width() == 0 || image.height() == 0) return nullptr;
    GBytes* bytes = g_bytes_new(image.rgba().data(), image.rgba().size());
    GdkPixbuf* full = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width()),
        static_cast<int>(image.height()), static_cast<int>(image.width()) * 4);
    g_bytes_unref(bytes);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    return scaled;
}

}  // namespace

struct MenuNode::Realized {
    MenuNode* node;
    GtkWidget* widget;  // the item, or the GtkMenu of a top-level menu
    GtkWidget* menu;    // the GtkMenu holding the children (containers only)
    std::shared_ptr<MenuEventHandler> on_event;
};

// A widget made from a node is gone: the node drops its record (and `data` with it).
void MenuNode::realized_gone(void* data, GObject*) {
    auto* r = static_cast<Realized*>(data);
    auto& list = r->node->realized_;
    auto it = std::find_if(list.begin(), list.end(),
                           [r](const std::unique_ptr<Realized>& p) { return p.get() == r; });
    if (it != list.end()) list.erase(it);
}

std::string_view menu_kind_name(MenuKind kind) {
    switch (kind) {
        case MenuKind::Menu:
            return "Menu";
        case MenuKind::MenuItem:
            return "MenuItem";
        case MenuKind::Predefined:
            return "Predefined";
        case MenuKind::Submenu:
            return "Submenu";
        case MenuKind::Check:
            return "Check";
        case MenuKind::Icon:
            return "Icon";
    }
    return "MenuItem";
}

std::optional<MenuKind> menu_kind_from_name(std::string_view name) {
    for (MenuKind k : {MenuKind::Menu, MenuKind::MenuItem, MenuKind::Predefined, MenuKind::Submenu,
                       MenuKind::Check, MenuKind::Icon})
        if (menu_kind_name(k) == name) return k;
    return std::nullopt;
}

MenuNode::MenuNode(MenuKind kind, std::string id, std::string text)
    : kind_(kind), id_(id.empty() ? generated_id() : std::move(id)), text_(std::move(text)) {}

MenuNode::~MenuNode() {
    for (auto& r : realized_) g_object_weak_unref(G_OBJECT(r->widget), realized_gone, r.get());
}

void MenuNode::set_text(std::string text) {
    text_ = std::move(text);
    refresh_items();
}

void MenuNode::set_enabled(bool enabled) {
    enabled_ = enabled;
    refresh_items();
}

void MenuNode::set_checked(bool checked) {
    checked_ = checked;
    refresh_items();
}

void MenuNode::set_accelerator(std::optional<std::string> accelerator) {
    accelerator_ = std::move(accelerator);
    refresh_items();
}

void MenuNode::set_icon(std::shared_ptr<Image> icon) {
    icon_ = std::move(icon);
    // The icon sits in the item's own box: rebuilt with the parent's widgets.
    for (auto& r : realized_) {
        GtkWidget* image = GTK_WIDGET(g_object_get_data(G_OBJECT(r->widget), "vl-menu-image"));
        if (!image) continue;
        GdkPixbuf* pixbuf = icon_ ? icon_pixbuf(*icon_, 16) : nullptr;
        gtk_image_set_from_pixbuf(GTK_IMAGE(image), pixbuf);
        if (pixbuf) g_object_unref(pixbuf);
    }
}

void MenuNode::refresh_items() {
    updating_ = true;
    for (auto& r : realized_) {
        if (!GTK_IS_MENU_ITEM(r->widget)) continue;
        if (auto* label = GTK_WIDGET(g_object_get_data(G_OBJECT(r->widget), kLabelKey))) {
            gtk_label_set_text(GTK_LABEL(label), text_.c_str());
            show_accelerator(label, accelerator_);
        }
        gtk_widget_set_sensitive(r->widget, enabled_);
        if (GTK_IS_CHECK_MENU_ITEM(r->widget))
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(r->widget), checked_);
    }
    updating_ = false;
}

void MenuNode::refresh_children() {
    for (auto& r : realized_)
        if (r->menu) refill(r->menu, r->on_event);
}

void MenuNode::refill(GtkWidget* menu, const std::shared_ptr<MenuEventHandler>& on_event) {
    gtk_container_foreach(
        GTK_CONTAINER(menu), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); },
        nullptr);
    for (auto& child : children_) {
        GtkWidget* item = child->build_item(on_event);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show_all(item);
    }
}

GtkWidget* MenuNode::build_item(const std::shared_ptr<MenuEventHandler>& on_event) {
    GtkWidget* item = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* submenu = nullptr;
    if (is_separator()) {
        item = gtk_separator_menu_item_new();
    } else {
        item = kind_ == MenuKind::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
        label = gtk_accel_label_new(text_.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
        if (kind_ == MenuKind::Icon) {
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            GdkPixbuf* pixbuf = icon_ ? icon_pixbuf(*icon_, 16) : nullptr;
            GtkWidget* image = pixbuf ? gtk_image_new_from_pixbuf(pixbuf) : gtk_image_new();
            if (pixbuf) g_object_unref(pixbuf);
            gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
            gtk_container_add(GTK_CONTAINER(item), box);
            g_object_set_data(G_OBJECT(item), "vl-menu-image", image);
        } else {
            gtk_container_add(GTK_CONTAINER(item), label);
        }
        g_object_set_data(G_OBJECT(item), kLabelKey, label);
        show_accelerator(label, accelerator_);
        gtk_widget_set_sensitive(item, enabled_);
        if (kind_ == MenuKind::Check)
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked_);
        if (is_container()) {
            submenu = gtk_menu_new();
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        } else {
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                    auto* d = static_cast<ActivateData*>(data);
                    if (auto node = d->node.lock()) node->activated(widget, d->on_event);
                }),
                new ActivateData{weak_from_this(), on_event},
                [](gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); },
                static_cast<GConnectFlags>(0));
        }
    }
    auto r = std::make_unique<Realized>(Realized{this, item, submenu, on_event});
    g_object_weak_ref(G_OBJECT(item), realized_gone, r.get());
    realized_.push_back(std::move(r));
    if (submenu) refill(submenu, on_event);
    return item;
}

GtkWidget* MenuNode::build_menu(MenuEventHandler on_event) {
    auto handler = std::make_shared<MenuEventHandler>(std::move(on_event));
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    auto r = std::make_unique<Realized>(Realized{this, menu, menu, handler});
    g_object_weak_ref(G_OBJECT(menu), realized_gone, r.get());
    realized_.push_back(std::move(r));
    refill(menu, handler);
    gtk_widget_show_all(menu);
    return menu;
}

void MenuNode::activated(GtkWidget* widget, const std::shared_ptr<MenuEventHandler>& on_event) {
    if (updating_) return;
    if (kind_ == MenuKind::Check) {
        // GTK has toggled this widget; the model and the other widgets follow.
        checked_ = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
        refresh_items();
    }
    auto self = shared_from_this();  // a handler may drop the last other reference
    std::string id = id_;
    if (handler_) handler_(id);
    if (on_event && *on_event) (*on_event)(id);
}

void MenuNode::append(std::shared_ptr<MenuNode> item) {
    insert(std::move(item), children_.size());
}

void MenuNode::prepend(std::shared_ptr<MenuNode> item) {
    insert(std::move(item), 0);
}

void MenuNode::insert(std::shared_ptr<MenuNode> item, std::size_t position) {
    if (!is_container() || !item || item.get() == this) return;
    position = std::min(position, children_.size());
    children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
    refresh_children();
}

bool MenuNode::remove(const MenuNode& item) {
    auto it = std::find_if(children_.begin(), children_.end(),
                           [&](const std::shared_ptr<MenuNode>& c) { return c.get() == &item; });
    if (it == children_.end()) return false;
    children_.erase(it);
    refresh_children();
    return true;
}

std::shared_ptr<MenuNode> MenuNode::remove_at(std::size_t position) {
    if (position >= children_.size()) return nullptr;
    auto removed = children_[position];
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
    refresh_children();
    return removed;
}

std::shared_ptr<MenuNode> MenuNode::find(std::string_view id) const {
    for (const auto& child : children_) {
        if (child->id_ == id) return child;
        if (child->is_container())
            if (auto found = child->find(id)) return found;
    }
    return nullptr;
}

// ---- factories -----------------------------------------------------------------

std::shared_ptr<MenuNode> make_menu_node(MenuKind kind, std::string id, std::string text) {
    return std::shared_ptr<MenuNode>(new MenuNode(kind, std::move(id), std::move(text)));
}

std::shared_ptr<MenuNode> make_menu(std::string id) {
    return make_menu_node(MenuKind::Menu, std::move(id), {});
}

std::shared_ptr<MenuNode> make_submenu(std::string text, std::string id) {
    return make_menu_node(MenuKind::Submenu, std::move(id), std::move(text));
}

std::shared_ptr<MenuNode> make_item(std::string id, std::string text, bool enabled,
                                    std::optional<std::string> accelerator) {
    auto node = make_menu_node(MenuKind::MenuItem, std::move(id), std::move(text));
    node->set_enabled(enabled);
    node->set_accelerator(std::move(accelerator));
    return node;
}

std::shared_ptr<MenuNode> make_check_item(std::string id, std::string text, bool checked,
                                          bool enabled, std::optional<std::string> accelerator) {
    auto node = make_menu_node(MenuKind::Check, std::move(id), std::move(text));
    node->set_checked(checked);
    node->set_enabled(enabled);
    node->set_accelerator(std::move(accelerator));
    return node;
}

std::shared_ptr<MenuNode> make_separator() {
    auto node = make_menu_node(MenuKind::Predefined, {}, {});
    node->predefined_ = "Separator";
    return node;
}

namespace {

std::expected<std::shared_ptr<MenuNode>, std::string> item_from_json(const nlohmann::json& value);

// The kind of an item given inline as options, read from the fields it has.
MenuKind inferred_kind(const nlohmann::json& options) {
    if (options.contains("item")) return MenuKind::Predefined;
    if (options.contains("items")) return MenuKind::Submenu;
    if (options.contains("checked")) return MenuKind::Check;
    if (options.contains("icon")) return MenuKind::Icon;
    return MenuKind::MenuItem;
}

std::expected<std::shared_ptr<MenuNode>, std::string> item_from_json(const nlohmann::json& value) {
    if (value.is_array() && value.size() == 2 && value[0].is_number_integer()) {
        auto id = args::as_rid(value[0]);
        auto node = id ? resource_table().get<MenuNode>(*id) : nullptr;
        if (!node)
            return std::unexpected(
                fmt::format("resource id {} is not a menu item", value[0].dump()));
        return node;
    }
    if (value.is_object()) return menu_node_from_options(inferred_kind(value), value);
    return std::unexpected(std::string("expected a menu item"));
}

std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> items_from_json(
    const nlohmann::json& value) {
    std::vector<std::shared_ptr<MenuNode>> items;
    if (value.is_null()) return items;
    // One item on its own, or a list.
    bool single = value.is_object() || (value.is_array() && value.size() == 2 &&
                                        value[0].is_number_integer() && value[1].is_string());
    if (single) {
        auto item = item_from_json(value);
        if (!item) return std::unexpected(item.error());
        items.push_back(*item);
        return items;
    }
    if (!value.is_array()) return std::unexpected(std::string("expected a list of menu items"));
    for (const auto& v : value) {
        auto item = item_from_json(v);
        if (!item) return std::unexpected(item.error());
        items.push_back(*item);
    }
    return items;
}

}  // namespace

std::expected<std::shared_ptr<MenuNode>, std::string> menu_node_from_options(
    MenuKind kind, const nlohmann::json& options) {
    const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& o = options.is_object() ? options : empty;
    auto text_of = [&](const char* key) -> std::string {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto node = make_menu_node(kind, text_of("id"), text_of("text"));
    if (auto it = o.find("enabled"); it != o.end() && it->is_boolean())
        node->enabled_ = it->get<bool>();
    if (auto it = o.find("checked"); it != o.end() && it->is_boolean())
        node->checked_ = it->get<bool>();
    if (auto it = o.find("accelerator"); it != o.end() && it->is_string())
        node->accelerator_ = it->get<std::string>();
    if (auto it = o.find("icon"); it != o.end() && !it->is_null()) {
        auto icon = image_from_arg(*it);
        if (!icon) return std::unexpected(icon.error());
        node->icon_ = *icon;
    }
    if (kind == MenuKind::Predefined) {
        auto it = o.find("item");
        if (it != o.end() && it->is_string())
            node->predefined_ = it->get<std::string>();
        else if (it != o.end() && it->is_object() && !it->empty())
            node->predefined_ = it->begin().key();
        else
            return std::unexpected(std::string("a predefined item needs `item`"));
        if (node->text_.empty() && !node->is_separator()) node->text_ = node->predefined_;
    }
    if (node->is_container()) {
        if (auto it = o.find("items"); it != o.end()) {
            auto items = items_from_json(*it);
            if (!items) return std::unexpected(items.error());
            node->children_ = std::move(*items);
        }
    }
    return node;
}

// ---- commands --------------------------------------------------------------------

namespace {

// [rid, id] of a node, giving it a resource id on first sight.
ResourceId ensure_rid(const std::shared_ptr<MenuNode>& node) {
    if (node->resource_id() == 0 || resource_table().get<MenuNode>(node->resource_id()) != node)
        node->set_resource_id(resource_table().add(node));
    return node->resource_id();
}

OJson rid_and_id(const std::shared_ptr<MenuNode>& node) {
    return OJson::array({ensure_rid(node), node->id()});
}

OJson item_triple(const std::shared_ptr<MenuNode>& node) {
    return OJson::array({ensure_rid(node), node->id(), menu_kind_name(node->kind())});
}

std::expected<std::shared_ptr<MenuNode>, std::string> container(const PluginCall& call) {
    auto node = args::resource<MenuNode>(call);
    if (!node) return std::unexpected(node.error());
    if (!(*node)->is_container())
        return std::unexpected(fmt::format("menu item {} has no items", (*node)->id()));
    return *node;
}

template <class Body>
PluginHandler on_node(Body body) {
    return [body](App& app, PluginCall call) {
        auto node = args::resource<MenuNode>(call);
        if (!node) return call.reply(std::unexpected(node.error()));
        call.reply(body(app, *node, call));
    };
}

template <class Body>
PluginHandler on_container(Body body) {
    return [body](App& app, PluginCall call) {
        auto node = container(call);
        if (!node) return call.reply(std::unexpected(node.error()));
        call.reply(body(app, *node, call));
    };
}

// The menus set as the application's and each window's menu. A menu bar on
// these windows would sit above the page's own title bar, so they are kept
// for the pages to read back and not drawn.
struct MenuBars {
    std::shared_ptr<MenuNode> app_menu;
    std::map<std::string, std::shared_ptr<MenuNode>> window_menus;
};

MenuBars& menu_bars() {
    static MenuBars bars;
    return bars;
}

OJson previous_menu(std::shared_ptr<MenuNode> previous) {
    return previous ? rid_and_id(previous) : OJson(nullptr);
}

std::shared_ptr<MenuNode> default_menu() {
    auto menu = make_menu();
    auto predefined = [](const char* name) {
        auto r = menu_node_from_options(MenuKind::Predefined, {{"item", name}});
        return *r;
    };
    auto edit = make_submenu("编辑");
    for (const char* name : {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"})
        edit->append(predefined(name));
    auto window = make_submenu("窗口");
    for (const char* name : {"Minimize", "Maximize", "Separator", "CloseWindow"})
        window->append(predefined(name));
    menu->append(edit);
    menu->append(window);
    return menu;
}

void popup_menu(App& app, const std::shared_ptr<MenuNode>& node, const PluginCall& call) {
    GtkWidget* menu = node->build_menu({});
    // Destroyed once it closes; the click (if any) is delivered before that.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                         g_idle_add(
                             [](gpointer w) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(w));
                                 g_object_unref(w);
                                 return G_SOURCE_REMOVE;
                             },
                             m);
                     }),
                     nullptr);
    std::string label = call.window_label;
    if (auto w = args::find(call, "window"); w && w->is_string()) label = w->get<std::string>();
    Window* window = app.window(label);
    GdkWindow* gdk_window =
        window ? gtk_widget_get_window(GTK_WIDGET(window->gtk_window())) : nullptr;
    const nlohmann::json* at = args::find(call, "at");
    if (gdk_window && at && at->is_object() && !at->empty()) {
        // {"Physical": {x, y}} or {"Logical": {x, y}}
        const auto& kind = at->begin().key();
        const auto& pos = at->begin().value();
        double x = pos.value("x", 0.0), y = pos.value("y", 0.0);
        if (kind == "Physical") {
            double scale = window->scale_factor();
            x /= scale;
            y /= scale;
        }
        GdkRectangle rect{static_cast<int>(x), static_cast<int>(y), 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
        gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    }
}

PluginAnswer null_answer() {
    return OJson(nullptr);
}

}  // namespace

std::vector<std::pair<std::string, PluginHandler>> MenuPlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("new", [](App&, PluginCall call) {
        auto kind_name = args::text(call, "kind");
        if (!kind_name) return call.reply(std::unexpected(kind_name.error()));
        auto kind = menu_kind_from_name(*kind_name);
        if (!kind) return call.reply(std::unexpected(args::invalid(call, "kind", "unknown kind")));
        const nlohmann::json* options = args::find(call, "options");
        auto node = menu_node_from_options(*kind, options ? *options : nlohmann::json::object());
        if (!node) return call.reply(std::unexpected(node.error()));
        call.reply(rid_and_id(*node));
    });
    out.emplace_back("create_default",
                     [](App&, PluginCall call) { call.reply(rid_and_id(default_menu())); });
    auto add_items = [](std::size_t (*where)(const MenuNode&, const PluginCall&)) {
        return on_container([where](App&, const std::shared_ptr<MenuNode>& menu,
                                    const PluginCall& call) -> PluginAnswer {
            auto value = args::required(call, "items");
            if (!value) return std::unexpected(value.error());
            auto items = items_from_json(**value);
            if (!items) return std::unexpected(items.error());
            std::size_t position = where(*menu, call);
            for (auto& item : *items) menu->insert(item, position++);
            return OJson(nullptr);
        });
    };
    out.emplace_back("append", add_items([](const MenuNode& m, const PluginCall&) {
                         return m.children().size();
                     }));
    out.emplace_back(
        "prepend", add_items([](const MenuNode&, const PluginCall&) -> std::size_t { return 0; }));
    out.emplace_back("insert", add_items([](const MenuNode& m, const PluginCall& call) {
                         const auto* p = args::find(call, "position");
                         auto pos = p ? args::non_negative(*p) : std::nullopt;
                         return static_cast<std::size_t>(std::min<std::uint64_t>(
                             pos.value_or(m.children().size()), m.children().size()));
                     }));
    out.emplace_back("remove", on_container([](App&, const std::shared_ptr<MenuNode>& menu,
                                               const PluginCall& call) -> PluginAnswer {
                         auto value = args::required(call, "item");
                         if (!value) return std::unexpected(value.error());
                         auto item = item_from_json(**value);
                         if (!item) return std::unexpected(item.error());
                         menu->remove(**item);
                         return OJson(nullptr);
                     }));
    out.emplace_back("remove_at", on_container([](App&, const std::shared_ptr<MenuNode>& menu,
                                                  const PluginCall& call) -> PluginAnswer {
                         auto position = args::integer(call, "position");
                         if (!position) return std::unexpected(position.error());
                         if (*position < 0) return OJson(nullptr);
                         auto removed = menu->remove_at(static_cast<std::size_t>(*position));
                         return removed ? item_triple(removed) : OJson(nullptr);
                     }));
    out.emplace_back("items", on_container([](App&, const std::shared_ptr<MenuNode>& menu,
                                              const PluginCall&) -> PluginAnswer {
                         OJson list = OJson::array();
                         for (const auto& child : menu->children())
                             list.push_back(item_triple(child));
                         return list;
                     }));
    out.emplace_back("get", on_container([](App&, const std::shared_ptr<MenuNode>& menu,
                                            const PluginCall& call) -> PluginAnswer {
                         auto id = args::text(call, "id");
                         if (!id) return std::unexpected(id.error());
                         auto found = menu->find(*id);
                         return found ? item_triple(found) : OJson(nullptr);
                     }));
    out.emplace_back("popup", on_container([](App& app, const std::shared_ptr<MenuNode>& menu,
                                              const PluginCall& call) -> PluginAnswer {
                         popup_menu(app, menu, call);
                         return OJson(nullptr);
                     }));
    out.emplace_back("set_as_app_menu", on_container([](App&, const std::shared_ptr<MenuNode>& menu,
                                                        const PluginCall&) -> PluginAnswer {
                         return previous_menu(std::exchange(menu_bars().app_menu, menu));
                     }));
    out.emplace_back("set_as_window_menu",
                     on_container([](App&, const std::shared_ptr<MenuNode>& menu,
                                     const PluginCall& call) -> PluginAnswer {
                         std::string label = call.window_label;
                         if (auto w = args::find(call, "window"); w && w->is_string())
                             label = w->get<std::string>();
                         return previous_menu(std::exchange(menu_bars().window_menus[label], menu));
                     }));
    // Menus of another desktop's application bar.
    out.emplace_back("set_as_help_menu_for_nsapp",
                     [](App&, PluginCall call) { call.reply(null_answer()); });
    out.emplace_back("set_as_windows_menu_for_nsapp",
                     [](App&, PluginCall call) { call.reply(null_answer()); });
    out.emplace_back(
        "text", on_node([](App&, const std::shared_ptr<MenuNode>& node,
                           const PluginCall&) -> PluginAnswer { return OJson(node->text()); }));
    out.emplace_back("set_text", on_node([](App&, const std::shared_ptr<MenuNode>& node,
                                            const PluginCall& call) -> PluginAnswer {
                         auto text = args::text(call, "text");
                         if (!text) return std::unexpected(text.error());
                         node->set_text(*text);
                         return OJson(nullptr);
                     }));
    out.emplace_back("is_enabled", on_node([](App&, const std::shared_ptr<MenuNode>& node,
                                              const PluginCall&) -> PluginAnswer {
                         return OJson(node->enabled());
                     }));
    out.emplace_back("set_enabled", on_node([](App&, const std::shared_ptr<MenuNode>& node,
                                               const PluginCall& call) -> PluginAnswer {
                         auto enabled = args::boolean(call, "enabled");
                         if (!enabled) return std::unexpected(enabled.error());
                         node->set_enabled(*enabled);
                         return OJson(nullptr);
                     }));
    out.emplace_back("set_accelerator", on_node([](App&, const std::shared_ptr<MenuNode>& node,
                                                   const PluginCall& call) -> PluginAnswer {
                         auto accelerator = args::opt_text(call, "accelerator");
                         if (!accelerator) return std::unexpected(accelerator.error());
                         node->set_accelerator(*accelerator);
                         return OJson(nullptr);
                     }));
    out.emplace_back("is_checked", on_node([](App&, const std::shared_ptr<MenuNode>& node,
                                              const PluginCall&) -> PluginAnswer {
                         return OJson(node->checked());
                     }));
    out.emplace_back("set_checked", on_node([](App&, const std::shared_ptr<MenuNode>& node,
                                               const PluginCall& call) -> PluginAnswer {
                         auto checked = args::boolean(call, "checked");
                         if (!checked) return std::unexpected(checked.error());
                         if (node->kind() != MenuKind::Check)
                             return std::unexpected(std::string("not a check item"));
                         node->set_checked(*checked);
                         return OJson(nullptr);
                     }));
    out.emplace_back("set_icon", on_node([](App&, const std::shared_ptr<MenuNode>& node,
                                            const PluginCall& call) -> PluginAnswer {
                         std::shared_ptr<Image> icon;
                         if (auto v = args::find(call, "icon"); v && !v->is_null()) {
                             auto image = image_from_arg(*v);
                             if (!image) return std::unexpected(image.error());
                             icon = *image;
                         }
                         node->set_icon(std::move(icon));
                         return OJson(nullptr);
                     }));
    return out;
}

}  // namespace velmora::shell
