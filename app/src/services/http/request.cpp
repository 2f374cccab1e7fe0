// General requests on one curl_multi engine driven by the sync runtime.
// Every call into the multi handle happens on one strand of the runtime's
// io_context, so its two workers never enter curl at the same time; socket
// readiness and curl's timer come from Boost.Asio (a descriptor wait per
// socket curl asks about, one steady timer), so transfers in flight hold no
// thread. Results are handed out on that strand.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <unordered_map>

#include "services/http/client.h"
#include "services/http/curl_global.h"
#include "services/http/easy_options.h"
#include "services/http/header_lines.h"
#include "services/sync_v1/runtime.h"
#include "vl_core/log.h"
#include "vl_core/text.h"

namespace velmora::services::http {

namespace asio = boost::asio;

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::http";
// The most header bytes one exchange may bring (every interim answer and
// redirect counted): a server that keeps sending header lines is cut off.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// One request in flight: what curl holds pointers to lives here until the
// transfer is done.
struct Transfer {
    // Owned here and freed by the destructor. While the transfer runs, the handle carries a
    // pointer back to this object, so a Transfer must not move in memory.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    HttpRequest request;
    // The proxy chosen in start(); an empty string means a direct connection.
    std::string proxy;
    // The most body bytes kept in memory; a body handed to the request's sink is not counted
    // against it.
    std::size_t cap = 0;
    // How much of `request.body` curl has taken; on_upload_seek sets it back when curl has to send
    // the body again.
    std::size_t upload_offset = 0;
    // curl writes its message here during the transfer, so the buffer has to exist as long as the
    // easy handle.
    char error_text[CURL_ERROR_SIZE] = {};
    std::function<void(HttpResult)> done;
    // The client's own certificate check, and why it refused the server.
    std::shared_ptr<const ServerCertCheck> cert_check;
    std::optional<std::string> cert_refusal;

    // The code of the latest status line, which may still be that of an interim answer or a
    // redirect.
    long status = 0;
    bool headers_done = false;
    // The answer's declared length has been looked at (once per answer).
    bool length_seen = false;
    // Tells outcome() that on_body stopped the transfer over the cap: curl itself reports just a
    // write error.
    bool too_large = false;
    std::size_t header_bytes = 0;
    std::vector<Header> headers;
    std::string body;

