// The IPC bridge between a page and the native side. A user script, injected
// at document start into the top frame of app-origin pages only, defines
// `window.__VL__`:
//
//   invoke(cmd, args) -> Promise      a command; resolves with its JSON value,
//                                     rejects with its error text
//   listen(event, cb) -> Promise<unlisten function>
//                                     cb({event, id, payload}) for each event
//   unlisten(event, id) -> Promise
//   emit(event, payload) -> Promise   to every window and the native listeners
//   emitTo(label, event, payload) -> Promise
//   label                             the window's label
//
// Messages travel through a script message handler with reply; every answer
// comes back as the text of the reply's error message, an envelope that the
// script unpacks, so that no script value of the native side outlives the
// signal that brought the message (bridge.cpp says why). A large answer's
// envelope only names it, and the script fetches it from the app's scheme
// in pieces (bridge_answers.h). Message
// handlers are visible inside every frame, remote video frames included, so
// each message carries a per-process random token that only the injected
// script holds, and the native side also refuses messages from a webview
// whose current page is not of the app's origin.
#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace velmora::shell {

class ShellApp;
class WindowImpl;

// The name of the script message handler.
inline constexpr std::string_view kBridgeHandlerName = "vl";

// A fresh random token (hex of 32 random bytes).
std::string new_ipc_token();

// The bridge script for one window.
std::string bridge_script(std::string_view token, std::string_view label);

// Adds the bridge script and the message handler to a window's content
// manager, and routes its messages to `app`. The id of the signal handler,
// which the window disconnects when it goes.
unsigned long install_bridge(WebKitUserContentManager* manager, ShellApp& app, WindowImpl& window);

// The envelope the bridge unpacks: {"ok":true|false,"v":<json_text>}.
std::string reply_envelope(bool ok, std::string_view json_text);
// The envelope of a large answer, which the bridge fetches by its name in
// `pieces` pieces: {"ok":true|false,"f":"<name>","p":<pieces>}.
std::string named_reply_envelope(bool ok, std::string_view name, std::size_t pieces);

}  // namespace velmora::shell
