// Desktop notifications over GDBus and the "notification" plugin's commands.
#include "shell/plugin_notification.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/plugin_args.h"
#include "vl_core/log.h"

namespace velmora::shell {
namespace {

// Sends desktop notifications as a chain of asynchronous GDBus steps and offers them to pages as
// plugin commands. send_desktop_notification packs the text and the callback into one heap
// request; a bus connection is obtained, Notify is called on it, and the answer or the first error
// ends the chain by running the callback. The raw request pointer travels from step to step, and
// the step that ends the chain frees it. Page sends go through notify_and_answer, while the
// permission and channel commands reply with fixed values and do not touch the bus.
constexpr const char* kLogTarget = "velmora_lib::shell::notification";
// Bounds the Notify call alone; the time spent getting a bus connection does not count towards it.
constexpr int kCallTimeoutMs = 5000;

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;
using Done = std::function<void(std::expected<std::uint32_t, std::string>)>;

// Holds copies, because the sender's own objects may be gone before the bus answers. `done` is run
// without a check for emptiness, so it must hold a callable.
struct NotifyRequest {
    DesktopNotification notification;
    Done done;
};

// The message is copied before g_clear_error frees it and resets the caller's pointer to null. The
// fallback covers a failure that set no error.
std::string take_error(GError*& error, const char* fallback) {
    std::string text = error ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

void notify_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership back from the C callback, so that both ways out free the request, after
    // `done` has run.
    std::unique_ptr<NotifyRequest> request(static_cast<NotifyRequest*>(data));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!answer) return request->done(std::unexpected(take_error(error, "no answer")));
    guint32 id = 0;
    // The call named (u) as its reply type, so GDBus reports an answer of another shape as an
    // error and it does not get this far.
    g_variant_get(answer, "(u)", &id);
    g_variant_unref(answer);
    request->done(id);
}

void call_notify(GDBusConnection* bus, NotifyRequest* request) {
    const auto& n = request->notification;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The arguments are program name, id to replace, icon, title, body, actions, hints and
    // timeout. Id 0 replaces no earlier notification, and -1 leaves the timeout to the service.
    // g_variant_new consumes both builders, so they must not be cleared or used again afterwards.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, n.icon.c_str(),
                                         n.title.c_str(), n.body.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                           notify_done, request);
}

void bus_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<NotifyRequest*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        // Ownership is taken only on failure. On success the same pointer goes on to notify_done,
        // and freeing it here would leave that callback with a dangling one.
        std::unique_ptr<NotifyRequest> owned(request);
        return owned->done(std::unexpected(take_error(error, "no session bus")));
    }
    call_notify(bus, request);
    g_object_unref(bus);
}

void address_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<NotifyRequest*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (!bus) {
        std::unique_ptr<NotifyRequest> owned(request);
        return owned->done(std::unexpected(take_error(error, "bus unreachable")));
    }
    call_notify(bus, request);
    // The pending call holds its own reference; closing waits for it.
    g_object_unref(bus);
}

// The options of a notification: nested under "options", given directly,
// or only a title text.
DesktopNotification notification_from(const App& app, const Json& args) {
    // An "options" member of another type, such as a number, is passed over and the arguments
    // themselves are read. {"options": "Done"} gives the title "Done" with an empty body.
    const Json* options = &args;
    if (auto it = args.find("options"); it != args.end() && (it->is_object() || it->is_string()))
        options = &*it;
    DesktopNotification n;
    n.app_name = app.context().product_name;
    if (options->is_string()) {
        n.title = options->get<std::string>();
        return n;
    }
    // A missing or non-string member becomes an empty string instead of an error: {"title": "A",
    // "body": 3} gives the title "A" and no body.
    auto text = [&](const char* key) {
        auto it = options->find(key);
        return it != options->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    n.title = text("title");
    n.body = text("body");
    n.icon = text("icon");
    return n;
}

void log_failure(const std::expected<std::uint32_t, std::string>& result) {
    if (!result)
        vl_core::log::warn(kLogTarget, "[notification] 桌面通知发送失败: {}", result.error());
}

void notify_and_answer(App& app, const Json& options, std::function<void(PluginAnswer)> reply) {
    send_desktop_notification(notification_from(app, options),
                              [reply = std::move(reply)](auto result) {
                                  log_failure(result);
                                  // Null is the answer after a failure too. The batch command
                                  // depends on this to carry on with its next item when one could
                                  // not be sent.
                                  if (reply) reply(OJson(nullptr));
                              });
}

// The value is stored in the handler, so each call of the command gets the same answer whatever
// its arguments.
PluginHandler answer(OJson value) {
    return [value](App&, PluginCall call) { call.reply(value); };
}

}  // namespace

