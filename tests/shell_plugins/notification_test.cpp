// Desktop notifications against a notification service of our own on a
// private session bus that this test starts: the call the service receives,
// and a desktop without a service.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "env_guard.h"
#include "fake_app.h"
#include "shell/plugin_notification.h"

namespace {

// Sends desktop notifications over a real but private D-Bus and compares what arrives with what
// was sent. One dbus-daemon serves the whole suite, and its address, read from the daemon's
// output, is handed to the sender and to every extra connection. A test that wants a receiver
// calls start_service() before it sends; the handler then copies each call into received_ and
// replies while the main context is iterated, which is what send() waits in. Where the daemon
// cannot start, the tests are skipped.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// Owns its strings, because the ones unpacked from the message live only as long as the message.
// The timeout starts at 0, so the -1 a test expects can only come from the call itself.
struct Received {
    std::string app_name, icon, summary, body;
    guint32 replaces = 0;
    gint32 timeout = 0;
};

// A private bus (dbus-daemon with no service files, so nothing is activated)
// and a notification service that records each call and answers id 7.
class NotificationBus : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. A failure is stored in setup_error_ instead
    // of being asserted, so a machine without dbus-daemon gets skipped tests and not failed ones.
    static void SetUpTestSuite() {
        dir_ = new test_support::TempDir();
        std::string config = dir_->file("bus.conf");
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:dir=" << dir_->path().string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        std::string config_arg = "--config-file=" + config;
        // --nofork keeps the daemon in the spawned process, so daemon_pid_ stays the pid to
        // signal. --print-address writes the address to standard output, the one stream that is
        // piped back here.
        const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address",
                              nullptr};
        gint out = -1;
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                      G_SPAWN_SEARCH_PATH, nullptr, nullptr, &daemon_pid_, nullptr,
                                      &out, nullptr, &error)) {
            setup_error_ = error->message;
            g_clear_error(&error);
            return;
        }
        // Read byte by byte up to the newline: the daemon keeps running, so waiting for the end of
        // the pipe would block. A daemon that exits early ends the loop too and leaves the line
        // empty.
        std::string line;
        char c;
        while (read(out, &c, 1) == 1 && c != '\n') line += c;
        close(out);
        address_ = line;
        if (address_.empty()) setup_error_ = "dbus-daemon printed no address";
    }

    static void TearDownTestSuite() {
        // The pid stays 0 when the spawn failed, and kill() with pid 0 would signal this program's
        // own process group.
        if (daemon_pid_ > 0) {
            kill(daemon_pid_, SIGTERM);
            waitpid(daemon_pid_, nullptr, 0);
            g_spawn_close_pid(daemon_pid_);
        }
        delete dir_;
    }

    // Skipping here keeps the test body from running. TearDown() still runs and finds service_
    // null.
    void SetUp() override {
        if (!setup_error_.empty()) GTEST_SKIP() << "no private bus: " << setup_error_;
    }

    // Releases the service name after each test, so a test that needs a bus without a service does
    // not depend on the order of the tests.
    void TearDown() override { stop_service(); }

    // Goes from connection to object to name. The fixture passes itself as user data, so the
    // handler can reach received_.
    void start_service() {
        GError* error = nullptr;
        // A connection of its own and not the shared session bus one, so that stop_service() can
        // close it without cutting off the sender.
        service_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_TRUE(service_) << error->message;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // The handler captures nothing, which lets it convert to the C function pointer GDBus
        // expects; the fixture comes in through the last argument.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                auto* test = static_cast<NotificationBus*>(self);
                Received r;
                const gchar *app, *icon, *summary, *body;
                // The & in the format borrows the strings from the message instead of copying
                // them. The two null pointers skip the array of strings and the dictionary, so
                // neither is recorded or has to be freed.
                g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &r.replaces, &icon, &summary,
                              &body, nullptr, nullptr, &r.timeout);
                r.app_name = app;
                r.icon = icon;
                r.summary = summary;
                r.body = body;
                test->received_.push_back(r);
                // Completes the call and takes over the floating reply. Each call gets the same
                // id, 7, which the test looks for in the result of send().
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
            },
            nullptr,
            nullptr,
            {}};
        registration_ =
            g_dbus_connection_register_object(service_, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, &error);
        // The registration holds its own reference to the interface description, so the parsed
        // node can go now.
        g_dbus_node_info_unref(info);
        ASSERT_GT(registration_, 0u);
        // The name is requested after the object is registered: a sender that can reach the name
        // then finds the handler in place.
        GVariant* owned = g_dbus_connection_call_sync(
            service_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_TRUE(owned) << error->message;
        g_variant_unref(owned);
    }

    // May be called with no service running. Closing the connection makes the bus release the
    // name, and the null pointer turns a second call into a no-op.
    void stop_service() {
        if (!service_) return;
        g_dbus_connection_unregister_object(service_, registration_);
        g_dbus_connection_close_sync(service_, nullptr, nullptr);
        g_object_unref(service_);
        service_ = nullptr;
    }

    // GLib shares one session bus connection in a process while anything
    // holds it: true when that is the private bus (its unique name is known there).
    bool session_bus_is_private() {
        // Reads the session bus address from the environment only if the process holds no shared
        // connection yet; otherwise the existing one comes back, whatever the variable says.
        GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!session) return false;
        std::string unique = g_dbus_connection_get_unique_name(session);
        // A second connection, straight to address_, so that the question goes to the private bus
        // even when the session connection belongs to another one.
        GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!probe) {
            g_object_unref(session);
            return false;
        }
        // The bus answers with an error for a name it does not know, which leaves the owner null.
        GVariant* owner = g_dbus_connection_call_sync(
            probe, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", unique.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, nullptr);
        g_object_unref(probe);
        g_object_unref(session);
        if (owner) g_variant_unref(owner);
        // The reference is already released, so the pointer is only compared with null and not
        // read.
        return owner != nullptr;
    }

    using Result = std::optional<std::expected<std::uint32_t, std::string>>;
    // Turns the callback into a return value. The outer optional is empty while no callback has
    // run; the inner expected holds either the notification id or the error text. The lambda
    // writes to a local, hence the wait before returning.
    Result send(const velmora::shell::DesktopNotification& n) {
        Result result;
        velmora::shell::send_desktop_notification(
            n, [&](auto r) { result = std::move(r); }, address_);
        test_support::iterate_until([&] { return result.has_value(); });
        return result;
    }

    // Static because the suite-wide setup has no fixture object. The members after these belong to
    // one test, since each test gets a new fixture, and so received_ starts empty.
    static inline test_support::TempDir* dir_ = nullptr;
    static inline GPid daemon_pid_ = 0;
    static inline std::string address_;
    static inline std::string setup_error_;
    GDBusConnection* service_ = nullptr;
    guint registration_ = 0;
    std::vector<Received> received_;
};

}  // namespace

