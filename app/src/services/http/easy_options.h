// What both request paths (the shared engine and streamed GETs) set on a
// curl easy handle, and the refusals decided before a handle exists.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <vector>

#include "services/http/client.h"

namespace velmora::services::http::detail {

HttpError make_error(HttpErrorKind kind, std::string message);

// An unsafe header (a line break, NUL, or a colon in its name) or an empty
// URL: the request is refused before anything is sent.
std::optional<HttpError> refusal_of(const HttpRequest& request);

// The request's headers appended to `list` ("Name;" for an empty value, so
// curl sends it rather than dropping it).
curl_slist* append_headers(curl_slist* list, const std::vector<Header>& headers);

// URL, protocols, redirects, error buffer, user agent, the three timeouts
// and the proxy decision, which is final: "" is a direct connection, and
// curl must not read the environment again.
void set_common_options(CURL* c, const HttpRequest& request, const ClientSettings& settings,
                        const std::string& proxy, char* error_buffer);

}  // namespace velmora::services::http::detail
