// The transfer under ChatResponse: one curl easy handle on a multi handle of
// its own, driven on the calling thread. curl_multi_poll waits for the
// socket and curl_multi_wakeup cuts that wait short when the cancel flag is
// set, so a cancel ends even a silent stream at once. Body bytes are handed
// out as they arrive; nothing of a stream is kept. The wait also keeps the
// read-idle limit of services/ai/chat_client.h: curl's own low-speed check
// averages over seconds and cannot start at the first body byte.
#include "services/ai/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "services/ai/cancel.h"
#include "services/ai/chat_client.h"
#include "services/http/curl_global.h"
#include "services/http/header_lines.h"
#include "vl_core/text.h"

namespace velmora::services::ai {

namespace {

// The most header bytes one answer may bring.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// The most bytes read whole by read_body (a JSON reply, an error body).
constexpr std::size_t kMaxWholeBody = 64u << 20;

// Builds an error with kind and message set; callers add status, curl code or detail where they
// have them.
http::HttpError make_error(http::HttpErrorKind kind, std::string message) {
    http::HttpError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

}  // namespace

// All state of one answer, shared by pump, the two curl callbacks and the reading methods.
// ChatResponse holds it through a unique_ptr, so it keeps its address when the response is moved.
// That matters because curl stores raw pointers to this object, to error_text and to request_body.
struct ChatResponse::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    // curl does not copy CURLOPT_POSTFIELDS, so these bytes must stay unchanged until the easy
    // handle is gone.
    std::string request_body;
    std::string proxy;
    char error_text[CURL_ERROR_SIZE] = {};
    bool follow_redirects = false;

    long status = 0;
    // Set once the final answer's header block is complete or body bytes arrive;
    // open_chat_transfer waits for it.
    bool headers_done = false;
    std::size_t header_bytes = 0;
    bool header_overflow = false;
    bool saw_location = false;
    std::vector<http::Header> headers;
    std::string url;

    std::string pending;  // body bytes not yet handed out
    // Set when curl reports the end, when the idle limit runs out, or from the start for a body
    // already in hand. `result` has its meaning only after that.
    bool finished = false;
    CURLcode result = CURLE_OK;

    // The read-idle limit (zero: none) and when the last body bytes came;
    // unset until the body begins.
    std::chrono::milliseconds read_idle{0};
    std::optional<std::chrono::steady_clock::time_point> last_body_at;
    bool idle_expired = false;

    // The order matters: the easy handle leaves the multi handle before either is freed, and the
    // header list goes last because curl uses it without a copy. The null checks cover a
    // half-opened transfer and a response built without curl.
    ~Transfer() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (header_list) curl_slist_free_all(header_list);
    }

