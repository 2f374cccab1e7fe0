// The `window` plugin: the window operations and queries the permission set
// grants, on the calling window or on the window whose label the call gives.
#include <gtk/gtk.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "shell/core_plugins.h"
#include "shell/plugin_args.h"
#include "shell/window.h"

namespace velmora::shell {

namespace {

using OJson = nlohmann::ordered_json;

OJson position_json(PhysicalPosition p) {
    return OJson{{"x", p.x}, {"y", p.y}};
}
OJson size_json(PhysicalSize s) {
    return OJson{{"width", s.width}, {"height", s.height}};
}

OJson monitor_json(const std::optional<Monitor>& m) {
    if (!m) return OJson(nullptr);
    return OJson{
        {"name", m->name ? OJson(*m->name) : OJson(nullptr)},
        {"position", OJson{{"x", m->x}, {"y", m->y}}},
        {"size", OJson{{"width", m->width}, {"height", m->height}}},
        {"workArea", OJson{{"position", OJson{{"x", m->work_x}, {"y", m->work_y}}},
                           {"size", OJson{{"width", m->work_width}, {"height", m->work_height}}}}},
        {"scaleFactor", m->scale_factor},
    };
}

// The window a call acts on: `label` of the arguments, else the caller.
std::expected<Window*, std::string> target(App& app, const PluginCall& call) {
    auto label = args::opt_text(call, "label");
    if (!label) return std::unexpected(label.error());
    std::string name = label->value_or(call.window_label);
    Window* w = app.window(name);
    if (w == nullptr) return std::unexpected("window `" + name + "` not found");
    return w;
}

using Query = OJson (*)(App&, Window&);
using Action = void (*)(Window&);

PluginHandler query(Query q) {
    return [q](App& app, PluginCall call) {
        auto w = target(app, call);
        if (!w) return call.reply(std::unexpected(w.error()));
        call.reply(q(app, **w));
    };
}

PluginHandler action(Action a) {
    return [a](App& app, PluginCall call) {
        auto w = target(app, call);
        if (!w) return call.reply(std::unexpected(w.error()));
        a(**w);
        call.reply(OJson(nullptr));
    };
}

std::string desktop_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return "light";
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    bool dark = prefer_dark || (theme_name && g_str_has_suffix(theme_name, "-dark"));
    g_free(theme_name);
    return dark ? "dark" : "light";
}

std::optional<PhysicalPosition> cursor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PhysicalPosition{x * scale, y * scale};
}

void add_queries(std::vector<std::pair<std::string, PluginHandler>>& c) {
    c.emplace_back("title", query([](App&, Window& w) { return OJson(w.title()); }));
    c.emplace_back("scale_factor", query([](App&, Window& w) { return OJson(w.scale_factor()); }));
    c.emplace_back("inner_position",
                   query([](App&, Window& w) { return position_json(w.inner_position()); }));
    c.emplace_back("outer_position",
                   query([](App&, Window& w) { return position_json(w.outer_position()); }));
    c.emplace_back("inner_size", query([](App&, Window& w) { return size_json(w.inner_size()); }));
    c.emplace_back("outer_size", query([](App&, Window& w) { return size_json(w.outer_size()); }));
    c.emplace_back("is_always_on_top",
                   query([](App&, Window& w) { return OJson(w.is_always_on_top()); }));
    c.emplace_back("is_closable", query([](App&, Window& w) { return OJson(w.is_closable()); }));
    c.emplace_back("is_decorated", query([](App&, Window& w) { return OJson(w.is_decorated()); }));
    c.emplace_back("is_enabled", query([](App&, Window& w) { return OJson(w.is_enabled()); }));
    c.emplace_back("is_focused", query([](App&, Window& w) { return OJson(w.is_focused()); }));
    c.emplace_back("is_fullscreen",
                   query([](App&, Window& w) { return OJson(w.is_fullscreen()); }));
    c.emplace_back("is_maximizable",
                   query([](App&, Window& w) { return OJson(w.is_maximizable()); }));
    c.emplace_back("is_maximized", query([](App&, Window& w) { return OJson(w.is_maximized()); }));
    c.emplace_back("is_minimizable",
                   query([](App&, Window& w) { return OJson(w.is_minimizable()); }));
    c.emplace_back("is_minimized", query([](App&, Window& w) { return OJson(w.is_minimized()); }));
    c.emplace_back("is_resizable", query([](App&, Window& w) { return OJson(w.is_resizable()); }));
    c.emplace_back("is_visible", query([](App&, Window& w) { return OJson(w.is_visible()); }));
    c.emplace_back("current_monitor",
                   query([](App&, Window& w) { return monitor_json(w.current_monitor()); }));
    c.emplace_back("theme", query([](App&, Window&) { return OJson(desktop_theme()); }));

    c.emplace_back("primary_monitor", [](App& app, PluginCall call) {
        call.reply(monitor_json(app.primary_monitor()));
    });
    c.emplace_back("available_monitors", [](App& app, PluginCall call) {
        OJson list = OJson::array();
        for (const Monitor& m : app.monitors()) list.push_back(monitor_json(m));
        call.reply(list);
    });
    c.emplace_back("monitor_from_point", [](App& app, PluginCall call) {
        auto x = args::integer(call, "x");
        if (!x) return call.reply(std::unexpected(x.error()));
        auto y = args::integer(call, "y");
        if (!y) return call.reply(std::unexpected(y.error()));
        for (const Monitor& m : app.monitors()) {
            if (*x >= m.x && *x < m.x + static_cast<std::int64_t>(m.width) && *y >= m.y &&
                *y < m.y + static_cast<std::int64_t>(m.height))
                return call.reply(monitor_json(m));
        }
        call.reply(OJson(nullptr));
    });
    c.emplace_back("cursor_position", [](App&, PluginCall call) {
        auto p = cursor();
        if (!p)
            return call.reply(std::unexpected(std::string("the pointer position is not known")));
        call.reply(position_json(*p));
    });
    c.emplace_back("get_all_windows", [](App& app, PluginCall call) {
        OJson labels = OJson::array();
        for (Window* w : app.windows()) labels.push_back(w->label());
        call.reply(labels);
    });
    // Identifiers of other platforms' window objects; none exist here.
    c.emplace_back("activity_name", [](App&, PluginCall call) { call.reply(OJson(nullptr)); });
    c.emplace_back("scene_identifier", [](App&, PluginCall call) { call.reply(OJson(nullptr)); });
}

