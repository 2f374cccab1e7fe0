// The tray icon on the app-indicator library and the "tray" plugin's commands.
#include "shell/plugin_tray.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <type_traits>
#include <vector>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/default_icon.h"
#include "shell/paths.h"
#include "shell/plugin_args.h"
#include "util/private_files.h"
#include "vl_core/log.h"

namespace velmora::shell {
namespace fs = std::filesystem;

namespace {

// Drives a desktop tray icon through an app-indicator library opened at run time, and exposes it
// to pages as plugin commands. A command decodes its JSON arguments, finds the tray by resource id
// or by name, and calls a TrayIcon method, which passes the change to the library. Live trays are
// owned by a registry keyed by tray id, which only the main thread may touch. Primary clicks
// arrive on GDBus's worker thread instead: a bus filter looks up the object path in a
// mutex-guarded map and posts the tray id to the main thread, where the registry is consulted
// again.
constexpr const char* kLogTarget = "velmora_lib::shell::tray";
// These mirror the library's C enum values, written out because its header is not included; they
// must stay equal to AppIndicatorCategory and AppIndicatorStatus.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

using OJson = nlohmann::ordered_json;

// The library's functions, resolved once.
struct IndicatorLibrary {
    // Non-null only when all six functions below were found, so callers test this one field before
    // using any pointer. When it is null, `error` holds the text to report.
    void* handle = nullptr;
    void* (*create)(const char*, const char*, int) = nullptr;
    void (*set_status)(void*, int) = nullptr;
    void (*set_menu)(void*, GtkMenu*) = nullptr;
    void (*set_icon_full)(void*, const char*, const char*) = nullptr;
    void (*set_icon_theme_path)(void*, const char*) = nullptr;
    void (*set_title)(void*, const char*) = nullptr;
    std::string error;
};

// The lookup runs once and its outcome, failure included, is kept for the life of the process. A
// library installed while the program runs is therefore noticed only after a restart.
const IndicatorLibrary& indicator_library() {
    static const IndicatorLibrary lib = [] {
        IndicatorLibrary l;
        std::vector<std::string> names = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
        // Tests name another library here (one that does not exist) to take
        // the path of a desktop without tray support.
        if (const char* name = std::getenv("VL_APPINDICATOR_LIB"); name && *name) names = {name};
        // The first name that loads wins. RTLD_NOW makes a library with unresolved symbols fail
        // right here, so the loop can still move on to the next name.
        for (const std::string& name : names) {
            l.handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (l.handle) break;
        }
        if (!l.handle) {
            l.error = "系统托盘不可用：未找到 libayatana-appindicator3 或 libappindicator3";
            return l;
        }
        // Takes the target type from the field it fills, so each signature is written only once,
        // in the struct. Nothing checks that signature against the library, so a wrong one there
        // would show up only as a bad call.
        auto get = [&](auto& fn, const char* symbol) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(l.handle, symbol));
            return fn != nullptr;
        };
        bool ok = get(l.create, "app_indicator_new") &&
                  get(l.set_status, "app_indicator_set_status") &&
                  get(l.set_menu, "app_indicator_set_menu") &&
                  get(l.set_icon_full, "app_indicator_set_icon_full") &&
                  get(l.set_icon_theme_path, "app_indicator_set_icon_theme_path") &&
                  get(l.set_title, "app_indicator_set_title");
        if (!ok) {
            l.error = "系统托盘不可用：app-indicator 库缺少所需函数";
            // Makes an incomplete library look the same to callers as a missing one.
            l.handle = nullptr;
        }
        return l;
    }();
    return lib;
}

// Holds a strong reference to each tray, so closing a page's resource id alone does not destroy
// the tray. There is no lock, hence the main-thread rule. The transparent comparator lets a
// string_view be looked up without building a string.
std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>>& trays() {
    static std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> registry;
    return registry;
}

// Letters, digits, "-" and "_" only: the id becomes part of file and icon names.
std::string file_safe(std::string_view id) {
    std::string out;
    // Goes byte by byte: "my tray.1" becomes "my_tray_1". The cast matters because std::isalnum is
    // undefined for negative char values, which bytes above 127 can be.
    for (char c : id)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out.empty() ? std::string("tray") : out;
}

