// The native side of the IPC bridge: the message handler that checks where a
// message comes from, unpacks it and hands it to the app's router, and the
// reply channel that answers each message exactly once, on the main thread,
// whichever thread produced the answer.
#include "shell/bridge.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cassert>
#include <expected>
#include <memory>

#include "shell/app_scheme.h"
#include "shell/bridge_answers.h"
#include "shell/shell_app.h"
#include "shell/window_impl.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"

namespace velmora::shell {

namespace {

constexpr const char* kLogTarget = "velmora_lib::shell::bridge";

// Every answer travels as the text of the reply's error message, which the
// page's bridge unpacks (the envelope says whether the call succeeded).
// Replying with a value instead would build a script value here, and WebKit
// serialises a reply value through the script context it keeps for reading
// messages: that context is dropped after a while without messages and a
// new one, with a script engine of its own, takes its place. An answer that
// comes later than that (a long sync run) would hand WebKit a value of one
// engine to serialise in another, whose string tables then keep strings
// that the first engine frees; the second engine crashes when it goes. A
// text reply keeps the script engine out of the answer entirely. Main
// thread only, like every WebKit call.
void answer(WebKitScriptMessageReply* reply, const std::string& envelope) {
    assert(App::on_main_thread());
    webkit_script_message_reply_return_error_message(reply, envelope.c_str());
}

// Holds the WebKit reply until the answer comes; an answer that never comes
// (a handler that dropped its call) is sent as a failure when the last
// holder lets go, so no page call waits for ever. Nothing of the script
// engine is held: the message's values stay with the signal that brought
// them. A large answer stays behind for the page to fetch (bridge_answers.h):
// the reply only names it.
constexpr std::string_view kNoAnswer = "\"the command ended without an answer\"";

class ReplyChannel {
  public:
    ReplyChannel(WebKitScriptMessageReply* reply, ShellApp& app, std::uint64_t page)
        : reply_(webkit_script_message_reply_ref(reply)), app_(app), page_(page) {}

    ~ReplyChannel() {
        if (!answered_.exchange(true))
            post(reply_, reply_envelope(false, kNoAnswer));
    }

    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;

    // GCC 12 keeps the inline-buffer branch of the move of `text` into the
    // task and reports that copy as out of bounds, but a text of 256 KiB or
    // more is never held inline; known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    // Any thread; the first answer wins.
    void send(bool ok, std::string json_text) {
        if (answered_.exchange(true)) return;
        WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
        if (json_text.size() < kLargeAnswerBytes) {
            post(reply, reply_envelope(ok, json_text));
            return;
        }
        App::run_on_main(
            [reply, ok, app = &app_, page = page_, text = std::move(json_text)]() mutable {
                // A page that went meanwhile would never fetch it; nobody reads
                // the reply either.
                if (app->shows_page(page)) {
                    auto kept = app->large_answers().keep(page, std::move(text));
                    answer(reply, named_reply_envelope(ok, kept.name, kept.pieces));
                } else {
                    answer(reply, reply_envelope(false, kNoAnswer));
                }
                webkit_script_message_reply_unref(reply);
            });
    }
#pragma GCC diagnostic pop

  private:
    static void post(WebKitScriptMessageReply* reply, std::string envelope) {
        App::run_on_main([reply, envelope = std::move(envelope)] {
            answer(reply, envelope);
            webkit_script_message_reply_unref(reply);
        });
    }

