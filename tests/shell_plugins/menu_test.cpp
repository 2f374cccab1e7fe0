// Menus: the model, the GTK widgets made from it and kept in step with it,
// clicks reaching the handlers with the item's id, and the menu commands.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "display.h"
#include "fake_app.h"
#include "shell/plugin_menu.h"
#include "shell/resources.h"

using namespace velmora::shell;

namespace {

std::vector<GtkWidget*> children_of(GtkWidget* menu) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

std::string label_of(GtkWidget* item) {
    auto* label = GTK_LABEL(g_object_get_data(G_OBJECT(item), "vl-menu-label"));
    return label ? gtk_label_get_text(label) : "";
}

// The tray menu of the program, as the set-up step builds it (a part).
std::shared_ptr<MenuNode> tray_like_menu() {
    auto menu = make_menu("tray");
    menu->append(make_item("new-note", "新建笔记", true, "Ctrl+N"));
    menu->append(make_separator());
    menu->append(make_check_item("always-on-top", "窗口置顶", false));
    menu->append(make_item("quit", "退出"));
    return menu;
}

}  // namespace

TEST(MenuModel, ItemsAndLookup) {
    auto menu = tray_like_menu();
    ASSERT_EQ(menu->children().size(), 4u);
    EXPECT_EQ(menu->find("always-on-top")->text(), "窗口置顶");
    EXPECT_TRUE(menu->children()[1]->is_separator());
    auto sub = make_submenu("更多", "more");
    sub->append(make_item("about", "关于"));
    menu->insert(sub, 1);
    EXPECT_EQ(menu->find("about")->id(), "about");  // found inside the submenu
    EXPECT_EQ(menu->remove_at(1), sub);
    EXPECT_EQ(menu->remove_at(9), nullptr);
    EXPECT_EQ(menu->find("about"), nullptr);
    EXPECT_NE(make_item("", "x")->id(), make_item("", "y")->id());  // generated ids differ
}

TEST(MenuDisplay, WidgetsFollowTheModelAndClicksReportTheId) {
    REQUIRE_DISPLAY();
    auto menu = tray_like_menu();
    std::vector<std::string> first_clicks, second_clicks, item_clicks;
    GtkWidget* first = menu->build_menu([&](const std::string& id) { first_clicks.push_back(id); });
    GtkWidget* second =
        menu->build_menu([&](const std::string& id) { second_clicks.push_back(id); });

    auto items = children_of(first);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(label_of(items[0]), "新建笔记");
    EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[1]));
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[2]));
    guint key = 0;
    GdkModifierType mods;
    gtk_accel_label_get_accel(
        GTK_ACCEL_LABEL(g_object_get_data(G_OBJECT(items[0]), "vl-menu-label")), &key, &mods);
    EXPECT_EQ(key, static_cast<guint>(GDK_KEY_n));
    EXPECT_EQ(mods, GDK_CONTROL_MASK);

    // Changes reach both widgets.
    auto status = make_item("update-status", "", false);
    menu->find("new-note")->set_text("新建");
    menu->find("quit")->set_enabled(false);
    menu->insert(status, 3);
    for (GtkWidget* m : {first, second}) {
        auto now = children_of(m);
        ASSERT_EQ(now.size(), 5u);
        EXPECT_EQ(label_of(now[0]), "新建");
        EXPECT_FALSE(gtk_widget_get_sensitive(now[3]));
        EXPECT_FALSE(gtk_widget_get_sensitive(now[4]));
    }
    status->set_text("正在下载 42%");
    status->set_enabled(true);
    EXPECT_EQ(label_of(children_of(second)[3]), "正在下载 42%");

    // A click on the check item in one widget ticks the model and the other widget.
    auto check = menu->find("always-on-top");
    check->set_handler([&](const std::string& id) { item_clicks.push_back(id); });
    gtk_menu_item_activate(GTK_MENU_ITEM(children_of(first)[2]));
    EXPECT_TRUE(check->checked());
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(children_of(second)[2])));
    EXPECT_EQ(first_clicks, std::vector<std::string>{"always-on-top"});
    EXPECT_TRUE(second_clicks.empty());
    EXPECT_EQ(item_clicks, std::vector<std::string>{"always-on-top"});
    // Ticking from code is no click.
    check->set_checked(false);
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(children_of(first)[2])));
    EXPECT_EQ(first_clicks.size(), 1u);
    EXPECT_EQ(item_clicks.size(), 1u);

    gtk_menu_item_activate(GTK_MENU_ITEM(children_of(second)[0]));
    EXPECT_EQ(second_clicks, std::vector<std::string>{"new-note"});

    // Widgets may outlive the model and the model the widgets.
    gtk_widget_destroy(first);
    g_object_unref(first);
    menu->find("new-note")->set_text("after");
    EXPECT_EQ(label_of(children_of(second)[0]), "after");
    menu.reset();
    check.reset();
    status.reset();
    gtk_widget_destroy(second);
    g_object_unref(second);
}