// ---- the primary click --------------------------------------------------------

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPathPrefix = "/org/ayatana/NotificationItem/";

// The object path under which the library serves the item of a tray id: the
// id with every character other than a letter, digit or "_" as "_".
std::string item_path(std::string_view id) {
    // "tray-1" gives "/org/ayatana/NotificationItem/tray_1". This must match the path the library
    // itself uses, or the filter would never recognise the tray's clicks. Unlike in file_safe, "-"
    // is replaced too, since D-Bus object paths do not allow it.
    std::string out = kItemPathPrefix;
    for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    return out;
}

// Item path -> tray id of the trays that answer Activate themselves. Read by
// the bus filter on GDBus's worker thread.
std::mutex& activate_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string, std::less<>>& activate_paths() {
    static std::map<std::string, std::string, std::less<>> paths;
    return paths;
}

// Carries the id rather than a pointer, because the tray may be removed before the main thread
// gets to the click; the lookup then finds nothing and the click is dropped. The local shared_ptr
// keeps the tray, and so the running handler, alive even if that handler removes the tray.
void handle_activate(std::string id) {
    App::run_on_main([id = std::move(id)] {
        auto tray = tray_by_id(id);
        if (tray && tray->on_activate()) tray->on_activate()();
    });
}

// Runs on GDBus's worker thread for every message of the connection.
GDBusMessage* activate_filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                              gpointer) {
    // The filter owns `message`: returning it passes it on unchanged, so each case that is not
    // ours must return it. Outgoing messages come through here as well and are let through first.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    const char* member = g_dbus_message_get_member(message);
    const char* interface = g_dbus_message_get_interface(message);
    const char* path = g_dbus_message_get_path(message);
    // The getters return null for header fields a message lacks, and the interface is optional in
    // a method call, so the null tests must come before the string_views are built.
    if (!member || !interface || !path || std::string_view(member) != "Activate" ||
        std::string_view(interface) != kItemInterface)
        return message;
    std::string id;
    {
        // The lock covers only the lookup, and the id is copied out so that nothing refers into
        // the map once the main thread may change it.
        std::lock_guard lock(activate_mutex());
        auto it = activate_paths().find(std::string_view(path));
        if (it == activate_paths().end()) return message;
        id = it->second;
    }
    // The caller gets an empty success reply at once, without waiting for the handler. Because the
    // call did not fail, the host has no reason to fall back to opening the menu. A caller that
    // set the no-reply flag is sent nothing.
    if (!(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
        GDBusMessage* reply = g_dbus_message_new_method_reply(message);
        g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
    }
    handle_activate(std::move(id));
    // Returning null drops the message, so the library never sees the call and cannot answer it a
    // second time. The reference the filter was given has to be released here.
    g_object_unref(message);
    return nullptr;
}

// The filter on the session bus connection that the library uses (GIO's
// shared one), added once. False when there is no session bus.
bool ensure_activate_filter() {
    // The static remembers a failure too: without a session bus the warning is logged once, there
    // is no later retry, and trays are still created, just without their own click handling.
    static const bool added = [] {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            vl_core::log::warn(kLogTarget, "[tray] 会话总线不可用，托盘左键将打开菜单: {}",
                               error ? error->message : "?");
            if (error) g_error_free(error);
            return false;
        }
        // The connection stays referenced for the process, like the library's.
        g_dbus_connection_add_filter(bus, activate_filter, nullptr, nullptr);
        return true;
    }();
    return added;
}

// Erasing a path that was never added does nothing, so the failure paths in create() and
// remove_tray() can call this without knowing whether the tray had an activate handler.
void serve_activate(std::string_view id, bool serve) {
    std::lock_guard lock(activate_mutex());
    if (serve)
        activate_paths().insert_or_assign(item_path(id), std::string(id));
    else
        activate_paths().erase(item_path(id));
}

}  // namespace