    // Runs curl until `ready` holds, the transfer ends or the flag is set;
    // false when the flag ended it.
    template <class Ready>
    bool pump(const CancelSignal* cancel, Ready ready) {
        // A set flag interrupts curl_multi_poll. The wake-up lives only for
        // this call, so the flag need not outlive the answer.
        struct Subscription {
            const CancelSignal* cancel;
            std::uint64_t id = 0;
            ~Subscription() {
                if (cancel) cancel->unsubscribe(id);
            }
        } subscription{cancel};
        // The callback captures the multi handle, not the Transfer. Subscription's destructor
        // removes it on every way out of pump, so no wake-up can reach the handle after the call.
        if (cancel) {
            CURLM* m = multi;
            subscription.id = cancel->subscribe([m] { curl_multi_wakeup(m); });
        }
        // Readiness is tested before the flag, so bytes already pending are still delivered after
        // a cancel.
        while (!ready() && !finished) {
            if (cancel && cancel->cancelled()) return false;
            int running = 0;
            // on_header and on_body run inside this call, on the calling thread, so the fields
            // they share with pump need no lock. It runs before the silence test below, so data
            // that came in while the caller was busy renews last_body_at first.
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    finished = true;
                    result = msg->data.result;
                }
            }
            // Tested again because perform may just have met the condition; waiting now would
            // delay data that is already here.
            if (ready() || finished) break;
            int wait_ms = 1000;
            // The wait is cut to the time left. With a limit of 2500 ms and 2200 ms of silence,
            // the poll lasts at most 300 ms; with no silence yet it lasts 1000 ms. The lower bound
            // of 1 avoids a zero wait, and at 2500 ms the transfer ends as a timeout.
            if (read_idle.count() > 0 && last_body_at) {
                const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - *last_body_at);
                if (silent >= read_idle) {
                    idle_expired = true;
                    finished = true;
                    result = CURLE_OPERATION_TIMEDOUT;
                    break;
                }
                wait_ms = static_cast<int>(
                    std::clamp<std::int64_t>((read_idle - silent).count(), 1, wait_ms));
            }
            // A wake-up sent between the flag test and this call is not lost: curl remembers it
            // and the poll returns at once.
            curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        }
        // A cancel that arrives together with data or with the end of the transfer loses: the
        // caller gets the data or the end, and false is kept for a transfer that was really cut
        // short.
        return !(cancel && cancel->cancelled() && !ready() && !finished);
    }

    // Describes why the transfer ended. The message is curl's general text for the code and the
    // detail is its error buffer or the idle text, dropped when it repeats the message.
    http::HttpError transport_error() const {
        // on_header stops an oversized answer by refusing the line, which curl would report as a
        // write error; the flag gives it its own message.
        if (header_overflow) return make_error(http::HttpErrorKind::Transport, "响应头过大");
        http::HttpError e = make_error(http::HttpErrorKind::Transport, curl_easy_strerror(result));
        e.curl_code = result;
        e.detail = idle_expired ? idle_text() : std::string(error_text);
        if (e.detail == e.message) e.detail.clear();
        // True both for the idle limit, which pump maps to this code, and for curl's own timeouts.
        e.timed_out = result == CURLE_OPERATION_TIMEDOUT;
        long os_errno = 0;
        if (easy) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        e.os_errno = static_cast<int>(os_errno);
        // Interim codes are not an answer: 100 is reported as 0, while a 200 whose body broke off
        // keeps its 200.
        e.status = status >= 200 ? status : 0;
        return e;
    }

    // Names the limit, not the measured silence: 30000 gives 30 秒, 1500 gives 1500 毫秒.
    std::string idle_text() const {
        const auto ms = read_idle.count();
        if (ms % 1000 == 0) return fmt::format("超过 {} 秒没有收到新数据", ms / 1000);
        return fmt::format("超过 {} 毫秒没有收到新数据", ms);
    }
};

namespace {

// Called by curl with one header line at a time. Returning anything but the line's length makes
// curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<ChatResponse::Transfer*>(user);
    std::string_view line(data, size * count);
    // The sum is not reset at a new status line, so interim answers and redirects count towards
    // the same limit.
    t->header_bytes += line.size();
    if (t->header_bytes > kMaxHeaderBytes) {
        t->header_overflow = true;
        return 0;
    }
    // A status line starts a new header block. After a 100 or a followed 302, the earlier headers
    // are dropped so that those of the final answer remain.
    if (auto status = http::detail::status_line_code(line)) {
        t->headers.clear();
        t->saw_location = false;
        t->status = *status;
        return line.size();
    }
    // The empty line closes a header block. A 302 with Location is passed over while redirects are
    // followed; without Location, or with redirects off, it is the answer itself. A 1xx block
    // keeps the wait going.
    if (http::detail::trim_header_line(line).empty()) {
        // A redirect curl follows is not the answer.
        bool followed =
            t->follow_redirects && t->status >= 300 && t->status < 400 && t->saw_location;
        if (t->status >= 200 && !followed) t->headers_done = true;
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(http::detail::trim_header_line(line.substr(0, colon)));
        if (vl_core::ascii_equals_ignore_case(name, "location")) t->saw_location = true;
        // Repeated names stay separate entries in the order of arrival; a line without a colon is
        // skipped.
        t->headers.push_back(
            {std::move(name), std::string(http::detail::trim_header_line(line.substr(colon + 1)))});
    }
    return line.size();
}

