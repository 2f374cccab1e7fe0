// Answers requests of the app's own origin from the asset table.
#include "shell/app_scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/context.h"
#include "shell/shell_app.h"
#include "vl_core/log.h"

namespace velmora::shell {

namespace {

constexpr const char* kLogTarget = "velmora_lib::shell::app_scheme";

void finish_status(WebKitURISchemeRequest* request, int status, const char* reason) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
}

// Text types are always UTF-8 in the UI's build.
std::string content_type_header(std::string_view type) {
    std::string header(type);
    bool text = type.starts_with("text/") || type == "application/javascript" ||
                type == "application/json" || type == "image/svg+xml";
    if (text && type.find("charset") == std::string_view::npos) header += "; charset=utf-8";
    return header;
}

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* app = static_cast<ShellApp*>(user_data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_url(uri)) {
        finish_status(request, 404, "Not Found");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<AssetResponse> asset = serve_asset(app->context(), path ? path : "");
    if (!asset) {
        vl_core::log::warn(kLogTarget, "[shell] no asset for `{}`, not even index.html",
                           path ? path : "");
        finish_status(request, 404, "Not Found");
        return;
    }

    gsize length = asset->body.size();
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), length, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type",
                                 content_type_header(asset->content_type).c_str());
    if (asset->csp)
        soup_message_headers_replace(headers, "Content-Security-Policy", asset->csp->c_str());
    // A local scheme's pages count as an opaque origin in WebKit's CORS
    // checks, and module scripts are fetched in CORS mode: without this the
    // page's own modules would be refused.
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin",
                                 std::string(kAppOrigin).c_str());
    // The same check hides every header but the safelisted ones from the
    // pages' own fetches.
    soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

bool is_app_url(std::string_view url) {
    if (!url.starts_with(kAppOrigin)) return false;
    std::string_view rest = url.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string app_url(std::string_view path) {
    if (is_app_url(path)) return std::string(path);
    while (path.starts_with('/')) path.remove_prefix(1);
    return std::string(kAppOrigin) + "/" + std::string(path);
}

void register_app_scheme(WebKitWebContext* context, ShellApp& app) {
    webkit_web_context_register_uri_scheme(context, kAppScheme, on_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);
}

}  // namespace velmora::shell
