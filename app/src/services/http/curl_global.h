// libcurl's process-wide set-up, done once before the first handle is made
// by any part of the HTTP client.
#pragma once

#include <curl/curl.h>

#include <mutex>

namespace velmora::services::http::detail {

inline void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace velmora::services::http::detail
