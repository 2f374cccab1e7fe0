// What a window's webview may do beyond showing the app: which navigations it
// follows, which links go to the desktop's handler, and the native dialogs
// that replace window.alert and window.confirm.
#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace velmora::shell {

// True for the links the desktop's handler opens: http, https, mailto, tel.
bool is_external_link(std::string_view url);

// Opens a URL with the desktop's default handler; a failure is logged.
void open_with_desktop(std::string_view url);

// Links with target _blank or clicked with Ctrl or Shift held open with the
// desktop's handler (external links only); no new webview is ever opened;
// a top-level navigation away from the app's origin is blocked (frames may
// still load what the content-security policy allows).
void connect_navigation_policy(WebKitWebView* view);

// window.alert and window.confirm as GTK message and confirmation dialogs
// owned by the webview's window, titled `title`.
void connect_script_dialogs(WebKitWebView* view, const std::string& title);

}  // namespace velmora::shell