    ~Transfer() {
        // The handle goes before the header list, because curl keeps using the list without
        // copying it. A handle that was added to the multi handle must have been removed from it
        // by now.
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }
};

// curl calls this once per header line. Returning any number other than the line's length makes
// curl end the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t->header_bytes += line.size();
    if (t->header_bytes > kMaxHeaderBytes) return 0;  // ends the transfer
    // A new status line starts another answer, so whatever an earlier one left is dropped. After a
    // 302 followed by a 200, only the headers and body of the 200 remain. The byte count is kept,
    // since the limit spans the whole exchange.
    if (auto status = detail::status_line_code(line)) {
        t->headers_done = false;
        t->length_seen = false;
        t->headers.clear();
        t->body.clear();
        t->status = *status;
        return line.size();
    }
    if (detail::trim_header_line(line).empty()) {
        if (t->status >= 200) t->headers_done = true;
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t->headers.push_back({std::string(detail::trim_header_line(line.substr(0, colon))),
                              std::string(detail::trim_header_line(line.substr(colon + 1)))});
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Only a 2xx body goes to the sink, without a cap. The body of any other status is collected
    // below, so that the caller can still read an error answer. A sink that returns false ends the
    // transfer.
    if (t->request.body_sink && t->status >= 200 && t->status < 300)
        return t->request.body_sink(data, n) ? n : 0;
    if (!t->length_seen) {
        // A declared length over the cap ends the transfer before its body
        // comes; one within it is the body's room, so that a large body is
        // not copied again each time its buffer grows.
        t->length_seen = true;
        // curl reports -1 when the answer declares no length; the running check below is then the
        // only limit.
        curl_off_t declared = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
            declared >= 0) {
            if (static_cast<std::uint64_t>(declared) > t->cap) {
                t->too_large = true;
                return 0;
            }
            t->body.reserve(static_cast<std::size_t>(declared));
        }
    }
    // Checked for each piece too, because a declared length can be absent. A body of exactly `cap`
    // bytes passes: with a cap of 10 and 8 bytes held, 2 more are taken and 3 more end the
    // transfer.
    if (t->body.size() + n > t->cap) {
        t->too_large = true;
        return 0;  // curl stops the transfer with a write error
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (const auto& source = t->request.body_source) {
        // No value from the source means that reading failed, and the upload is aborted; 0 is a
        // normal end of the body.
        auto n = source->read(buffer, size * count);
        return n ? *n : CURL_READFUNC_ABORT;
    }
    const std::string& body = t->request.body;
    // Hands out the body in pieces: 10 bytes with room for 8 go out as 8 and then 2, and a further
    // call returns 0, curl's sign for the end.
    std::size_t n = std::min(size * count, body.size() - t->upload_offset);
    std::memcpy(buffer, body.data() + t->upload_offset, n);
    t->upload_offset += n;
    return n;
}

// curl calls this when it has to send a body again, for example after a redirect that keeps the
// method.
int on_upload_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (const auto& source = t->request.body_source) {
        // A source can only go back to its start, and only if it offers `rewind`. Any other
        // position is answered with CANTSEEK, which leaves curl free to find another way.
        if (origin != SEEK_SET || offset != 0 || !source->rewind || !source->rewind())
            return CURL_SEEKFUNC_CANTSEEK;
        return CURL_SEEKFUNC_OK;
    }
    // An offset equal to the body's size is allowed and means that nothing is left to send.
    // Anything beyond it is refused, since on_upload subtracts the offset from the size.
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > t->request.body.size())
        return CURL_SEEKFUNC_FAIL;
    t->upload_offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// OpenSSL's certificate step, in place of its chain verification: the
// server's own certificate goes to the client's check.
int check_server_certificate(X509_STORE_CTX* store, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::optional<std::string> refusal;
    // The certificate is borrowed from the store context and must not be freed here.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the DER buffer itself, hence the OPENSSL_free
    // below, which also accepts null when there was no certificate.
    int length = leaf != nullptr ? i2d_X509(leaf, &der) : 0;
    if (length <= 0) {
        refusal = "服务器证书无法读取";
    } else {
        // This runs inside OpenSSL's C code, which an exception must not pass through, so one from
        // the check is turned into a refusal.
        try {
            refusal = t->cert_check->check(std::string_view(reinterpret_cast<const char*>(der),
                                                            static_cast<std::size_t>(length)));
        } catch (const std::exception& e) {
            refusal = std::string("证书检查异常: ") + e.what();
        }
    }
    OPENSSL_free(der);
    // OpenSSL reads 1 as accepted and 0 as refused. The reason is stored in the transfer, because
    // curl's own error would only speak of a failed verification; outcome() puts it in the error's
    // detail.
    if (!refusal) return 1;
    t->cert_refusal = std::move(refusal);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// curl hands over each new connection's SSL_CTX here before the handshake.
// curl itself verifies nothing (CURLOPT_SSL_VERIFYPEER off), so the peer
// mode is set here: a refusal of the check then ends the handshake.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // `user` is the Transfer that configure() set as CURLOPT_SSL_CTX_DATA. Since such a connection
    // is never shared with another request, the check always looks at its own request's transfer.
    SSL_CTX_set_cert_verify_callback(context, check_server_certificate, user);
    return CURLE_OK;
}