// Appends to pending and starts or renews the idle clock. Returning the full count tells curl that
// the bytes were taken.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<ChatResponse::Transfer*>(user);
    t->headers_done = true;
    t->last_body_at = std::chrono::steady_clock::now();
    t->pending.append(data, size * count);
    return size * count;
}

}  // namespace

std::expected<ChatResponse, http::HttpError> open_chat_transfer(const ChatRequest& request,
                                                                const CancelSignal* cancel) {
    http::detail::ensure_curl_initialised();
    for (const auto& h : request.headers) {
        // A line break or NUL inside a header would split or cut the line sent. The explicit
        // length 3 is needed because the searched set itself contains a NUL.
        bool bad =
            h.name.empty() || h.name.find(':') != std::string::npos ||
            (h.name + h.value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
        if (bad)
            return std::unexpected(
                make_error(http::HttpErrorKind::BadRequest, "请求头 " + h.name + " 无效"));
    }
    if (request.url.empty())
        return std::unexpected(make_error(http::HttpErrorKind::BadRequest, "请求地址为空"));

    // From here on `t` owns the handles and the list, so each early return frees them through
    // ~Transfer.
    auto t = std::make_unique<ChatResponse::Transfer>();
    const http::ClientSettings& s = request.client;
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy)
        return std::unexpected(make_error(http::HttpErrorKind::BadRequest, "无法创建 HTTP 会话"));
    t->request_body = request.body.is_null() ? std::string() : request.body.dump();
    t->proxy = s.proxy == http::ProxyRule::Program ? http::proxy_for(request.url).value_or("") : "";
    t->url = request.url;
    t->follow_redirects = s.max_redirects > 0;

    CURL* c = t->easy;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, t->follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, s.max_redirects);
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // POST is set for every method but GET so that the body goes out; for a PUT,
        // CURLOPT_CUSTOMREQUEST then changes just the method word.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->request_body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t->request_body.size()));
        if (request.method != "POST")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    for (const auto& h : request.headers) {
        // curl reads "Name:" without a value as an order to remove that header; "Name;" is its
        // form for sending one with an empty value.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // Removes the "Expect: 100-continue" that curl may add to larger bodies, and with it the wait
    // for the server's go-ahead.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->header_list);
    if (!s.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, s.user_agent.c_str());
    if (auto v = request.connect_timeout ? request.connect_timeout : s.connect_timeout)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(v->count()));
    if (s.read_timeout) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.read_timeout->count()));
    }
    // No AI request outlasts the process-wide bound, whatever client it
    // was built from.
    const AiTimeLimits limits = ai_time_limits();
    // The request's own bound goes before the client's, and the smaller of that and the process
    // limit counts: 600 s against a limit of 300 s gives 300 s. With neither set, the limit
    // applies.
    auto total = request.total_timeout ? request.total_timeout : s.total_timeout;
    total = total ? std::min(*total, limits.total) : limits.total;
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
    // Unlike the total, this value is not capped: a request may lengthen the idle limit or switch
    // it off with zero.
    t->read_idle = request.read_idle_timeout.value_or(limits.read_idle);
    // The proxy decision is final: "" is a direct connection.
    curl_easy_setopt(c, CURLOPT_PROXY, t->proxy.c_str());
    // An empty list keeps curl from reading the no_proxy environment variable, which could bypass
    // the chosen proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    // Without this, the proxy's reply to CONNECT would reach on_header, and its 200 would pass for
    // the answer's status.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    // Large reads: fewer wake-ups per megabyte of a fast stream.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);

    if (curl_multi_add_handle(t->multi, c) != CURLM_OK)
        return std::unexpected(make_error(http::HttpErrorKind::BadRequest, "无法创建 HTTP 会话"));

    ChatResponse::Transfer* raw = t.get();
    // Body bytes that arrive along with the headers wait in pending for the first next_chunk.
    if (!raw->pump(cancel, [raw] { return raw->headers_done; }))
        return std::unexpected(make_error(http::HttpErrorKind::Transport, "请求已取消"));
    // The transfer ended without a usable header block. A result of CURLE_OK is replaced so that
    // the error does not read as "no error".
    if (!raw->headers_done) {
        if (raw->result == CURLE_OK) raw->result = CURLE_GOT_NOTHING;
        return std::unexpected(raw->transport_error());
    }
    // The address after redirects. The pointer belongs to the easy handle, so the text is copied.
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) raw->url = effective;
    return ChatResponse(std::move(t));
}

