/*
 * Prepares an HttpRequest for libcurl: it refuses requests that can't be sent as given, turns
 * headers into a curl list and sets the shared options on a handle. refusal_of has to pass before
 * append_headers, which joins names and values into lines unchecked. Request values take
 * precedence over the client's settings.
 */
#include "services/http/easy_options.h"

#include <string_view>

namespace velmora::services::http::detail {

HttpError make_error(HttpErrorKind kind, std::string message) {
    HttpError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

namespace {

// The view's length of 3 includes the NUL, which a plain literal would end at.
bool header_is_safe(const Header& h) {
    auto bad = [](const std::string& t) {
        return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    };
    return !h.name.empty() && !bad(h.name) && !bad(h.value) && h.name.find(':') == h.name.npos;
}

}  // namespace

std::optional<HttpError> refusal_of(const HttpRequest& request) {
    for (const auto& h : request.headers) {
        if (!header_is_safe(h))
            return make_error(HttpErrorKind::BadRequest, "请求头 " + h.name + " 无效");
    }
    if (request.url.empty()) return make_error(HttpErrorKind::BadRequest, "请求地址为空");
    return std::nullopt;
}

// Returns the list's head, which the caller must keep in place of the one passed in and free.
curl_slist* append_headers(curl_slist* list, const std::vector<Header>& headers) {
    for (const auto& h : headers) {
        // curl reads "Name:" with nothing after it as an order to leave that header out; "Name;"
        // sends it with an empty value.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        list = curl_slist_append(list, line.c_str());
    }
    return list;
}

// curl keeps the error_buffer pointer, so the buffer must outlive its use by the handle; the
// strings are copied.
void set_common_options(CURL* c, const HttpRequest& r, const ClientSettings& settings,
                        const std::string& proxy, char* error_buffer) {
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    long redirects = r.max_redirects.value_or(settings.max_redirects);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, redirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, redirects);
    if (!settings.user_agent.empty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str());
    // A request's value wins whenever it is set, even at 0, which returns curl to its default
    // connect limit.
    if (auto v = r.connect_timeout ? r.connect_timeout : settings.connect_timeout)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(v->count()));
    if (auto v = r.read_timeout ? r.read_timeout : settings.read_timeout) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(v->count()));
    }
    if (auto v = r.total_timeout ? r.total_timeout : settings.total_timeout)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(v->count()));
    // An empty string means a direct connection and also stops curl from reading the proxy
    // variables.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

}  // namespace velmora::services::http::detail