class Engine {
  public:
    explicit Engine(sync_v1::SyncRuntime& rt)
        : context_(rt.context()), strand_(asio::make_strand(rt.context())), timer_(rt.context()) {
        // libcurl's global setup has to come before its first handle.
        detail::ensure_curl_initialised();
        multi_ = curl_multi_init();
        // The two callbacks are how curl tells the engine which sockets to watch and when to call
        // back; without them a transfer added to the multi handle would make no progress here.
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    // Can be called from any thread: the transfer is prepared on the caller's thread, and only the
    // posted part touches the multi handle.
    void start(const ClientSettings& settings, HttpRequest request,
               std::function<void(HttpResult)> done) {
        // A request that cannot be formed is answered on the strand as well:
        // callers rely on `done` never running inside start().
        auto refuse = [this, &done](HttpError error) {
            asio::post(strand_, [done = std::move(done), error = std::move(error)] {
                done(std::unexpected(error));
            });
        };
        if (auto refusal = detail::refusal_of(request)) return refuse(std::move(*refusal));
        auto t = std::make_unique<Transfer>();
        // The proxy is looked up while `request` still holds its URL, before the move below. Any
        // rule other than Program gives "", a direct connection.
        t->proxy = settings.proxy == ProxyRule::Program ? proxy_for(request.url).value_or("") : "";
        t->request = std::move(request);
        t->done = std::move(done);
        if (!configure(*t, settings)) {
            // The callback had moved into the transfer; it goes back because refuse reads it from
            // `done`.
            done = std::move(t->done);
            return refuse(detail::make_error(HttpErrorKind::BadRequest, "无法创建 HTTP 会话"));
        }
        // Ownership travels as a raw pointer and is taken up again at once on the strand, so the
        // error path frees the transfer by itself.
        asio::post(strand_, [this, raw = t.release()] {
            std::unique_ptr<Transfer> owned(raw);
            // Adding the handle makes curl ask for a timer through on_timer; when that fires,
            // act() makes the first step of the transfer.
            CURLMcode rc = curl_multi_add_handle(multi_, owned->easy);
            if (rc != CURLM_OK) {
                auto callback = std::move(owned->done);
                // The transfer is freed before the callback runs, as in finish_done, so the
                // callback finds the request's resources already released.
                owned.reset();
                callback(std::unexpected(
                    detail::make_error(HttpErrorKind::Transport, curl_multi_strerror(rc))));
                return;
            }
            owned.release();  // back through CURLINFO_PRIVATE when done
        });
    }

  private:
    // One socket curl wants watched. It is held by shared_ptr because a cancelled wait still runs
    // its handler later, after forget() has taken the entry out of the map.
    struct Watch {
        explicit Watch(asio::io_context& context) : descriptor(context) {}
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
        // At most one wait per direction is pending; the flags stop arm() from starting a second
        // one when curl repeats its wish.
        bool waiting_in = false;
        bool waiting_out = false;
    };

    // Hands curl pointers into `t`, so `t` must already be at its final address. Returns false
    // only when no easy handle could be created.
    bool configure(Transfer& t, const ClientSettings& settings) {
        t.easy = curl_easy_init();
        if (!t.easy) return false;
        CURL* c = t.easy;
        const HttpRequest& r = t.request;
        // The request's own limit replaces the client's, whether it is larger or smaller.
        t.cap = r.max_body_bytes.value_or(settings.max_body_bytes);
        curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
        detail::set_common_options(c, r, settings, t.proxy, t.error_text);

        // PUT and POST count as uploads even without a body and then declare a length of 0; other
        // methods do so only when they bring a body.
        bool upload = r.method == "PUT" || r.method == "POST" || !r.body.empty() || r.body_source;
        // Tested before `upload`, so a HEAD request never sends a body, even if one was given.
        if (r.method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (upload) {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            // With the length known in advance, HTTP/1.1 can declare it instead of sending the
            // body in chunks. A source must state its length up front for this.
            std::uint64_t length = r.body_source ? r.body_source->length : r.body.size();
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
            curl_easy_setopt(c, CURLOPT_READFUNCTION, on_upload);
            curl_easy_setopt(c, CURLOPT_READDATA, &t);
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, on_upload_seek);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
            // CURLOPT_UPLOAD makes the request a PUT. Another method replaces just the word on the
            // request line; the body still goes through on_upload.
            if (r.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
            if (r.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }

        t.header_list = detail::append_headers(t.header_list, r.headers);
        // No "Expect: 100-continue" round trip before a body.
        if (upload) t.header_list = curl_slist_append(t.header_list, "Expect:");
        // curl keeps the pointer and not a copy, so the list stays with the transfer until the
        // handle is gone.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.header_list);

        // This block has to follow set_common_options, since a later setting replaces an earlier
        // one and the protocols set there are narrowed to https here.
        if (settings.server_cert_check) {
            t.cert_check = settings.server_cert_check;
            // Only TLS carries a pinned peer's requests: an http:// URL
            // would send its token in the clear.
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
            curl_easy_setopt(c, CURLOPT_SSLVERSION,
                             static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                 static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
            // curl's own chain and host name checks are off because the client's check decides
            // alone; on_ssl_context installs it for the handshake.
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
            curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
            // curl matches a cached connection by host, port and TLS options,
            // not by this check: a connection (or a resumed session, which
            // presents no certificate) verified for one pin must never carry
            // a request of another.
            curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
            // FRESH_CONNECT keeps this request off an existing connection; FORBID_REUSE keeps
            // later requests off this one. Both are needed to separate the pins in both
            // directions.
            curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        }

        // The data is the engine and not the transfer, because a pooled connection can be closed
        // long after the transfer that opened it has been freed.
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);

        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        return true;
    }

    // ---- curl's callbacks (all run inside curl calls on the strand) ----

    static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
        static_cast<Engine*>(self)->watch(s, what);
        return 0;
    }

    // curl keeps one timer per multi handle, so each call replaces the wait before it; a negative
    // timeout only removes it.
    static int on_timer(CURLM*, long timeout_ms, void* self) {
        auto* e = static_cast<Engine*>(self);
        e->timer_.cancel();
        if (timeout_ms < 0) return 0;
        e->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        // Even a timeout of 0 goes through the timer and never straight to act(): this callback
        // runs inside a curl call, and curl_multi_socket_action must not be entered again from
        // there.
        e->timer_.async_wait(asio::bind_executor(e->strand_, [e](boost::system::error_code ec) {
            if (ec) return;
            // CURL_SOCKET_TIMEOUT tells curl that time has passed rather than that a socket is
            // ready.
            e->act(CURL_SOCKET_TIMEOUT, 0);
        }));
        return 0;
    }

    static int on_close_socket(void* self, curl_socket_t s) {
        // The watch ends before the descriptor is closed: the system may give the same number to
        // the next socket at once, and watch() would then find the old entry under it.
        static_cast<Engine*>(self)->forget(s);
        return ::close(s);
    }

    void watch(curl_socket_t s, int what) {
        if (what == CURL_POLL_REMOVE) {
            forget(s);
            return;
        }
        // The lookup creates an empty entry for a new socket, which is filled below. `w` is a
        // reference into the map, so after the erase on the error path it must not be used again.
        auto& w = watches_[s];
        if (!w) {
            w = std::make_shared<Watch>(context_);
            boost::system::error_code ec;
            w->descriptor.assign(s, ec);
            if (ec) {
                vl_core::log::warn(kLogTarget, "[http] 无法监视连接: {}", ec.message());
                watches_.erase(s);
                return;
            }
        }
        // `what` is the full new set of directions, not an addition. A wait already pending in a
        // direction curl has dropped is not cancelled; it is just not renewed once it has run.
        w->wanted = what;
        arm(s, w);
    }

    // Starts the waits that are wanted and not yet pending. Each wait reports once, so its handler
    // calls arm() again after curl has dealt with the socket.
    void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
        if ((w->wanted & CURL_POLL_IN) && !w->waiting_in) {
            w->waiting_in = true;
            w->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                asio::bind_executor(strand_, [this, s, w](boost::system::error_code ec) {
                    w->waiting_in = false;
                    // The socket may have been dropped, or its number taken by a new connection,
                    // between the event and this handler.
                    if (ec || !current(s, w)) return;
                    act(s, CURL_CSELECT_IN);
                    // Asked a second time because act() can make curl drop this very socket or
                    // change the directions it wants.
                    if (current(s, w)) arm(s, w);
                }));
        }
        if ((w->wanted & CURL_POLL_OUT) && !w->waiting_out) {
            w->waiting_out = true;
            w->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                asio::bind_executor(strand_, [this, s, w](boost::system::error_code ec) {
                    w->waiting_out = false;
                    if (ec || !current(s, w)) return;
                    act(s, CURL_CSELECT_OUT);
                    if (current(s, w)) arm(s, w);
                }));
        }
    }

    // Compares the Watch object and not just the number, since descriptor numbers are reused. The
    // waiting handler holds its own Watch, so a new one cannot have the same address.
    bool current(curl_socket_t s, const std::shared_ptr<Watch>& w) const {
        auto it = watches_.find(s);
        return it != watches_.end() && it->second == w;
    }

    // Stops watching a socket curl is done with; curl itself closes it.
    void forget(curl_socket_t s) {
        auto it = watches_.find(s);
        // curl can announce the end of a socket twice, through CURL_POLL_REMOVE and through the
        // close callback; the second call finds nothing to do.
        if (it == watches_.end()) return;
        auto w = it->second;
        watches_.erase(it);
        w->wanted = 0;
        boost::system::error_code ec;
        w->descriptor.cancel(ec);
        // Gives the descriptor back without closing it. Otherwise the Watch's destructor would
        // close it too, and by then the number could belong to another connection.
        w->descriptor.release();
    }

    void act(curl_socket_t s, int events) {
        int running = 0;
        curl_multi_socket_action(multi_, s, events, &running);
        // One socket action can finish several transfers, and not only the one on this socket, so
        // finished ones are collected after every step.
        finish_done();
    }

    void finish_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // The handle and its result are copied first, because `msg` is no longer valid once
            // the handle is removed.
            CURL* easy = msg->easy_handle;
            CURLcode rc = msg->data.result;
            Transfer* raw = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
            // The order matters: the handle leaves the multi handle before Transfer's destructor
            // frees it, and outcome() still reads from it before that.
            curl_multi_remove_handle(multi_, easy);
            std::unique_ptr<Transfer> t(raw);
            auto result = outcome(*t, rc);
            auto callback = std::move(t->done);
            t.reset();
            // An exception from a callback is logged here, so that it neither stops the remaining
            // results from being delivered nor leaves the strand's handler.
            try {
                callback(std::move(result));
            } catch (const std::exception& e) {
                vl_core::log::error(kLogTarget, "[http] 请求回调异常: {}", e.what());
            }
        }
    }

    static HttpResult outcome(Transfer& t, CURLcode rc) {
        // Looked at before `rc`, since a transfer stopped over the cap also comes back with an
        // error from curl.
        if (t.too_large) {
            HttpError e = detail::make_error(HttpErrorKind::BodyTooLarge,
                                             "响应内容超过 " + std::to_string(t.cap) + " 字节");
            e.curl_code = rc;
            e.status = t.status;
            return std::unexpected(std::move(e));
        }
        if (rc != CURLE_OK) {
            HttpError e = detail::make_error(HttpErrorKind::Transport, curl_easy_strerror(rc));
            e.curl_code = rc;
            // curl's longer text often names the URL, so it is cleaned before it can reach a log
            // or the user. If it only repeats the message it is dropped.
            e.detail = detail::scrub_urls(t.error_text);
            if (e.detail == e.message) e.detail.clear();
            if (t.cert_refusal) e.detail = *t.cert_refusal;
            e.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
            long os_errno = 0;
            curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
            e.os_errno = static_cast<int>(os_errno);
            // A status already received is kept, for example when the connection breaks during the
            // body; an interim code such as 100 is reported as 0.
            e.status = t.status >= 200 ? t.status : 0;
            return std::unexpected(std::move(e));
        }
        HttpResponse response;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &response.status);
        char* url = nullptr;
        // The address after any redirects. The string belongs to the easy handle and is copied
        // before finish_done frees it.
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
        response.url = url ? url : t.request.url;
        response.headers = std::move(t.headers);
        response.body = std::move(t.body);
        return response;
    }

    asio::io_context& context_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;
    CURLM* multi_ = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

