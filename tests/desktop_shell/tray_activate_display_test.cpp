// The tray icon's primary click on a private session bus with a status
// notifier watcher of the test's own: the app-indicator item registers with
// it, and a host's Activate call on the item reaches the tray's click
// handler and is answered, and the program's tray hides and calls back the
// main window with it. Needs a display (GTK) and a bus of its own: the
// "desktop_shell.tray_activate_display" entry runs it under Xvfb and
// dbus-run-session; elsewhere it skips.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "env_guard.h"
#include "fake_shell.h"
#include "shell/plugin_image.h"
#include "shell/plugin_menu.h"
#include "shell/plugin_tray.h"
#include "test_support.h"
#include "tray/tray.h"
#include "window_memory/state.h"

namespace {

// GDBus takes the interface it serves from this text, so a method or property has to be declared
// here before a call can reach on_call or on_get.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// The watcher and host side of the desktop on a connection of its own.
struct Watcher {
    // Owned by the watcher and released in its destructor. The tests also send their calls to the
    // item over this connection, so it plays the host's part too.
    GDBusConnection* bus = nullptr;
    guint object = 0, name = 0;
    // item_service stays empty until an item registers, and the tests wait for it to fill before
    // they call the item.
    std::string item_service, item_path;
    // Turns true in the name-acquired callback, which runs from the main loop after start() has
    // returned.
    std::atomic<bool> owned{false};

    // Answers both registration methods with an empty reply. An item's registration is also stored
    // for call_item, while a host's is accepted without a record.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* arg = nullptr;
            // "&s" borrows the string from params, so it is copied into a std::string before use.
            g_variant_get(params, "(&s)", &arg);
            // Either a bus name or an object path of the sender.
            std::string text = arg ? arg : "";
            // Two forms are accepted. "/some/item" sent by ":1.5" is stored as service ":1.5" and
            // path "/some/item"; "org.example.Item" is stored as that service with the path
            // "/StatusNotifierItem".
            w->item_service = text.starts_with("/") ? sender : text;
            w->item_path = text.starts_with("/") ? text : "/StatusNotifierItem";
        }
        // A reply goes out for either method, since a caller left without one would wait until its
        // own timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // Compares two names and treats the remaining one as the item list, which works because the
    // XML declares three properties. A fourth property would need a branch of its own. Reporting a
    // registered host tells the item that somebody is there to show it.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError**, gpointer self) {
        auto* w = static_cast<Watcher*>(self);
        std::string p = property;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        const gchar* items[] = {w->item_service.c_str(), nullptr};
        return g_variant_new_strv(w->item_service.empty() ? nullptr : items, -1);
    }

    // Connects, exports the object, then asks for the name. True means the object is exported, not
    // that the name is held: the caller has to run the main loop until owned is set before it
    // creates a tray.
    bool start() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) return false;
        // A new connection instead of GDBus's shared one makes the watcher a separate peer on the
        // bus. The message-bus flag makes GDBus greet the bus and obtain a unique name, without
        // which no well-known name could be owned.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!bus) return false;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // The empty third slot is the property setter, which is not needed while the properties
        // are read-only.
        static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
        // Exported before the name is requested, so whoever sees the name appear finds the object
        // already there. The callbacks receive this, so a started watcher must stay at its
        // address.
        object = g_dbus_connection_register_object(
            bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        name = g_bus_own_name_on_connection(
            bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<Watcher*>(self)->owned = true;
            },
            nullptr, this, nullptr);
        return object != 0;
    }
    // Undoes start() in reverse and drops the connection last, because the unregistering still
    // needs it. An id of zero marks a step that was not reached, so a half-started watcher can be
    // destroyed as well.
    ~Watcher() {
        if (name) g_bus_unown_name(name);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (bus) g_object_unref(bus);
    }
};

// Filled by the completion callback through a plain pointer, so it has to live until done is true.
struct Reply {
    bool done = false;
    std::string error;  // empty: answered without an error
};

// Sends the call without blocking. The item is served by this same process, so a blocking call
// would stop the main loop that has to produce the answer. The two integers are the click's screen
// position; after 5000 ms the call ends with a timeout error.
void call_item(Watcher& w, const char* method, Reply& reply) {
    g_dbus_connection_call(
        w.bus, w.item_service.c_str(), w.item_path.c_str(), "org.kde.StatusNotifierItem", method,
        g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Reply*>(data);
            GError* error = nullptr;
            GVariant* answer =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (answer) g_variant_unref(answer);
            if (error) {
                r->error = error->message;
                g_error_free(error);
            }
            // Set for an answer and for an error alike, after the error text is stored, so a
            // refused or timed-out call also ends the caller's wait.
            r->done = true;
        },
        &reply);
}

// The environment is looked at first, so GTK is not touched without the marker and a display.
// gtk_init_check also initialises GTK as a side effect and returns false where gtk_init would end
// the process.
bool have_private_bus() {
    return std::getenv("VL_TEST_PRIVATE_BUS") && std::getenv("DISPLAY") &&
           gtk_init_check(nullptr, nullptr);
}

// Activate on the item; true when it was answered without an error.
bool activate(Watcher& w) {
    Reply reply;
    call_item(w, "Activate", reply);
    return fake_shell::pump_until([&] { return reply.done; }) && reply.error.empty();
}

}  // namespace