TEST_F(NotificationBus, TheServiceReceivesTheNotification) {
    start_service();
    // The order here is application, title, body, icon, while the D-Bus call carries the icon
    // before the title. The checks below would show a mix-up of the two.
    auto result = send({"Velmora", "提醒", "明天 9:00 开会", "dialog-information"});
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error();
    EXPECT_EQ(**result, 7u);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].app_name, "Velmora");
    EXPECT_EQ(received_[0].summary, "提醒");
    EXPECT_EQ(received_[0].body, "明天 9:00 开会");
    EXPECT_EQ(received_[0].icon, "dialog-information");
    EXPECT_EQ(received_[0].replaces, 0u);
    EXPECT_EQ(received_[0].timeout, -1);
}

// No one owns the service name and the bus has no service files to start an owner from, so the
// callback must still come, with an error in it.
TEST_F(NotificationBus, WithoutAServiceTheSendFails) {
    auto result = send({"Velmora", "t", "b", ""});
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
}

// The plugin reaches the session bus; this test makes the private bus the
// session bus of the process before anything in it asked for one.
TEST_F(NotificationBus, PluginCommands) {
    test_support::EnvGuard env;
    // Has to come before the first request for the session bus in this process, including the one
    // in session_bus_is_private().
    env.set("DBUS_SESSION_BUS_ADDRESS", address_);
    if (!session_bus_is_private()) GTEST_SKIP() << "the process already uses another session bus";
    test_support::FakeApp app;
    velmora::shell::NotificationPlugin plugin;
    using test_support::call;

    {
        // With no service yet, the command still succeeds with null; the failure shows up only in
        // the log.
        test_support::LogCapture capture;
        auto r = call(app, plugin, "notify", {{"options", {{"title", "无服务"}}}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        EXPECT_TRUE(capture.contains("[notification] 桌面通知发送失败"));
    }

    start_service();
    auto r =
        call(app, plugin, "notify", {{"options", {{"title", "同步完成"}, {"body", "3 条笔记"}}}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    ASSERT_TRUE(call(app, plugin, "show", {{"options", {{"title", "second"}}}}));
    ASSERT_TRUE(call(app, plugin, "batch",
                     {{"notifications", {{{"title", "b1"}}, {{"title", "b2"}, {"body", "x"}}}}}));
    // One from notify, one from show and two from batch. The batch keeps its order, so b1 is at
    // index 2 and b2 at index 3.
    ASSERT_EQ(received_.size(), 4u);
    EXPECT_EQ(received_[0].app_name, "Velmora");
    EXPECT_EQ(received_[0].summary, "同步完成");
    EXPECT_EQ(received_[0].body, "3 条笔记");
    EXPECT_EQ(received_[1].summary, "second");
    EXPECT_EQ(received_[2].summary, "b1");
    EXPECT_EQ(received_[3].body, "x");

    EXPECT_EQ(*call(app, plugin, "is_permission_granted"), true);
    for (const char* command : {"request_permission", "permission_state", "check_permissions"})
        EXPECT_EQ(*call(app, plugin, command), "granted") << command;
    for (const char* command : {"get_active", "get_pending", "list_channels"})
        EXPECT_EQ(*call(app, plugin, command), nlohmann::ordered_json::array()) << command;
    for (const char* command : {"cancel", "create_channel", "delete_channel",
                                "register_action_types", "register_listener", "remove_active"})
        EXPECT_TRUE(call(app, plugin, command)->is_null()) << command;
    // Still four: none of the permission, listing or channel commands above sent a notification.
    EXPECT_EQ(received_.size(), 4u);
}
