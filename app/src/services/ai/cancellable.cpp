/*
 * Wraps the two ways of sending a chat request so that cancelling shows up as an outcome of its
 * own and not as a network error. Both check the flag, run the transfer with the flag attached,
 * and let judged sort the result. describe_send_failure is separate and only formats a failure for
 * the log.
 */
#include "services/ai/cancellable.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>

#include "services/ai/transfer.h"

namespace velmora::services::ai {

namespace {

// The transfer itself races the flag (a raised flag wakes curl's wait); a
// failure that comes with a raised flag is the abandoned request.
SendOutcome judged(ChatResult result, const CancelSignal& cancel) {
    // Success is tested first, so an answer that made it through is handed over even if the flag
    // went up meanwhile; the flag only reinterprets failures.
    if (result) return std::move(*result);
    if (cancel.cancelled()) return Cancelled{};
    return std::move(result.error());
}

}  // namespace

SendOutcome send_unless_cancelled(const ChatRequest& request, const CancelSignal& cancel) {
    if (cancel.cancelled()) return Cancelled{};
    return judged(open_chat_transfer(request, &cancel), cancel);
}

SendOutcome complete_unless_cancelled(const ChatRequest& request, std::string_view provider,
                                      const Json& body, const CancelSignal& cancel) {
    if (cancel.cancelled()) return Cancelled{};
    return judged(chat_completion_json(request, provider, body, &cancel), cancel);
}

// The five kinds are judged independently, so several can be true at once: an error marked
// timed_out with CURLE_COULDNT_CONNECT is both is_timeout and is_connect.
std::string describe_send_failure(const http::HttpError& error, std::string_view url) {
    auto flag = [](bool v) { return v ? "true" : "false"; };
    const int code = error.curl_code;
    bool is_builder = error.kind == http::HttpErrorKind::BadRequest;
    bool is_timeout = error.timed_out || code == CURLE_OPERATION_TIMEDOUT;
    bool is_connect = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                      code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_SSL_CONNECT_ERROR ||
                      code == CURLE_PEER_FAILED_VERIFICATION;
    bool is_request = code == CURLE_SEND_ERROR || code == CURLE_READ_ERROR ||
                      code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT;
    bool is_body = error.kind == http::HttpErrorKind::BodyTooLarge || code == CURLE_RECV_ERROR ||
                   code == CURLE_PARTIAL_FILE || code == CURLE_WRITE_ERROR ||
                   code == CURLE_GOT_NOTHING;
    std::string proxies;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
        // A variable set to an empty text still counts as set. Its value stays out of the line,
        // since proxy URLs can carry a password.
        if (std::getenv(name) == nullptr) continue;
        if (!proxies.empty()) proxies += ", ";
        proxies += fmt::format("\"{}\"", name);
    }
    return fmt::format(
        "url={} | is_connect={} is_timeout={} is_request={} is_body={} is_builder={} | "
        "proxy_env=[{}] | chain: {}",
        http::redact_url(url), flag(is_connect), flag(is_timeout), flag(is_request), flag(is_body),
        flag(is_builder), proxies, error_chain_text(error));
}

}  // namespace velmora::services::ai