Engine& engine() {
    // Lives as long as the runtime it runs on: to the end of the process.
    static Engine* instance = new Engine(sync_v1::runtime());
    return *instance;
}

}  // namespace

std::string detail::scrub_urls(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto at = text.find("http", pos);
        if (at == std::string_view::npos) break;
        auto rest = text.substr(at);
        // The word "http" alone, as in "http2 error", is copied, and the search goes on behind it,
        // so the loop always moves forward.
        if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
            out.append(text.substr(pos, at + 4 - pos));
            pos = at + 4;
            continue;
        }
        out.append(text.substr(pos, at - pos));
        // Blanks, quotes and angle brackets end a URL, since error texts often put it in quotes.
        auto end = text.find_first_of(" \t\r\n\"'<>", at);
        if (end == std::string_view::npos) end = text.size();
        out += redact_url(text.substr(at, end - at));
        pos = end;
    }
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

ClientSettings install_proxy_rule(ClientSettings settings) {
    // Program is the rule under which Engine::start() asks proxy_for.
    settings.proxy = ProxyRule::Program;
    return settings;
}

// Returns the first header of that name, whatever its case; the view points into this response and
// must not outlive it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (vl_core::ascii_equals_ignore_case(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

// From the general to the particular: curl's message, the detail if there is one, then the
// system's error text, such as "Connection refused". describe_network_error drops repetitions.
std::vector<std::string> HttpError::chain() const {
    std::vector<std::string> parts{message};
    if (!detail.empty()) parts.push_back(detail);
    // The English text whatever the locale: the hints look for it.
    if (os_errno != 0)
        if (const char* text = strerrordesc_np(os_errno)) parts.emplace_back(text);
    return parts;
}