// Defined ahead of ~TrayIcon because unique_ptr needs the complete type to delete it. `object`
// stays null when the library could not create the indicator. Setting the passive status first
// hides the icon even if something else still holds a reference to the object.
struct TrayIcon::Indicator {
    void* object = nullptr;  // AppIndicator*
    ~Indicator() {
        if (object) {
            indicator_library().set_status(object, kStatusPassive);
            g_object_unref(object);
        }
    }
};

std::expected<fs::path, std::string> default_tray_icon_dir(std::string_view identifier) {
    auto cache = paths::cache_home();
    if (!cache) return std::unexpected(cache.error());
    return *cache / std::string(identifier) / "tray";
}

// Checks that need no cleanup come first; after them, each failure must withdraw the activate
// path, while the tray's destructor takes care of the rest. The registry entry is added last, so a
// failed creation leaves none behind.
std::expected<std::shared_ptr<TrayIcon>, std::string> TrayIcon::create(TrayOptions options) {
    const auto& lib = indicator_library();
    if (!lib.handle) {
        vl_core::log::warn(kLogTarget, "[tray] {}", lib.error);
        return std::unexpected(lib.error);
    }
    if (!options.icon) return std::unexpected(std::string("应用图标未配置"));
    static unsigned next_id = 1;
    // The first unnamed tray becomes "tray-1", the next "tray-2". A generated id passes through
    // the same duplicate check below, and the counter moves on even when creation fails
    // afterwards.
    if (options.id.empty()) options.id = fmt::format("tray-{}", next_id++);
    // A duplicate must be refused before any path is registered: emplace below would silently keep
    // the old tray, and both would share one object path.
    if (trays().contains(options.id))
        return std::unexpected(fmt::format("tray id {} is already in use", options.id));
    if (options.icon_dir.empty())
        return std::unexpected(std::string("no folder for the tray icon"));

    std::shared_ptr<TrayIcon> tray(new TrayIcon());
    tray->id_ = options.id;
    tray->icon_dir_ = std::move(options.icon_dir);
    tray->tooltip_ = std::move(options.tooltip);
    tray->title_ = std::move(options.title);
    tray->on_menu_event_ = std::move(options.on_menu_event);
    tray->on_activate_ = std::move(options.on_activate);
    // Before the library registers the item, so that no click misses it.
    if (tray->on_activate_ && ensure_activate_filter()) serve_activate(tray->id_, true);
    tray->indicator_ = std::make_unique<Indicator>();
    // The icon name is empty for now; set_icon() supplies the real one once the file exists.
    tray->indicator_->object = lib.create(tray->id_.c_str(), "", kCategoryApplicationStatus);
    if (!tray->indicator_->object) {
        serve_activate(tray->id_, false);
        vl_core::log::warn(kLogTarget, "[tray] 无法创建托盘图标");
        return std::unexpected(std::string("无法创建托盘图标"));
    }
    if (auto icon = tray->set_icon(options.icon); !icon) {
        serve_activate(tray->id_, false);
        vl_core::log::warn(kLogTarget, "[tray] 托盘图标无法写入: {}", icon.error());
        return std::unexpected(icon.error());
    }
    tray->set_menu(std::move(options.menu));
    tray->apply_title();
    // Shown only now, so that the icon first appears with its image, menu and title in place.
    lib.set_status(tray->indicator_->object, kStatusActive);
    trays().emplace(tray->id_, tray);
    return tray;
}

// The indicator goes first, so the item is hidden and our reference to it released before its menu
// widget and icon file disappear. The error_code overload of remove keeps a file that cannot be
// deleted from throwing out of the destructor.
TrayIcon::~TrayIcon() {
    indicator_.reset();
    if (menu_widget_) {
        gtk_widget_destroy(GTK_WIDGET(menu_widget_));
        g_object_unref(menu_widget_);
    }
    std::error_code ec;
    if (!icon_file_.empty()) fs::remove(icon_file_, ec);
}

