// Streamed GETs: one easy handle on a multi handle of its own, driven by
// the calling thread, so that the receiver's checks run between waits of at
// most one tick and nothing of the body is kept here.
#include <charconv>
#include <cstring>

#include "services/http/client.h"
#include "services/http/curl_global.h"
#include "services/http/easy_options.h"
#include "services/http/header_lines.h"
#include "vl_core/text.h"

namespace velmora::services::http {

namespace {

// Shared by the loop in stream() and both libcurl callbacks, which receive its address as their
// user pointer. The status, location and length fields describe only the latest header block,
// while answered and stopped stay set once they are set.
struct StreamTransfer {
    BodyReceiver* receiver = nullptr;
    long status = 0;
    bool location = false;  // the current header block names a redirect target
    bool answered = false;  // on_answer has been called
    bool stopped = false;   // the receiver ended the transfer
    // Empty when the current block has no Content-Length or one that does not parse, so the
    // receiver must cope with an unknown size.
    std::optional<std::uint64_t> length;
    char error_text[CURL_ERROR_SIZE] = {};
};

// Accepts a value only when all of it is digits that fit 64 bits: "1234" gives 1234, while "",
// "-1", "12, 12" and an overflowing number give nullopt instead of a partial result.
std::optional<std::uint64_t> parse_length(std::string_view value) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

// libcurl calls this once per header line, for interim and redirect answers as well as the final
// one. Returning anything but the line's byte count makes it abort the transfer.
std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<StreamTransfer*>(user);
    std::string_view line(data, size * count);
    if (auto status = detail::status_line_code(line)) {
        t->status = *status;
        // A status line opens a new block, so what the previous one said is dropped. Otherwise a
        // 302 with Content-Length 154 would lend its length to a following 200 that names none.
        t->location = false;
        t->length.reset();
        return line.size();
    }
    std::string_view trimmed = detail::trim_header_line(line);
    if (trimmed.empty()) {
        // The end of a block: a redirect that curl follows is no answer yet.
        bool redirect = t->status >= 300 && t->status < 400 && t->location;
        // Interim answers such as 100 are passed over, and so is a 3xx with a Location; a 304
        // without one is reported. The answered flag keeps on_answer to one call per transfer.
        if (t->status >= 200 && !redirect && !t->answered) {
            t->answered = true;
            if (!t->receiver->on_answer(t->status, t->length)) {
                t->stopped = true;
                return 0;
            }
        }
        return line.size();
    }
    // The first colon splits the line, so the colons inside a Location URL stay in the value. A
    // line without a colon is skipped and does not fail the transfer.
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string_view name = detail::trim_header_line(trimmed.substr(0, colon));
    std::string_view value = detail::trim_header_line(trimmed.substr(colon + 1));
    if (vl_core::ascii_equals_ignore_case(name, "location")) t->location = true;
    if (vl_core::ascii_equals_ignore_case(name, "content-length")) t->length = parse_length(value);
    return line.size();
}

// Hands each piece straight to the receiver. The view points into libcurl's buffer and holds only
// during the call, so a receiver must copy what it wants to keep.
std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<StreamTransfer*>(user);
    std::size_t n = size * count;
    if (!t->receiver->on_chunk(std::string_view(data, n))) {
        t->stopped = true;
        return 0;
    }
    return n;
}

// Releases whatever was created on every return path of stream(). The easy handle leaves the multi
// handle before either is cleaned up, and the header list goes last because libcurl keeps a
// pointer to it and makes no copy.
struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    ~Handles() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }
};

}  // namespace

std::expected<StreamEnd, HttpError> HttpClient::stream(HttpRequest request, BodyReceiver& receiver,
                                                       std::chrono::milliseconds tick) const {
    detail::ensure_curl_initialised();
    if (auto refusal = detail::refusal_of(request)) return std::unexpected(std::move(*refusal));
    Handles h;
    h.easy = curl_easy_init();
    h.multi = curl_multi_init();
    if (!h.easy || !h.multi)
        return std::unexpected(detail::make_error(HttpErrorKind::BadRequest, "无法创建 HTTP 会话"));

    StreamTransfer t;
    t.receiver = &receiver;
    const ClientSettings& s = settings();
    std::string proxy = s.proxy == ProxyRule::Program ? proxy_for(request.url).value_or("") : "";
    CURL* c = h.easy;
    detail::set_common_options(c, request, s, proxy, t.error_text);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    h.headers = detail::append_headers(h.headers, request.headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_stream_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Large reads: fewer calls into the receiver for a fast local server.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);

    if (curl_multi_add_handle(h.multi, c) != CURLM_OK)
        return std::unexpected(detail::make_error(HttpErrorKind::BadRequest, "无法创建 HTTP 会话"));

    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        // Both callbacks run inside this call on the calling thread, so t.stopped may be set when
        // it returns.
        CURLMcode rc = curl_multi_perform(h.multi, &running);
        if (rc != CURLM_OK)
            return std::unexpected(
                detail::make_error(HttpErrorKind::Transport, curl_multi_strerror(rc)));
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            result = msg->data.result;
            done = true;
        }
        // Tested ahead of on_wait, so a transfer that has just finished is not turned into Stopped
        // by a late request to stop.
        if (done || t.stopped) break;
        // Asked on both sides of the poll: here for a stop raised while data was handled, below
        // for one raised during the sleep. The poll returns early on socket activity, so on_wait
        // may run more often than once per tick.
        if (!receiver.on_wait()) return StreamEnd::Stopped;
        int events = 0;
        curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(tick.count()), &events);
        if (!receiver.on_wait()) return StreamEnd::Stopped;
    }
    // Must precede the check of result: a callback that returned 0 makes libcurl report a write
    // error, which would otherwise surface as a transport failure.
    if (t.stopped) return StreamEnd::Stopped;
    if (result != CURLE_OK) {
        HttpError e = detail::make_error(HttpErrorKind::Transport, curl_easy_strerror(result));
        e.curl_code = result;
        e.detail = detail::scrub_urls(t.error_text);
        if (e.detail == e.message) e.detail.clear();
        e.timed_out = result == CURLE_OPERATION_TIMEDOUT;
        long os_errno = 0;
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
        e.os_errno = static_cast<int>(os_errno);
        // A failure before on_answer, for example while following a redirect, reports 0 and not
        // the redirect's own status.
        e.status = t.answered ? t.status : 0;
        return std::unexpected(std::move(e));
    }
    // An answer without a blank line after its headers never reached the
    // receiver; it gets it now.
    if (!t.answered) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (!receiver.on_answer(status, t.length)) return StreamEnd::Stopped;
    }
    return StreamEnd::Complete;
}

}  // namespace velmora::services::http