HttpClient::HttpClient(ClientSettings settings) : settings_(std::move(settings)) {}

// `done` is called later on the engine's strand, so it holds up every other transfer for as long
// as it runs.
void HttpClient::start(HttpRequest request, std::function<void(HttpResult)> done) const {
    engine().start(settings_, std::move(request), std::move(done));
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
    return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
        [this](auto handler, HttpRequest request) {
            // std::function needs something it can copy, and the coroutine's handler can only be
            // moved, so it is shared.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            start(std::move(request), [shared](HttpResult result) {
                auto executor = asio::get_associated_executor(*shared);
                // The result arrives on the engine's strand; posting it to the handler's executor
                // lets the coroutine resume in its own place.
                asio::post(executor, [shared, result = std::move(result)]() mutable {
                    (*shared)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(request));
}

HttpResult HttpClient::block(HttpRequest request) const {
    // Waiting on a worker thread would hold up the very threads that have to drive the transfer,
    // and could wait forever; such a call is refused at once.
    if (sync_v1::runtime().on_worker_thread())
        return std::unexpected(
            detail::make_error(HttpErrorKind::Refused, sync_v1::kBlockOnRuntimeThread));
    // Shared for the same reason as in send(): a promise cannot be copied, but the std::function
    // that holds it must be.
    auto promise = std::make_shared<std::promise<HttpResult>>();
    auto future = promise->get_future();
    start(std::move(request),
          [promise](HttpResult result) { promise->set_value(std::move(result)); });
    return future.get();
}

const HttpClient& shared_http_client() {
    static const HttpClient client(install_proxy_rule({}));
    return client;
}

std::string describe_network_error(const HttpError& error) {
    return describe_network_error(error.chain(), error.timed_out, error.curl_code);
}

// Joins the texts with arrows, leaving out any that an earlier part already contains, and adds at
// most one hint. From "Failed to connect: Connection refused" and "Connection refused" only the
// first remains.
std::string describe_network_error(const std::vector<std::string>& chain, bool timed_out,
                                   int curl_code) {
    std::vector<std::string> parts;
    for (const auto& text : chain) {
        if (parts.empty()) {
            parts.push_back(text);
            continue;
        }
        if (text.empty()) continue;
        bool repeated = false;
        for (const auto& part : parts) repeated = repeated || part.find(text) != std::string::npos;
        if (!repeated) parts.push_back(text);
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += " → ";
        joined += parts[i];
    }
    // The needles are lower-case, so the search runs on a lower-case copy while the text shown
    // keeps its spelling.
    const std::string lower = vl_core::ascii_lower(joined);
    auto has = [&](const char* needle) { return lower.find(needle) != std::string::npos; };
    const char* hint = nullptr;
    // The order decides which hint appears when several fit: a timeout comes first, whatever the
    // texts say.
    if (timed_out || curl_code == CURLE_OPERATION_TIMEDOUT)
        hint = "连接或读取超时，请确认服务器在线、网络通畅";
    else if (has("no route to host") || has("os error 65"))
        hint = "目标主机不可达，请确认本机与服务器在同一网络、地址正确";
    else if (has("connection refused"))
        hint = "目标端口拒绝连接，请确认服务已开启、端口号正确";
    else if (curl_code == CURLE_PEER_FAILED_VERIFICATION || has("certificate") ||
             has("unknownissuer"))
        hint = "TLS 证书不受信任：自签证书需先在系统中设为信任，或改用受信证书";
    else if (curl_code == CURLE_COULDNT_RESOLVE_HOST || curl_code == CURLE_COULDNT_RESOLVE_PROXY ||
             has("dns error") || has("failed to lookup address"))
        hint = "域名解析失败，请检查地址拼写与 DNS";
    if (!hint) return joined;
    return joined + "。" + hint;
}

// Gives "404 Not Found" for a known code and "499 <unknown status code>" for the excluded ones.
std::string status_display(long code) {
    // Beast also names three codes of particular servers (444, 499 and 599),
    // which have no standard phrase.
    const bool registered = code >= 0 && code <= 999 && code != 444 && code != 499 && code != 599;
    // Codes outside the accepted range are looked up as 0, for which Beast returns its unknown
    // text.
    auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(registered ? static_cast<unsigned>(code) : 0u));
    std::string text = std::to_string(code) + " ";
    if (reason == "<unknown-status>")
        text += "<unknown status code>";
    else
        text.append(reason.data(), reason.size());
    return text;
}

std::string redact_url(std::string_view url) {
    auto end = url.find_first_of("?#");
    std::string_view kept = url.substr(0, end);
    // user:password@ between the scheme and the host
    auto scheme = kept.find("://");
    if (scheme != std::string_view::npos) {
        auto authority_start = scheme + 3;
        // The search for '@' ends at the first slash after the host, so an '@' in the path stays
        // where it is.
        auto authority_end = kept.find('/', authority_start);
        auto authority =
            kept.substr(authority_start,
                        authority_end == kept.npos ? kept.npos : authority_end - authority_start);
        // The last '@' is the one that counts: with "u:p@ss@host" a search for the first would
        // leave "ss@host" behind.
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string out(kept.substr(0, authority_start));
            out.append(kept.substr(authority_start + at + 1));
            return out;
        }
    }
    return std::string(kept);
}

}  // namespace velmora::services::http