// The new file is written before the library hears of it and the old one is deleted last, so a
// failure on the way leaves the previous icon showing with its file intact.
std::expected<void, std::string> TrayIcon::set_icon(std::shared_ptr<Image> icon) {
    if (!icon) return std::unexpected(std::string("应用图标未配置"));
    std::error_code ec;
    util::create_private_dirs(icon_dir_, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", icon_dir_.string(), ec.message()));
    // For id "tray-1", process 4242 and the first icon, the name is "tray-1-4242-1" and the file
    // "tray-1-4242-1.png". The process id keeps two running instances apart in a shared folder,
    // and the serial gives each later icon a name the desktop has not cached.
    std::string name = fmt::format("{}-{}-{}", file_safe(id_), ::getpid(), ++icon_serial_);
    fs::path file = icon_dir_ / (name + ".png");
    if (auto saved = icon->save_png(file); !saved) return saved;
    const auto& lib = indicator_library();
    // The library looks the icon up by name in this folder, so the folder is set first and the
    // name goes without ".png".
    lib.set_icon_theme_path(indicator_->object, icon_dir_.c_str());
    lib.set_icon_full(indicator_->object, name.c_str(), id_.c_str());
    // `icon_file_` holds the full path, so the old file is found even if set_icon_dir() changed
    // the folder in between. A failed removal is ignored.
    if (!icon_file_.empty() && icon_file_ != file) fs::remove(icon_file_, ec);
    icon_file_ = file;
    return {};
}

void TrayIcon::set_menu(std::shared_ptr<MenuNode> menu) {
    // A node that is not a container is treated like no menu at all and replaced by an empty one,
    // so `menu_` is never null after this call.
    if (menu && !menu->is_container()) menu = nullptr;
    menu_ = menu ? std::move(menu) : make_menu();
    // The handler reads the tray's current one, so it can change later. The
    // widget dies with the tray, so `raw` never outlives it.
    TrayIcon* raw = this;
    GtkWidget* widget = menu_->build_menu([raw](const std::string& item_id) {
        if (raw->on_menu_event_) raw->on_menu_event_(item_id);
    });
    // The library is given the new menu before the old widget is destroyed, so it is never left
    // pointing at a dead one.
    indicator_library().set_menu(indicator_->object, GTK_MENU(widget));
    if (menu_widget_) {
        gtk_widget_destroy(GTK_WIDGET(menu_widget_));
        g_object_unref(menu_widget_);
    }
    menu_widget_ = widget;
}

void TrayIcon::apply_title() {
    // With no title and tooltip "Online" the desktop gets "Online"; setting title "App" switches
    // to "App", and clearing it brings "Online" back. An empty but present title counts as set and
    // hides the tooltip.
    const std::optional<std::string>& text = title_ ? title_ : tooltip_;
    indicator_library().set_title(indicator_->object, text ? text->c_str() : "");
}

void TrayIcon::set_tooltip(std::optional<std::string> tooltip) {
    tooltip_ = std::move(tooltip);
    apply_title();
}

void TrayIcon::set_title(std::optional<std::string> title) {
    title_ = std::move(title);
    apply_title();
}

// Passive only hides the icon: the tray keeps its registry entry, menu and icon file, and can be
// shown again.
void TrayIcon::set_visible(bool visible) {
    indicator_library().set_status(indicator_->object, visible ? kStatusActive : kStatusPassive);
}

std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) {
    auto it = trays().find(id);
    return it == trays().end() ? nullptr : it->second;
}

bool remove_tray(std::string_view id) {
    auto it = trays().find(id);
    if (it == trays().end()) return false;
    // This copy keeps the tray alive after the registry lets go of it. The code below reads the id
    // from the tray, since `id` may be a view into a string that goes away. Other holders may keep
    // the object longer, which is why it is also hidden explicitly.
    auto tray = it->second;
    trays().erase(it);
    serve_activate(tray->id(), false);
    tray->set_visible(false);
    // Zero means the tray never had a resource id, as with one that no command has handed to a
    // page.
    if (tray->resource_id() != 0) resource_table().close(tray->resource_id());
    return true;
}

// ---- commands --------------------------------------------------------------------

