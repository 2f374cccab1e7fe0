// The app's own origin: the URI scheme "vl" that serves the UI from the
// compiled-in asset table (pages at vl://localhost/index.html), with the
// content-security policy on HTML and the content type of each file.
#pragma once

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace velmora::shell {

class ShellApp;

inline constexpr const char* kAppScheme = "vl";
inline constexpr std::string_view kAppOrigin = "vl://localhost";
// The user-content pattern of every page of the origin.
inline constexpr const char* kAppUrlPattern = "vl://localhost/*";

// True when `url` is a page or file of the app's own origin.
bool is_app_url(std::string_view url);

// The URL of a window's page: a path of the app ("index.html",
// "index.html#/migration-splash") below the origin; a URL of the app's own
// origin stays as it is.
std::string app_url(std::string_view path);

// Registers the scheme with the web context, as secure, CORS-enabled and
// local (so remote pages cannot load it).
void register_app_scheme(WebKitWebContext* context, ShellApp& app);

}  // namespace velmora::shell