void add_actions(std::vector<std::pair<std::string, PluginHandler>>& c) {
    c.emplace_back("show", action([](Window& w) { w.show(); }));
    c.emplace_back("hide", action([](Window& w) { w.hide(); }));
    c.emplace_back("close", action([](Window& w) { w.close(); }));
    c.emplace_back("set_focus", action([](Window& w) { w.set_focus(); }));
    c.emplace_back("maximize", action([](Window& w) { w.maximize(); }));
    c.emplace_back("minimize", action([](Window& w) { w.minimize(); }));
    c.emplace_back("unminimize", action([](Window& w) { w.unminimize(); }));
    c.emplace_back("toggle_maximize", action([](Window& w) { w.toggle_maximize(); }));
    c.emplace_back("internal_toggle_maximize", action([](Window& w) {
                       if (w.is_resizable() && w.is_maximizable()) w.toggle_maximize();
                   }));
    c.emplace_back("center", action([](Window& w) { w.center(); }));
    c.emplace_back("start_dragging", action([](Window& w) { w.start_dragging(); }));

    c.emplace_back("set_always_on_top", [](App& app, PluginCall call) {
        auto w = target(app, call);
        if (!w) return call.reply(std::unexpected(w.error()));
        auto value = args::boolean(call, "value");
        if (!value) return call.reply(std::unexpected(value.error()));
        // Answered once the window manager has done it, or with its refusal.
        (*w)->set_always_on_top(
            *value, [reply = std::move(call.reply)](std::expected<void, std::string> done) {
                if (!done) return reply(std::unexpected(done.error()));
                reply(OJson(nullptr));
            });
    });
    // {"width", "height"} in logical pixels, or physical with "physical": true.
    c.emplace_back("set_size", [](App& app, PluginCall call) {
        auto w = target(app, call);
        if (!w) return call.reply(std::unexpected(w.error()));
        const auto* width = args::find(call, "width");
        const auto* height = args::find(call, "height");
        if (width == nullptr || !width->is_number() || width->get<double>() < 1)
            return call.reply(std::unexpected(args::invalid(call, "width", "expected a size")));
        if (height == nullptr || !height->is_number() || height->get<double>() < 1)
            return call.reply(std::unexpected(args::invalid(call, "height", "expected a size")));
        auto physical = args::opt_boolean(call, "physical");
        if (!physical) return call.reply(std::unexpected(physical.error()));
        if (physical->value_or(false))
            (*w)->set_inner_size({static_cast<std::uint32_t>(width->get<double>()),
                                  static_cast<std::uint32_t>(height->get<double>())});
        else
            (*w)->set_logical_size(width->get<double>(), height->get<double>());
        call.reply(OJson(nullptr));
    });
}

}  // namespace

std::unique_ptr<Plugin> window_plugin() {
    std::vector<std::pair<std::string, PluginHandler>> commands;
    add_queries(commands);
    add_actions(commands);
    return std::make_unique<CommandTablePlugin>("window", std::move(commands));
}

}  // namespace velmora::shell