namespace {

// A page may have closed the id while the registry still holds the tray. The stored id is
// therefore reused only if the table still maps it to this very tray; otherwise the tray is added
// again under a fresh one.
ResourceId ensure_rid(const std::shared_ptr<TrayIcon>& tray) {
    if (tray->resource_id() == 0 || resource_table().get<TrayIcon>(tray->resource_id()) != tray)
        tray->set_resource_id(resource_table().add(tray));
    return tray->resource_id();
}

// The bytes are copied because from_rgba takes over its buffer while the context keeps its own. If
// they do not form an image the result is null, which TrayIcon::create() refuses with a text.
std::shared_ptr<Image> default_icon(const AppContext& ctx) {
    std::vector<std::uint8_t> rgba(ctx.icon_rgba.begin(), ctx.icon_rgba.end());
    auto image = Image::from_rgba(std::move(rgba), kIconSize, kIconSize);
    return image ? *image : nullptr;
}

// There are three outcomes: an error, a menu, or success holding a null pointer for an absent or
// null argument. Callers' `!menu` tests the expected, not the pointer, so "no menu" passes through
// and set_menu() turns it into an empty one.
std::expected<std::shared_ptr<MenuNode>, std::string> menu_arg(const nlohmann::json* value) {
    if (!value || value->is_null()) return nullptr;
    // [rid, kind]
    if (value->is_array() && !value->empty() && (*value)[0].is_number_integer()) {
        // Only the first element counts: [7, "Menu"] looks up resource 7. The kind is not read;
        // the node itself is asked whether it is a container.
        auto id = args::as_rid((*value)[0]);
        auto menu = id ? resource_table().get<MenuNode>(*id) : nullptr;
        if (!menu || !menu->is_container())
            return std::unexpected(fmt::format("resource id {} is not a menu", (*value)[0].dump()));
        return menu;
    }
    return std::unexpected(std::string("expected a menu"));
}

// A value of another type is treated as absent instead of refused: an "id" of 5 leads to a
// generated id.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Resolves the call's resource id to a tray and answers with an error if that fails, so `body`
// runs only with a live tray. The shared_ptr held here keeps it alive until the body has returned,
// and the body's result is the single reply.
template <class Body>
PluginHandler on_tray(Body body) {
    return [body](App& app, PluginCall call) {
        auto tray = args::resource<TrayIcon>(call);
        if (!tray) return call.reply(std::unexpected(tray.error()));
        call.reply(body(app, **tray, call));
    };
}

}  // namespace