// Runs the same two clicks and one scroll against a tray with a click handler and one without. The
// second case pins down that Activate is then refused with an error while Scroll is still
// answered.
TEST(TrayActivateDisplay, AHostsActivateReachesTheClickHandlerOfATrayThatHasOne) {
    if (!have_private_bus()) GTEST_SKIP() << "needs a display and a session bus of its own";
    test_support::TempDir dir;
    // 32 x 32 pixels of four bytes make 4096 bytes; the constructor's second argument fills each
    // with 0x80.
    auto icon =
        velmora::shell::Image::from_rgba(std::vector<std::uint8_t>(32 * 32 * 4, 0x80), 32, 32);
    ASSERT_TRUE(icon);

    struct Case {
        const char* id;
        bool handler;
        const char* error;  // of the Activate call; empty: answered
    };
    // Without a handler the library answers, and hosts then open the menu.
    const std::vector<Case> cases = {
        {"main", true, ""},
        {"with-menu-only", false, "No such method"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A new watcher for each case starts with an empty item_service, so the wait below cannot
        // be satisfied by the previous case's item.
        Watcher watcher;
        ASSERT_TRUE(watcher.start());
        ASSERT_TRUE(fake_shell::pump_until([&] { return watcher.owned.load(); }));
        // The handler captures this counter by reference, so it is declared ahead of the tray and
        // outlives the remove_tray call at the end of the pass.
        int activated = 0;
        velmora::shell::TrayOptions options;
        options.id = c.id;
        options.icon = *icon;
        options.icon_dir = dir.path();
        if (c.handler) options.on_activate = [&activated] { ++activated; };
        auto tray = velmora::shell::TrayIcon::create(std::move(options));
        ASSERT_TRUE(tray) << tray.error();
        ASSERT_TRUE(fake_shell::pump_until([&] { return !watcher.item_service.empty(); }))
            << "the item did not register with the watcher";

        // Two clicks: each one is answered and handled once.
        for (int click = 1; click <= 2; ++click) {
            Reply reply;
            call_item(watcher, "Activate", reply);
            ASSERT_TRUE(fake_shell::pump_until([&] { return reply.done; }));
            // Tests the first character: an empty expected text means the call must succeed.
            if (*c.error)
                EXPECT_NE(reply.error.find(c.error), std::string::npos) << reply.error;
            else
                EXPECT_EQ(reply.error, "");
            // The reply and the handler's effect need not come in a fixed order, so the count is
            // waited for. With a handler it must reach 1, then 2; without one it is compared with
            // 0.
            EXPECT_TRUE(
                fake_shell::pump_until([&] { return activated == (c.handler ? click : 0); }));
        }
        // The item's other calls still reach the library.
        Reply scroll;
        // Scroll takes a distance and a direction, "(is)", so it cannot go through call_item,
        // which sends "(ii)".
        g_dbus_connection_call(
            watcher.bus, watcher.item_service.c_str(), watcher.item_path.c_str(),
            "org.kde.StatusNotifierItem", "Scroll", g_variant_new("(is)", 1, "vertical"), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                GVariant* v =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (v) g_variant_unref(v);
                // The message is copied into the reply before the error that owns it is freed.
                if (error) static_cast<Reply*>(data)->error = error->message, g_error_free(error);
                static_cast<Reply*>(data)->done = true;
            },
            &scroll);
        ASSERT_TRUE(fake_shell::pump_until([&] { return scroll.done; }));
        EXPECT_EQ(scroll.error, "");
        // Also catches a handler that ran a second time for a click after the wait above had
        // ended, or one set off by the scroll.
        EXPECT_EQ(activated, c.handler ? 2 : 0);

        // Removed: the path is no longer served.
        ASSERT_TRUE(velmora::shell::remove_tray(c.id));
    }
}

TEST(TrayActivateDisplay, TheProgramsTrayClickHidesAndCallsBackTheMainWindow) {
    if (!have_private_bus()) GTEST_SKIP() << "needs a display and a session bus of its own";
    test_support::TempDir dir;
    test_support::EnvGuard env;
    // Set before the app and tray are built, so lookups through these two variables lead into the
    // temporary directory.
    for (const char* var : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
        env.set(var, (dir.path() / var).string());
    Watcher watcher;
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(fake_shell::pump_until([&] { return watcher.owned.load(); }));

    fake_shell::FakeApp app;
    app.monitor_list = {fake_shell::monitor("DP-1", 0, 0, 1920, 1080)};
    auto state = std::make_shared<velmora::window_memory::WindowMemoryState>();
    app.states().manage(state);
    fake_shell::FakeWindow& main = app.add_window("main");
    auto tray = velmora::tray::build(app);
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(fake_shell::pump_until([&] { return !watcher.item_service.empty(); }));

    test_support::LogCapture log;
    ASSERT_TRUE(activate(watcher));
    ASSERT_TRUE(fake_shell::pump_until([&] { return !main.visible; })) << "a shown window hides";
    // The first click has hidden the window already. Marking it minimised as well means the second
    // click has to undo both states, which the wait below checks together.
    main.minimized = true;
    ASSERT_TRUE(activate(watcher));
    ASSERT_TRUE(fake_shell::pump_until([&] { return main.visible && !main.minimized; }));
    EXPECT_TRUE(log.contains("[winpos] 唤回主窗口（托盘左键）"));
    velmora::shell::remove_tray(velmora::tray::kTrayId);
}