void send_desktop_notification(const DesktopNotification& notification, Done done,
                               std::optional<std::string> bus_address) {
    auto* request = new NotifyRequest{notification, std::move(done)};
    if (bus_address) {
        // The two flags make this side authenticate as a client and register with the bus for a
        // unique name, which a message bus expects before it routes calls. Unlike g_bus_get, this
        // opens a private connection rather than the shared one.
        g_dbus_connection_new_for_address(
            bus_address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, address_ready, request);
        return;
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, bus_ready, request);
}

void show_app_notification(App& app, std::string title, std::string body) {
    DesktopNotification n;
    // The name is read on the calling thread; the closure below carries the finished notification
    // and holds no reference to the app.
    n.app_name = app.context().product_name;
    n.title = std::move(title);
    n.body = std::move(body);
    // The bus calls answer on the main context; starting them there keeps
    // every notification of the program on one thread.
    App::run_on_main([n = std::move(n)] { send_desktop_notification(n, log_failure); });
}

std::vector<std::pair<std::string, PluginHandler>> NotificationPlugin::commands() {
    std::vector<std::pair<std::string, PluginHandler>> out;
    auto notify = [](App& app, PluginCall call) {
        notify_and_answer(app, call.args, std::move(call.reply));
    };
    out.emplace_back("notify", notify);
    out.emplace_back("show", notify);
    // A list of notifications shown one by one; answered once all are sent.
    out.emplace_back("batch", [](App& app, PluginCall call) {
        const Json* list = args::find(call, "notifications");
        // A missing, wrongly typed or empty list counts as nothing to send and is answered at
        // once.
        if (!list || !list->is_array() || list->empty()) return call.reply(OJson(nullptr));
        // Each one is sent when the one before it was answered, so they
        // reach the notification service in the list's order.
        struct Batch {
            // A copy of the list, since the call's arguments end with this handler while the
            // answers arrive later.
            Json items;
            std::size_t next = 0;
            std::function<void(PluginAnswer)> reply;
        };
        auto batch = std::make_shared<Batch>(Batch{*list, 0, std::move(call.reply)});
        // The step holds only a weak pointer to itself, because a strong one would be a cycle that
        // is never freed. The strong pointer sits in the callback of the send in progress, which
        // keeps the step alive until that answer has come.
        auto send_next = std::make_shared<std::function<void()>>();
        *send_next = [&app, batch, weak = std::weak_ptr(send_next)] {
            // With two items, `next` goes from 0 to 1 on the first send and to 2 on the second;
            // the second answer then finds it equal to the size and replies.
            if (batch->next == batch->items.size()) return batch->reply(OJson(nullptr));
            const Json& item = batch->items[batch->next++];
            notify_and_answer(app, Json{{"options", item}}, [step = weak.lock()](PluginAnswer) {
                if (step) (*step)();
            });
        };
        (*send_next)();
    });
    out.emplace_back("is_permission_granted", answer(true));
    out.emplace_back("request_permission", answer("granted"));
    out.emplace_back("permission_state", answer("granted"));
    out.emplace_back("check_permissions", answer("granted"));
    for (const char* name : {"get_active", "get_pending", "list_channels"})
        out.emplace_back(name, answer(OJson::array()));
    for (const char* name : {"cancel", "create_channel", "delete_channel", "register_action_types",
                             "register_listener", "remove_active"})
        out.emplace_back(name, answer(nullptr));
    return out;
}

}  // namespace velmora::shell