std::vector<std::pair<std::string, PluginHandler>> TrayPlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    out.emplace_back("new", [](App& app, PluginCall call) {
        // Missing or non-object options count as empty, which gives a tray with a generated id,
        // the default icon and an empty menu. No activate handler is set here, so a primary click
        // on such a tray is left to the library.
        const nlohmann::json* given = args::find(call, "options");
        const nlohmann::json options =
            given && given->is_object() ? *given : nlohmann::json::object();
        TrayOptions tray;
        tray.id = optional_text(options, "id").value_or("");
        tray.tooltip = optional_text(options, "tooltip");
        tray.title = optional_text(options, "title");
        if (auto it = options.find("icon"); it != options.end() && !it->is_null()) {
            auto icon = image_from_arg(*it);
            if (!icon) return call.reply(std::unexpected(icon.error()));
            tray.icon = *icon;
        } else {
            tray.icon = default_icon(app.context());
        }
        // The options are const, and operator[] on a const JSON object requires the key to exist,
        // hence the contains() test first.
        auto menu = menu_arg(options.contains("menu") ? &options["menu"] : nullptr);
        if (!menu) return call.reply(std::unexpected(menu.error()));
        tray.menu = *menu;
        if (auto dir = optional_text(options, "tempDirPath")) {
            tray.icon_dir = *dir;
        } else {
            auto dir_default = default_tray_icon_dir(app.context().identifier);
            if (!dir_default) return call.reply(std::unexpected(dir_default.error()));
            tray.icon_dir = *dir_default;
        }
        auto created = TrayIcon::create(std::move(tray));
        if (!created) return call.reply(std::unexpected(created.error()));
        // The page receives a pair such as [12, "tray-1"]: the resource id for later commands and
        // the tray id for get_by_id and remove_by_id.
        call.reply(OJson::array({ensure_rid(*created), (*created)->id()}));
    });
    out.emplace_back("get_by_id", [](App&, PluginCall call) {
        auto id = args::text(call, "id");
        if (!id) return call.reply(std::unexpected(id.error()));
        auto tray = tray_by_id(*id);
        call.reply(tray ? OJson(ensure_rid(tray)) : OJson(nullptr));
    });
    out.emplace_back("remove_by_id", [](App&, PluginCall call) {
        auto id = args::text(call, "id");
        if (!id) return call.reply(std::unexpected(id.error()));
        // The result is ignored, so removing an unknown id also answers null; removing twice is
        // not an error.
        remove_tray(*id);
        call.reply(OJson(nullptr));
    });
    auto set_icon = [](App&, TrayIcon& tray, const PluginCall& call) -> PluginAnswer {
        auto value = args::required(call, "icon");
        if (!value) return std::unexpected(value.error());
        auto icon = image_from_arg(**value);
        if (!icon) return std::unexpected(icon.error());
        if (auto set = tray.set_icon(*icon); !set) return std::unexpected(set.error());
        return OJson(nullptr);
    };
    out.emplace_back("set_icon", on_tray(set_icon));
    // Template icons are another desktop's idea: the icon is used as it is.
    out.emplace_back("set_icon_with_as_template", on_tray(set_icon));
    // Does nothing to the icon, but on_tray still resolves the tray, so a stale resource id gets
    // an error here as well.
    out.emplace_back(
        "set_icon_as_template",
        on_tray([](App&, TrayIcon&, const PluginCall&) -> PluginAnswer { return OJson(nullptr); }));
    out.emplace_back("set_menu",
                     on_tray([](App&, TrayIcon& tray, const PluginCall& call) -> PluginAnswer {
                         auto menu = menu_arg(args::find(call, "menu"));
                         if (!menu) return std::unexpected(menu.error());
                         tray.set_menu(*menu);
                         return OJson(nullptr);
                     }));
    out.emplace_back("set_tooltip",
                     on_tray([](App&, TrayIcon& tray, const PluginCall& call) -> PluginAnswer {
                         auto text = args::opt_text(call, "tooltip");
                         if (!text) return std::unexpected(text.error());
                         // A call without a text passes nullopt on, which clears the tooltip;
                         // set_title below works the same way.
                         tray.set_tooltip(*text);
                         return OJson(nullptr);
                     }));
    out.emplace_back("set_title",
                     on_tray([](App&, TrayIcon& tray, const PluginCall& call) -> PluginAnswer {
                         auto text = args::opt_text(call, "title");
                         if (!text) return std::unexpected(text.error());
                         tray.set_title(*text);
                         return OJson(nullptr);
                     }));
    out.emplace_back("set_visible",
                     on_tray([](App&, TrayIcon& tray, const PluginCall& call) -> PluginAnswer {
                         auto visible = args::boolean(call, "visible");
                         if (!visible) return std::unexpected(visible.error());
                         tray.set_visible(*visible);
                         return OJson(nullptr);
                     }));
    out.emplace_back("set_temp_dir_path",
                     on_tray([](App&, TrayIcon& tray, const PluginCall& call) -> PluginAnswer {
                         auto path = args::opt_text(call, "path");
                         if (!path) return std::unexpected(path.error());
                         // A missing path leaves the folder as it is. A new folder is used from
                         // the next set_icon on; the current icon file stays where it is until
                         // then.
                         if (*path) tray.set_icon_dir(**path);
                         return OJson(nullptr);
                     }));
    // The indicator shows its menu on any click and reports no clicks itself.
    out.emplace_back(
        "set_show_menu_on_left_click",
        on_tray([](App&, TrayIcon&, const PluginCall&) -> PluginAnswer { return OJson(nullptr); }));
    return out;
}

}  // namespace velmora::shell