TEST(MenuCommands, AsThePagesCallThem) {
    test_support::FakeApp app;
    MenuPlugin plugin;
    using test_support::call;
    using OJson = nlohmann::ordered_json;

    auto created = call(
        app, plugin, "new",
        {{"kind", "Menu"},
         {"options",
          {{"id", "ctx"},
           {"items",
            {{{"id", "copy"}, {"text", "复制"}, {"accelerator", "Ctrl+C"}},
             {{"item", "Separator"}},
             {{"id", "wrap"}, {"text", "自动换行"}, {"checked", true}},
             {{"id", "more"}, {"text", "更多"}, {"items", {{{"id", "x"}, {"text", "X"}}}}}}}}}});
    ASSERT_TRUE(created) << created.error();
    ASSERT_EQ((*created)[1], "ctx");
    OJson rid = (*created)[0];

    auto items = call(app, plugin, "items", {{"rid", rid}, {"kind", "Menu"}});
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 4u);
    EXPECT_EQ((*items)[0][1], "copy");
    EXPECT_EQ((*items)[0][2], "MenuItem");
    EXPECT_EQ((*items)[1][2], "Predefined");
    EXPECT_EQ((*items)[2][2], "Check");
    EXPECT_EQ((*items)[3][2], "Submenu");
    OJson wrap = (*items)[2][0];

    EXPECT_EQ(*call(app, plugin, "is_checked", {{"rid", wrap}, {"kind", "Check"}}), true);
    ASSERT_TRUE(
        call(app, plugin, "set_checked", {{"rid", wrap}, {"kind", "Check"}, {"checked", false}}));
    EXPECT_EQ(*call(app, plugin, "is_checked", {{"rid", wrap}, {"kind", "Check"}}), false);
    ASSERT_TRUE(
        call(app, plugin, "set_text", {{"rid", wrap}, {"kind", "Check"}, {"text", "换行"}}));
    EXPECT_EQ(*call(app, plugin, "text", {{"rid", wrap}, {"kind", "Check"}}), "换行");
    ASSERT_TRUE(
        call(app, plugin, "set_enabled", {{"rid", wrap}, {"kind", "Check"}, {"enabled", false}}));
    EXPECT_EQ(*call(app, plugin, "is_enabled", {{"rid", wrap}, {"kind", "Check"}}), false);
    EXPECT_TRUE(call(app, plugin, "set_accelerator",
                     {{"rid", wrap}, {"kind", "Check"}, {"accelerator", nullptr}}));

    auto nested = call(app, plugin, "get", {{"rid", rid}, {"kind", "Menu"}, {"id", "x"}});
    ASSERT_TRUE(nested);
    EXPECT_EQ((*nested)[1], "x");
    EXPECT_TRUE(
        call(app, plugin, "get", {{"rid", rid}, {"kind", "Menu"}, {"id", "nope"}})->is_null());

    auto item = call(app, plugin, "new", {{"kind", "MenuItem"}, {"options", {{"text", "粘贴"}}}});
    ASSERT_TRUE(item);
    ASSERT_TRUE(call(
        app, plugin, "insert",
        {{"rid", rid}, {"kind", "Menu"}, {"items", {{(*item)[0], "MenuItem"}}}, {"position", 1}}));
    ASSERT_TRUE(call(app, plugin, "prepend",
                     {{"rid", rid}, {"kind", "Menu"}, {"items", {{"text", "首"}}}}));
    items = call(app, plugin, "items", {{"rid", rid}, {"kind", "Menu"}});
    ASSERT_EQ(items->size(), 6u);
    EXPECT_EQ((*items)[2][0], (*item)[0]);
    ASSERT_TRUE(call(app, plugin, "remove",
                     {{"rid", rid}, {"kind", "Menu"}, {"item", {(*item)[0], "MenuItem"}}}));
    auto removed =
        call(app, plugin, "remove_at", {{"rid", rid}, {"kind", "Menu"}, {"position", 0}});
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)[2], "MenuItem");
    EXPECT_TRUE(call(app, plugin, "remove_at", {{"rid", rid}, {"kind", "Menu"}, {"position", 99}})
                    ->is_null());
    EXPECT_EQ(call(app, plugin, "items", {{"rid", rid}, {"kind", "Menu"}})->size(), 4u);

    // Items have no items; the other desktop's menus answer null.
    EXPECT_FALSE(call(app, plugin, "items", {{"rid", wrap}, {"kind", "Check"}}));
    EXPECT_TRUE(call(app, plugin, "set_as_help_menu_for_nsapp", {{"rid", rid}})->is_null());
    EXPECT_TRUE(call(app, plugin, "set_as_windows_menu_for_nsapp", {{"rid", rid}})->is_null());
    EXPECT_TRUE(call(app, plugin, "set_as_app_menu", {{"rid", rid}})->is_null());
    EXPECT_EQ(*call(app, plugin, "set_as_app_menu", {{"rid", rid}}), OJson::array({rid, "ctx"}));
    auto def = call(app, plugin, "create_default");
    ASSERT_TRUE(def);
    EXPECT_EQ(call(app, plugin, "items", {{"rid", (*def)[0]}, {"kind", "Menu"}})->size(), 2u);

    EXPECT_FALSE(call(app, plugin, "new", {{"kind", "Window"}}));
    EXPECT_FALSE(call(app, plugin, "new", {{"kind", "Predefined"}, {"options", {{"text", "x"}}}}));
    ASSERT_TRUE(resource_table().close(rid.get<std::uint32_t>()));
    EXPECT_FALSE(call(app, plugin, "items", {{"rid", rid}, {"kind", "Menu"}}));
}
