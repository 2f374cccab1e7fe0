// Answers requests of the app's own origin from the asset table.
#include "shell/app_scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/bridge_answers.h"
#include "shell/context.h"
#include "shell/shell_app.h"
#include "shell/window_impl.h"
#include "vl_core/log.h"

namespace velmora::shell {

namespace {

constexpr const char* kLogTarget = "velmora_lib::shell::app_scheme";

void finish_status(WebKitURISchemeRequest* request, int status, const char* reason) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    // The page's own fetches see the status, not a failed CORS check.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin",
                                 std::string(kAppOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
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

// Finishes the request with `length` bytes at `data` (no copy: `keep` holds
// them and goes with the response, through `release`) and the headers of
// the app's own origin.
void finish_body(WebKitURISchemeRequest* request, const char* data, std::size_t length,
                 gpointer keep, GDestroyNotify release, const std::string& content_type,
                 const std::string* csp, bool no_store) {
    GBytes* bytes = g_bytes_new_with_free_func(data, length, release, keep);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type",
                                 content_type_header(content_type).c_str());
    if (csp) soup_message_headers_replace(headers, "Content-Security-Policy", csp->c_str());
    if (no_store) soup_message_headers_replace(headers, "Cache-Control", "no-store");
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

// "<name>/<piece>", the piece's number in at most nine decimal digits.
std::optional<std::pair<std::string_view, std::size_t>> piece_of(std::string_view rest) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash + 1 == rest.size() || rest.size() - slash > 10)
        return std::nullopt;
    std::size_t index = 0;
    for (char c : rest.substr(slash + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return std::pair{rest.substr(0, slash), index};
}

// A piece of a large answer, for the page whose call it answers: the page
// the request comes from must be an app page, shown in a window of ours, the
// one that the answer was kept for. Each piece is served once; any other
// request finds nothing.
void serve_answer(ShellApp& app, WebKitURISchemeRequest* request, std::string_view rest) {
    WindowImpl* window = app.window_of(webkit_uri_scheme_request_get_web_view(request));
    auto wanted = piece_of(rest);
    std::optional<LargeAnswers::Piece> piece;
    if (wanted && window != nullptr && is_app_url(window->url()))
        piece = app.large_answers().take(wanted->first, wanted->second, window->page());
    if (!piece) {
        vl_core::log::warn(kLogTarget, "[shell] a request for an answer that is not there refused");
        finish_status(request, 404, "Not Found");
        return;
    }
    g_object_ref(request);
    auto send = [request, piece = std::move(*piece)] {
        auto* keep = new std::shared_ptr<const std::string>(piece.text);
        finish_body(
            request, piece.text->data() + piece.offset, piece.length, keep,
            [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
            "application/json", nullptr, true);
        g_object_unref(request);
    };
    if (large_answer_hook != nullptr)
        large_answer_hook(wanted->first, wanted->second, std::move(send));
    else
        send();
}

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* app = static_cast<ShellApp*>(user_data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_url(uri)) {
        finish_status(request, 404, "Not Found");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view wanted = path ? path : "";
    if (wanted.starts_with(kAnswerPath)) {
        serve_answer(*app, request, wanted.substr(kAnswerPath.size()));
        return;
    }
    std::optional<AssetResponse> asset = serve_asset(app->context(), wanted);
    if (!asset) {
        vl_core::log::warn(kLogTarget, "[shell] no asset for `{}`, not even index.html", wanted);
        finish_status(request, 404, "Not Found");
        return;
    }
    auto* body = new std::string(std::move(asset->body));
    finish_body(
        request, body->data(), body->size(), body,
        [](gpointer p) { delete static_cast<std::string*>(p); }, asset->content_type,
        asset->csp ? &*asset->csp : nullptr, false);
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