ChatResponse::ChatResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

// A response with its body in hand and no curl handles. Because finished is set, next_chunk does
// not pump: a body "ok" comes as one piece, then BodyEnd.
ChatResponse::ChatResponse(long status, std::vector<http::Header> headers, std::string url,
                           std::string body)
    : transfer_(std::make_unique<Transfer>()) {
    transfer_->status = status;
    transfer_->headers = std::move(headers);
    transfer_->url = std::move(url);
    transfer_->pending = std::move(body);
    transfer_->headers_done = true;
    transfer_->finished = true;
}

// The moves and the destructor are defined here because unique_ptr needs the complete Transfer to
// delete it. A moved-from response has a null transfer_, so its accessors must not be called.
ChatResponse::ChatResponse(ChatResponse&&) noexcept = default;
ChatResponse& ChatResponse::operator=(ChatResponse&&) noexcept = default;
ChatResponse::~ChatResponse() = default;

long ChatResponse::status() const {
    return transfer_->status;
}
const std::vector<http::Header>& ChatResponse::headers() const {
    return transfer_->headers;
}
const std::string& ChatResponse::url() const {
    return transfer_->url;
}

// Returns the first match, ignoring ASCII case. The view points into the stored headers and is
// valid no longer than they are.
std::optional<std::string_view> ChatResponse::header(std::string_view name) const {
    for (const auto& h : transfer_->headers)
        if (vl_core::ascii_equals_ignore_case(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

// Hands out pending bytes first, then a failure, then the end. Bytes received before a broken
// connection therefore reach the caller, and the error follows on the next call.
std::expected<BodyPiece, http::HttpError> ChatResponse::next_chunk(const CancelSignal* cancel) {
    Transfer& t = *transfer_;
    if (t.pending.empty() && !t.finished) {
        if (!t.pump(cancel, [&t] { return !t.pending.empty(); })) return BodyCancelled{};
    }
    if (!t.pending.empty()) {
        std::string out;
        // The swap leaves pending empty, which makes the next call wait for new data.
        out.swap(t.pending);
        return out;
    }
    if (t.result != CURLE_OK) return std::unexpected(t.transport_error());
    return BodyEnd{};
}

std::expected<std::string, http::HttpError> ChatResponse::read_body() {
    Transfer& t = *transfer_;
    std::string out;
    for (;;) {
        auto piece = next_chunk();
        if (!piece) return std::unexpected(piece.error());
        if (auto* bytes = std::get_if<std::string>(&*piece)) {
            // Tested before appending, so `out` stays within 64 MiB (67108864 bytes); a body of
            // exactly that size passes.
            if (out.size() + bytes->size() > kMaxWholeBody) {
                auto e = make_error(http::HttpErrorKind::BodyTooLarge,
                                    "响应内容超过 " + std::to_string(kMaxWholeBody) + " 字节");
                e.status = t.status;
                return std::unexpected(std::move(e));
            }
            out += *bytes;
            continue;
        }
        return out;
    }
}

// Reports no error: a transfer that breaks off yields the text received so far, and a longer body
// is cut at the limit. The cut may fall inside a UTF-8 character, which utf8_lossy then replaces.
std::string ChatResponse::read_text() {
    Transfer& t = *transfer_;
    std::string out;
    for (;;) {
        auto piece = next_chunk();
        if (!piece) break;
        auto* bytes = std::get_if<std::string>(&*piece);
        if (!bytes) break;
        out += *bytes;
        if (out.size() > kMaxWholeBody) {
            out.resize(kMaxWholeBody);
            break;
        }
    }
    (void)t;
    return vl_core::utf8_lossy(out);
}

}  // namespace velmora::services::ai
