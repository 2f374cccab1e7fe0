// The `asset` protocol: local files for the pages (images, attachments and
// videos of the notes) at asset://localhost/<percent-encoded absolute path>,
// served only when the file lies in the asset scope. Range requests are
// answered so that videos can seek.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace velmora::shell {

class ShellApp;

inline constexpr const char* kAssetScheme = "asset";

// Registers the scheme with the web context (secure, CORS-enabled, local).
void register_asset_scheme(WebKitWebContext* context, ShellApp& app);

}  // namespace velmora::shell