    WebKitScriptMessageReply* reply_;
    ShellApp& app_;
    const std::uint64_t page_;
    std::atomic<bool> answered_{false};
};

void refuse(WebKitScriptMessageReply* reply, std::string_view why) {
    answer(reply, reply_envelope(false, nlohmann::json(why).dump()));
}

// The largest arguments a call may carry, in UTF-16 units of the page's
// text: the Base64 of the largest file the page may send (a 200 MB video)
// with room to spare.
constexpr double kMaxArgumentUnits = 320.0 * 1024 * 1024;

// A string property of the message; `too_large` is set instead when it is
// longer than kMaxArgumentUnits, so it is never copied out.
std::optional<std::string> string_property(JSCValue* object, const char* name,
                                           bool* too_large = nullptr) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (v != nullptr && jsc_value_is_string(v)) {
        JSCValue* length = jsc_value_object_get_property(v, "length");
        const double units = length != nullptr ? jsc_value_to_double(length) : 0;
        if (length != nullptr) g_object_unref(length);
        if (too_large != nullptr && units > kMaxArgumentUnits) {
            *too_large = true;
        } else {
            char* s = jsc_value_to_string(v);
            out = s;
            g_free(s);
        }
    }
    if (v != nullptr) g_object_unref(v);
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

constexpr std::string_view kMalformed = "IPC refused: malformed message";

// The arguments: a JSON text ("a"), or bytes as base64 text ("b"); else the
// refusal. The JSON is the page's JSON.stringify output, read as outside
// JSON: a text cut inside a surrogate pair keeps U+FFFD in place of the
// lone half, and nesting beyond the bound is refused before anything
// deeper is built.
std::expected<std::variant<nlohmann::json, commands::RawBytes>, std::string> read_args(
    JSCValue* message) {
    bool too_large = false;
    auto text = string_property(message, "a", &too_large);
    std::optional<std::string> encoded;
    if (!text && !too_large) encoded = string_property(message, "b", &too_large);
    if (too_large)
        return std::unexpected(fmt::format("IPC refused: the arguments are larger than {} MB",
                                           static_cast<long>(kMaxArgumentUnits / (1024 * 1024))));
    if (text) {
        auto parsed = vl_core::read_json_input(*text);
        if (parsed) return std::move(*parsed);
        if (parsed.error().kind == vl_core::JsonInputError::Kind::TooDeep)
            return std::unexpected(
                fmt::format("IPC refused: the arguments are nested deeper than {} levels",
                            vl_core::kMaxJsonDepth));
        return std::unexpected(std::string(kMalformed));
    }
    if (encoded) {
        gsize length = 0;
        guchar* data = g_base64_decode(encoded->c_str(), &length);
        commands::RawBytes raw;
        if (data != nullptr) raw.bytes.assign(data, data + length);
        g_free(data);
        return raw;
    }
    return std::unexpected(std::string(kMalformed));
}

struct BridgeTarget {
    ShellApp* app;
    WindowImpl* window;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer user_data) {
    auto* target = static_cast<BridgeTarget*>(user_data);

    // The page that sent it must be ours: a top frame navigated elsewhere
    // (or any frame of a foreign page) has no business with commands.
    if (!is_app_url(target->window->url())) {
        vl_core::log::warn(kLogTarget, "[shell] IPC refused: window `{}` shows no app page",
                           target->window->label());
        refuse(reply, "IPC refused: the page is not part of the app");
        return TRUE;
    }
    if (!jsc_value_is_object(message)) {
        refuse(reply, kMalformed);
        return TRUE;
    }
    auto token = string_property(message, "t");
    if (!token || !same_secret(*token, target->app->ipc_token())) {
        vl_core::log::warn(kLogTarget,
                           "[shell] IPC refused: message without the bridge token in `{}`",
                           target->window->label());
        refuse(reply, "IPC refused: the message did not come from the app's bridge");
        return TRUE;
    }
    auto command = string_property(message, "c");
    if (!command || command->empty()) {
        refuse(reply, kMalformed);
        return TRUE;
    }
    auto args = read_args(message);
    if (!args) {
        vl_core::log::warn(kLogTarget, "[shell] {} for `{}` in `{}`", args.error(), *command,
                           target->window->label());
        refuse(reply, args.error());
        return TRUE;
    }

    auto channel = std::make_shared<ReplyChannel>(reply, *target->app, target->window->page());
    IpcRequest request{std::move(*command), std::move(*args)};
    target->app->route_call(
        *target->window, std::move(request),
        [channel](bool ok, std::string json_text) { channel->send(ok, std::move(json_text)); });
    return TRUE;
}

}  // namespace

std::string new_ipc_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without randomness the bridge cannot be told apart from a
            // foreign frame; starting anyway would open every command.
            std::fprintf(stderr, "velmora: no random source for the IPC token\n");
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    hex.reserve(64);
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

unsigned long install_bridge(WebKitUserContentManager* manager, ShellApp& app, WindowImpl& window) {
    std::string source = bridge_script(app.ipc_token(), window.label());
    const char* allow[] = {kAppUrlPattern, nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(),
                                                                           nullptr);
    auto* target = new BridgeTarget{&app, &window};
    std::string signal = "script-message-with-reply-received::" + handler;
    return g_signal_connect_data(
        manager, signal.c_str(), G_CALLBACK(on_message), target,
        [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); },
        GConnectFlags(0));
}

}  // namespace velmora::shell
