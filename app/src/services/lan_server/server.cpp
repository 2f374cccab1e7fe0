#include "services/lan_server/server.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include "services/lan_server/routes.h"
#include "services/lan_server/tls_socket.h"
#include "services/lan_server/upload.h"
#include "services/server_admission.h"
#include "util/private_files.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"

namespace velmora::services::lan_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<UploadBody>;

// A refused request whose body is at most this long is read and dropped, so
// that the answer reaches the client before the connection is reused;
// longer ones end the connection after the answer.
constexpr std::size_t kDrainLimit = 1024 * 1024;
// How often (at most) a write's lease is renewed while its body arrives; a
// quarter of a shorter time-to-live.
constexpr Clock::duration kRenewWhileReading = std::chrono::seconds(5);
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// Connections taken from the listener before the thread's other work has
// its turn.
constexpr std::size_t kAcceptBatch = 64;
// A body is written to its file in pieces of this size: what one
// connection holds of it in memory.
constexpr std::size_t kSpillChunk = 1024 * 1024;
// An answer is encrypted in slices of this size, each sent before the next
// is made.
constexpr std::size_t kSendSlice = 256 * 1024;
// A body up to this size is copied behind its head, so that a short answer
// is one TLS record; a longer one is encrypted from where it is.
constexpr std::size_t kJoinLimit = 8 * 1024;

// The file work of the routes, apart from the threads that move bytes, so a
// slow disk holds up no connection. It lives as long as the process: work
// handed to it still runs to its end after its server stopped.
asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

std::string openssl_error_text() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? std::string("unknown error") : text;
}

// RFC 7231's IMF-fixdate, formatted once a second per thread.
const std::string& http_date() {
    thread_local std::time_t cached = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now == cached) return text;
    cached = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    text = fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// The head of an answer whose body is `length` bytes long, then the body
// itself when `with_body`: a short answer is one buffer and goes out in one
// TLS record. Status 1xx, 204 and 304 carry no length; the answer to HEAD
// tells the length of the body it leaves out.
void serialize_answer(std::string& out, const Answer& answer, std::size_t length, unsigned version,
                      bool keep_alive, bool with_body) {
    auto reason = http::obsolete_reason(answer.status);
    out.clear();
    out.reserve(160 + answer.content_type.size() + (with_body ? answer.body.size() : 0));
    fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {} {}\r\nDate: {}\r\n", version / 10,
                   version % 10, static_cast<unsigned>(answer.status),
                   std::string_view(reason.data(), reason.size()), http_date());
    if (!answer.content_type.empty())
        fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", answer.content_type);
    auto code = static_cast<unsigned>(answer.status);
    if (!(code < 200 || code == 204 || code == 304))
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", length);
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (with_body) out += answer.body;
}

std::expected<std::shared_ptr<ssl::context>, AppError> tls_context(const std::string& cert_der,
                                                                   const std::string& key_der) {
    std::shared_ptr<ssl::context> ctx;
    try {
        ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    } catch (const std::exception& e) {
        return std::unexpected(AppError::custom(fmt::format("TLS 初始化失败: {}", e.what())));
    }
    SSL_CTX* raw = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
        return std::unexpected(
            AppError::custom(fmt::format("TLS 初始化失败: {}", openssl_error_text())));

    auto invalid = [] {
        return std::unexpected(
            AppError::custom(fmt::format("局域网证书无效: {}", openssl_error_text())));
    };
    const auto* cert_bytes = reinterpret_cast<const unsigned char*>(cert_der.data());
    X509* cert = d2i_X509(nullptr, &cert_bytes, static_cast<long>(cert_der.size()));
    if (cert == nullptr) return invalid();
    int used = SSL_CTX_use_certificate(raw, cert);
    X509_free(cert);
    if (used != 1) return invalid();
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der.data());
    PKCS8_PRIV_KEY_INFO* info =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_bytes, static_cast<long>(key_der.size()));
    if (info == nullptr) return invalid();
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr) return invalid();
    used = SSL_CTX_use_PrivateKey(raw, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(raw) != 1) return invalid();
    // A receive takes whatever has arrived (not a record header first and
    // then its body), and the record buffers are kept from one request to
    // the next (some 34 KiB per connection read: at most 64 + 512 of them
    // open, no more than 512 of those without the token).
    SSL_CTX_set_read_ahead(raw, 1);
    SSL_CTX_set_mode(raw, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_clear_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Drops what the kernel has received for a connection that is never read,
// all but its last byte: a receive queue that is not empty and holds more
// than the (smallest) buffer admits no segment, so its window stays shut.
void drop_received(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCINQ, &queued) != 0 || queued <= 1) return;
    ::recv(fd, nullptr, static_cast<std::size_t>(queued - 1), MSG_TRUNC | MSG_DONTWAIT);
}

// Closed with a reset, so that no closing handshake or TIME_WAIT is kept
// for a connection that was never served.
void close_refused(int fd) {
    linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd);
}

class Connection;

// One io_context per thread: a connection lives on one thread from accept
// to close, so its completions never wake another thread, and the threads
// share no run queue.
struct IoThread {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep{io.get_executor()};
    std::thread thread;
};

}  // namespace

struct LanServerHandle::Core : std::enable_shared_from_this<LanServerHandle::Core> {
    Core(std::shared_ptr<const LanServerState> s, std::shared_ptr<ssl::context> t,
         ConnectionLimits l, unsigned thread_count)
        : state(std::move(s)),
          tls(std::move(t)),
          limits(l),
          known_threads(std::max(1u, thread_count)),
          io_threads(known_threads + 2),
          acceptor(io_threads.front().io),
          retry(io_threads.front().io),
          held_timer(io_threads.front().io) {
        server_admission::AdmissionLimits admission;
        // One cap on all of them: connections with the token may fill the
        // places that those without it leave.
        admission.max_connections = limits.max_connections + limits.max_unauthenticated;
        admission.max_unauthenticated = limits.max_unauthenticated;
        admission.max_unauthenticated_per_peer = limits.max_unauthenticated_per_peer;
        // A waiting connection is unread: the kernel queues what it sends.
        admission.max_waiting = std::max<std::size_t>(limits.max_unauthenticated / 4, 1);
        admission.max_waiting_per_peer = limits.max_waiting_per_peer;
        // What was displaced ends on the thread of the connections without
        // the token; a flood must not get ahead of it by more than this.
        admission.max_leaving = std::max<std::size_t>(limits.max_unauthenticated, 1);
        admission.max_leaving_busy = std::max<std::size_t>(limits.max_unauthenticated / 4, 1);
        admission.settle = limits.settle;
        admission.tick = limits.deadline_tick;
        admission.newcomers = server_admission::Newcomers::TakeTurns;
        admission.known_addresses = limits.known_addresses;
        admission.known_for = limits.known_for;
        admission.known_places = limits.max_connections;
        admission.known_places_per_peer = limits.max_starting_per_known_peer;
        admission.known_waiting_per_peer = limits.max_waiting_per_known_peer;
        table = server_admission::ConnectionTable::create(io_threads.front().io.get_executor(),
                                                          admission);
    }

    std::shared_ptr<const LanServerState> state;
    std::shared_ptr<ssl::context> tls;
    ConnectionLimits limits;
    server_admission::LogThrottle handshake_log;

    // Guards handing work back to the server's threads: once cancelled,
    // nothing is posted any more, so the threads can end.
    std::mutex post_mutex;
    bool cancelled = false;  // GUARDED_BY(post_mutex)
    std::atomic<bool> stopping{false};

    std::mutex conns_mutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // GUARDED_BY(conns_mutex)

    // The first runs the accept loop (with what a flood does at the door:
    // accepting, refusing, holding), the next `known_threads` the
    // connections of known addresses, the last the others.
    std::size_t known_threads;
    std::vector<IoThread> io_threads;
    // Its timer runs on the first io thread: declared after them, so it
    // goes first.
    std::shared_ptr<server_admission::ConnectionTable> table;
    std::size_t next_known_thread = 0;  // used by the accept loop only
    tcp::acceptor acceptor;             // used on the first io thread only
    asio::steady_timer retry;
    // Refused connections kept open unread, oldest first, and how many of
    // each address (first io thread).
    struct Held {
        explicit Held(const asio::any_io_executor& executor) : socket(executor) {}
        tcp::socket socket;
        Clock::time_point since;
        std::uint32_t peer = 0;
        bool listed = false;
        std::list<std::shared_ptr<Held>>::iterator at;
    };
    std::list<std::shared_ptr<Held>> held;
    std::unordered_map<std::uint32_t, std::size_t> held_of;
    std::size_t max_held = 0;
    std::size_t max_held_per_peer = 0;
    asio::steady_timer held_timer;
    bool held_timer_armed = false;

    ~Core() { release_held(Clock::time_point::max()); }

    void accept_next();
    void on_ready(beast::error_code ec);
    // A connection taken from the listener, given a place or refused.
    void on_accept(int fd, const tcp::endpoint& remote);
    void hold(int fd, std::uint32_t peer);
    void watch_held(const std::shared_ptr<Held>& h);
    void let_go(std::shared_ptr<Held> h);
    // Closes the held connections kept since before `before`.
    void release_held(Clock::time_point before);
    void arm_held_timer();
    void stop_accepting();
    // Posts `fn` to `executor` unless the server was cancelled.
    template <class Executor, class Fn>
    void post_back(const Executor& executor, Fn&& fn) {
        std::lock_guard lock(post_mutex);
        if (cancelled) return;
        asio::post(executor, std::forward<Fn>(fn));
    }
};

namespace {

using Core = LanServerHandle::Core;

class Connection : public std::enable_shared_from_this<Connection>,
                   public server_admission::Admitted {
  public:
    Connection(std::shared_ptr<Core> core, tcp::socket socket)
        : core_(std::move(core)), tls_(std::move(socket), core_->tls->native_handle()) {}

    ~Connection() override {
        if (!listed_) return;
        std::lock_guard lock(core_->conns_mutex);
        core_->conns.erase(this);
    }

    tcp::socket::executor_type executor() { return tls_.socket().get_executor(); }
    tcp::socket& socket() { return tls_.socket(); }
    // Before start: address:port for the log.
    void set_peer(std::string peer) { peer_ = std::move(peer); }
    // Under the server's list lock, before start: it is in that list.
    void mark_listed() { listed_ = true; }

    // Called on the accept loop's thread: the connection's work runs on
    // its own. One admitted to wait for its turn reads nothing before the
    // table tells it.
    void start(std::unique_ptr<server_admission::Ticket> ticket) {
        bool waiting = ticket->admitted_waiting();
        asio::dispatch(executor(),
                       [self = shared_from_this(), ticket = std::move(ticket), waiting]() mutable {
                           self->ticket_ = std::move(ticket);
                           if (!waiting || self->turn_came_) return self->handshake();
                           // Nothing of it runs while it waits: it keeps itself.
                           if (!self->closed_) self->kept_while_waiting_ = self;
                       });
    }

    void turn_by_table() override {
        asio::post(executor(), [self = shared_from_this()] {
            self->turn_came_ = true;
            self->kept_while_waiting_.reset();
            if (self->ticket_) self->handshake();
        });
    }

    // Drops the connection at once: no answer, no TLS close notification.
    void drop() {
        asio::dispatch(executor(), [self = shared_from_this()] {
            self->dropped_ = true;
            self->close();
        });
    }

    // A deadline passed, or a newcomer needed the place of this connection
    // (which never showed the token). Work on the pool carries no deadline:
    // its answer is written once it is there. Past the handshake the client
    // is told the end in TLS (close_notify), so that it reads a closed
    // connection, not a cut one.
    void end_by_table(server_admission::EndReason reason) override {
        asio::post(executor(), [self = shared_from_this(), reason] {
            if (self->working_ || self->closed_) return;
            self->ended_by_ = reason;
            if (self->phase_ != Phase::Handshake) self->tls_.close_notify();
            self->close();
        });
    }

  private:
    enum class Phase { Handshake, Head, Body, Work, Write };
    using Resume = void (Connection::*)();

    const LanServerState& state() const { return *core_->state; }

    // Waits until the socket is ready for `type`, then resumes with `next`.
    void wait(tcp::socket::wait_type type, Resume next) {
        tls_.socket().async_wait(type, [self = shared_from_this(), next](beast::error_code ec) {
            if (ec || self->closed_) return self->stopped(ec);
            ((*self).*next)();
        });
    }

    // Sends what TLS has written; false when that has to wait (the
    // connection then resumes with `next`) or failed.
    bool send_pending(Resume next) {
        switch (tls_.flush()) {
            case TlsSocket::Step::Done:
                return true;
            case TlsSocket::Step::WantWrite:
                wait(tcp::socket::wait_write, next);
                return false;
            default:
                fail(tls_.failure());
                return false;
        }
    }

    void handshake() {
        if (dropped_ || closed_) return close();
        if (phase_ != Phase::Handshake || !deadline_set_) {
            deadline_set_ = true;
            ticket_->set_deadline(core_->limits.handshake);
        }
        auto step = tls_.handshake();
        if (!send_pending(&Connection::handshake)) return;
        switch (step) {
            case TlsSocket::Step::Done:
                ticket_->mark_handshake_done();
                return begin_request(false);
            case TlsSocket::Step::WantRead:
                return wait(tcp::socket::wait_read, &Connection::handshake);
            case TlsSocket::Step::WantWrite:
                return wait(tcp::socket::wait_write, &Connection::handshake);
            default:
                return handshake_failed(tls_.failure());
        }
    }

    void handshake_failed(const std::string& why) {
        std::uint64_t held_back = 0;
        // Anyone on the network can fail handshakes at will: one line now
        // and then.
        if (!dropped_ && core_->handshake_log.allow(held_back)) {
            vl_core::log::info(kLogTarget, "[lan-sync] {} TLS 握手失败: {}", peer_, why);
            if (held_back > 0)
                vl_core::log::info(kLogTarget, "[lan-sync] 此前另有 {} 次 TLS 握手失败未逐条记录",
                                   held_back);
        }
        close();
    }

    // A wait that ended without the socket being ready: the connection was
    // closed (dropped, a deadline, a newcomer) or the socket failed.
    void stopped(beast::error_code ec) {
        if (phase_ == Phase::Handshake) {
            if (ended_by_ == server_admission::EndReason::Deadline) return handshake_failed("超时");
            if (!ended_by_) return handshake_failed(ec.message());
            return close();
        }
        end(ec.message());
    }

    // A new request. Between requests a connection that showed the token
    // may stay silent for the idle time, one that did not only for the head
    // time; a request, once begun, must have its head complete in the head
    // time.
    void begin_request(bool between_requests) {
        phase_ = Phase::Head;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(core_->limits.max_head_bytes));
        // The body limit is applied once the guards passed: a head that
        // announces too long a body is answered by them first.
        // (Not boost::none: this Beast compares a length with an empty limit
        // and refuses every body.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        head_begun_ = !between_requests || buffer_.size() > 0;
        ticket_->set_deadline(head_begun_ || !ticket_->authenticated() ? core_->limits.head
                                                                       : core_->limits.idle);
        draining_ = false;
        interim_ = false;
        pump();
    }

    // Parses what has arrived and reads more, until the head or the body
    // is complete or the socket has nothing more for now.
    void pump() {
        while (!closed_) {
            if (buffer_.size() > 0) {
                beast::error_code ec;
                std::size_t n = parser_->put(buffer_.data(), ec);
                buffer_.consume(n);
                if (ec && ec != http::error::need_more) return parse_failed(ec);
                if (phase_ == Phase::Head && parser_->is_header_done()) return on_head();
                if (phase_ == Phase::Body && parser_->is_done()) return on_body_done();
                if (!ec && n > 0) continue;
            }
            if (phase_ == Phase::Body) {
                keep_lease();
                if (!draining_ && parser_->get().body().pending() >= kSpillChunk) return spill();
            }
            switch (tls_.read(buffer_)) {
                case TlsSocket::Step::Done:
                    if (phase_ == Phase::Head && !head_begun_) {
                        head_begun_ = true;
                        ticket_->set_deadline(core_->limits.head);
                    }
                    continue;
                case TlsSocket::Step::WantRead:
                    if (!send_pending(&Connection::pump)) return;
                    return wait(tcp::socket::wait_read, &Connection::pump);
                case TlsSocket::Step::WantWrite:
                    return wait(tcp::socket::wait_write, &Connection::pump);
                case TlsSocket::Step::Closed:
                    // The end between requests is the normal one.
                    if (phase_ == Phase::Head && !parser_->got_some() && buffer_.size() == 0)
                        return close();
                    return end("partial message");
                default:
                    return fail(tls_.failure());
            }
        }
    }

    void parse_failed(beast::error_code ec) {
        if (phase_ == Phase::Head)
            return answer(text_answer(http::status::bad_request,
                                      fmt::format("Bad Request: {}", ec.message())),
                          false);
        if (ec == http::error::body_limit)
            return answer(text_answer(http::status::payload_too_large,
                                      "Failed to buffer the request body: length limit exceeded"),
                          false);
        answer(text_answer(http::status::bad_request,
                           fmt::format("Failed to buffer the request body: {}", ec.message())),
               false);
    }

    void on_head() {
        auto& head = parser_->get().base();
        // HTTP/1.x only: an HTTP/2 preface ("PRI * HTTP/2.0") parses as a
        // request of version 2.0 and ends the connection unanswered.
        if (head.version() != 10 && head.version() != 11) {
            vl_core::log::debug(kLogTarget, "[lan-sync] {} 连接结束: HTTP 版本不受支持", peer_);
            return close();
        }
        version_ = head.version();
        head_request_ = head.method() == http::verb::head;
        keep_alive_ = parser_->keep_alive();
        if (!ticket_->authenticated() && bearer_matches(state(), head))
            ticket_->mark_authenticated();
        auto planned = plan_request(core_->state, head);
        if (auto* refusal = std::get_if<Answer>(&planned)) return refuse(std::move(*refusal));
        planned_ = std::move(std::get<Planned>(planned));
        last_renew_ = Clock::now();
        parser_->body_limit(kBodyLimit);
        if (auto length = parser_->content_length(); length && *length > kBodyLimit)
            return answer(text_answer(http::status::payload_too_large,
                                      "Failed to buffer the request body: length limit exceeded"),
                          false);
        if (parser_->is_done()) return run_work();
        phase_ = Phase::Body;
        ticket_->set_deadline(core_->limits.body_stall);
        auto expect = head.find(http::field::expect);
        if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
            interim_ = true;
            out_ = fmt::format("HTTP/1.{} 100 Continue\r\n\r\n", version_ % 10);
            body_.clear();
            return start_send();
        }
        pump();
    }

    // An answer decided on the head: a small body is read and dropped first
    // (so the client reads the answer), a large one ends the connection.
    void refuse(Answer refusal) {
        if (parser_->is_done()) return answer(std::move(refusal), keep_alive_);
        auto length = parser_->content_length();
        if (!length || *length > kDrainLimit) return answer(std::move(refusal), false);
        refusal_ = std::move(refusal);
        draining_ = true;
        parser_->body_limit(kDrainLimit);
        phase_ = Phase::Body;
        ticket_->set_deadline(core_->limits.body_stall);
        pump();
    }

    void on_body_done() {
        if (draining_) return answer(std::move(refusal_), keep_alive_);
        run_work();
    }

    // The upload keeps its lease alive however long it takes.
    void keep_lease() {
        if (!planned_.write_lease || draining_) return;
        auto renew_every = std::min<Clock::duration>(kRenewWhileReading, state().leases.ttl / 4);
        if (Clock::now() - last_renew_ < renew_every) return;
        renew_lease(state().leases, *planned_.write_lease, false);
        last_renew_ = Clock::now();
    }

    // The body so far goes to its file on the blocking pool; reading goes
    // on once it is there.
    void spill() {
        on_pool([self = shared_from_this()]() -> std::function<void()> {
            auto spilled = self->parser_->get().body().spill(self->state().staging_dir);
            return [self, spilled = std::move(spilled)] {
                if (!spilled) return self->answer(internal_error(spilled.error()), false);
                self->phase_ = Phase::Body;
                self->ticket_->set_deadline(self->core_->limits.body_stall);
                self->pump();
            };
        });
    }

    void run_work() {
        // No write lands without the live lease: one that ended while the
        // body arrived (released, or lost across a restart) refuses it.
        if (planned_.write_lease && !renew_lease(state().leases, *planned_.write_lease, true))
            return answer(text_answer(http::status::locked, "lease required"), keep_alive_);
        if (planned_.quick)
            if (auto quick = run_guarded([&] { return planned_.quick(); }))
                return answer(std::move(*quick), keep_alive_);
        on_pool([self = shared_from_this()]() -> std::function<void()> {
            auto& body = self->parser_->get().body();
            auto result =
                run_guarded([&] { return std::optional<Answer>(self->planned_.work(body)); });
            // What is left of the body (a file the work did not move into
            // place) goes here, before the answer.
            body = Upload();
            return [self, result = std::move(*result)]() mutable {
                self->answer(std::move(result), self->keep_alive_);
            };
        });
    }

    // Runs `job` on the blocking pool while the connection waits (without a
    // deadline), then what it returns on the connection's thread.
    void on_pool(std::function<std::function<void()>()> job) {
        phase_ = Phase::Work;
        working_ = true;
        ticket_->clear_deadline();
        asio::post(blocking_pool(), [self = shared_from_this(), job = std::move(job)] {
            auto then = job();
            auto core = self->core_;
            core->post_back(self->executor(), [self, then = std::move(then)] {
                self->working_ = false;
                if (self->dropped_ || self->closed_) return self->close();
                then();
            });
        });
    }

    template <class Fn>
    static std::optional<Answer> run_guarded(Fn&& fn) {
        try {
            return fn();
        } catch (const std::exception& e) {
            return text_answer(http::status::internal_server_error,
                               fmt::format("文件操作异常终止: {}", e.what()));
        }
    }

    void answer(Answer result, bool keep_alive) {
        if (closed_) return;
        std::size_t length = result.body.size();
        bool apart = !head_request_ && length > kJoinLimit;
        serialize_answer(out_, result, length, version_, keep_alive, !head_request_ && !apart);
        if (apart) body_ = std::move(result.body);
        keep_alive_after_write_ = keep_alive;
        start_send();
    }

    void start_send() {
        phase_ = Phase::Write;
        sending_ = 0;
        ticket_->set_deadline(ticket_->authenticated() ? core_->limits.idle : core_->limits.head);
        continue_send();
    }

    // Encrypts the answer slice by slice, each slice sent before the next.
    void continue_send() {
        while (true) {
            if (!send_pending(&Connection::continue_send)) return;
            std::size_t total = out_.size() + body_.size();
            if (sending_ == total) return sent();
            std::string_view part = sending_ < out_.size()
                                        ? std::string_view(out_).substr(sending_)
                                        : std::string_view(body_).substr(sending_ - out_.size());
            part = part.substr(0, kSendSlice);
            if (tls_.encrypt(part) != TlsSocket::Step::Done) return fail(tls_.failure());
            sending_ += part.size();
        }
    }

    void sent() {
        body_ = std::string();
        if (out_.capacity() > kJoinLimit * 2) out_ = std::string();
        if (interim_) {
            interim_ = false;
            phase_ = Phase::Body;
            ticket_->set_deadline(core_->limits.body_stall);
            return pump();
        }
        if (!keep_alive_after_write_) return close();
        begin_request(true);
    }

    void fail(const std::string& why) { end(why); }

    void end(const std::string& why) {
        if (!dropped_) {
            std::string reason = why;
            if (ended_by_ == server_admission::EndReason::Deadline) reason = "超时";
            if (ended_by_ == server_admission::EndReason::Displaced) reason = "为新连接让位";
            vl_core::log::debug(kLogTarget, "[lan-sync] {} 连接结束: {}", peer_, reason);
        }
        close();
    }

    void close() {
        // Released once closed (the caller holds the connection too).
        auto kept = std::move(kept_while_waiting_);
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        auto& socket = tls_.socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    std::shared_ptr<Core> core_;
    TlsSocket tls_;
    std::string peer_;
    std::unique_ptr<server_admission::Ticket> ticket_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    Planned planned_;
    Answer refusal_;
    std::string out_;   // the answer's head (and its body when short)
    std::string body_;  // a long body, sent after out_
    std::size_t sending_ = 0;
    Phase phase_ = Phase::Handshake;
    bool deadline_set_ = false;
    bool head_begun_ = false;
    bool draining_ = false;
    bool interim_ = false;
    bool dropped_ = false;
    bool closed_ = false;
    bool working_ = false;
    bool turn_came_ = false;
    std::shared_ptr<Connection> kept_while_waiting_;
    bool listed_ = false;  // in the server's list (set under its lock, before start)
    std::optional<server_admission::EndReason> ended_by_;
    bool keep_alive_ = true;
    bool keep_alive_after_write_ = true;
    bool head_request_ = false;
    unsigned version_ = 11;
    Clock::time_point last_renew_ = Clock::now();
};

}  // namespace

void Core::accept_next() {
    acceptor.async_wait(tcp::acceptor::wait_read,
                        [self = shared_from_this()](beast::error_code ec) { self->on_ready(ec); });
}

void Core::stop_accepting() {
    vl_core::log::info(kLogTarget, "[lan-sync] 服务已停止");
    beast::error_code ignored;
    acceptor.close(ignored);
    held_timer.cancel();
    release_held(Clock::time_point::max());
}

// Keeps a refused connection open without taking its bytes: its receive
// buffer is the smallest the kernel allows, and what it has sent is
// dropped, at the hold and for what arrives after it within the window it
// was offered before, all but a last byte each time; with that byte left,
// the queue admits no more. It goes when its time is up or its client ends
// it.
void Core::hold(int fd, std::uint32_t peer) {
    // When the places are taken, or the address holds its share of them,
    // the newcomer is reset: the held ones stay, so that a flood larger
    // than the places costs an accept and a close per reconnection, no more.
    if (held.size() >= max_held) return close_refused(fd);
    if (auto it = held_of.find(peer); it != held_of.end() && it->second >= max_held_per_peer)
        return close_refused(fd);
    auto h = std::make_shared<Held>(acceptor.get_executor());
    beast::error_code ec;
    h->socket.assign(tcp::v4(), fd, ec);
    if (ec) return close_refused(fd);
    int smallest = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    h->since = Clock::now();
    h->peer = peer;
    h->at = held.insert(held.end(), h);
    h->listed = true;
    ++held_of[peer];
    // Watched first: what arrives from now on wakes it.
    watch_held(h);
    drop_received(fd);
    arm_held_timer();
}

// Wakes when the connection has more bytes or ends (the socket reports
// arrivals, not what is queued): a wake-up or two for the bytes in flight
// when it was refused, then none until its end.
void Core::watch_held(const std::shared_ptr<Held>& h) {
    h->socket.async_wait(tcp::socket::wait_read,
                         [self = shared_from_this(), h](beast::error_code ec) {
                             if (!h->listed) return;  // let go already
                             if (ec) return self->let_go(h);
                             int fd = h->socket.native_handle();
                             drop_received(fd);
                             tcp_info info{};
                             socklen_t len = sizeof info;
                             if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
                                 info.tcpi_state != TCP_ESTABLISHED)
                                 return self->let_go(h);
                             self->watch_held(h);
                         });
}

// By value: the list's element that it erases may be the caller's.
void Core::let_go(std::shared_ptr<Held> h) {
    if (!h->listed) return;
    h->listed = false;
    beast::error_code ignored;
    h->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    h->socket.close(ignored);
    auto it = held_of.find(h->peer);
    if (it != held_of.end() && --it->second == 0) held_of.erase(it);
    held.erase(h->at);
}

void Core::release_held(Clock::time_point before) {
    while (!held.empty() && held.front()->since < before) let_go(held.front());
}

void Core::arm_held_timer() {
    if (held_timer_armed || held.empty()) return;
    held_timer_armed = true;
    held_timer.expires_after(limits.held_for / 4);
    held_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
        self->held_timer_armed = false;
        if (ec || self->stopping.load()) return;
        self->release_held(Clock::now() - self->limits.held_for);
        self->arm_held_timer();
    });
}

// Takes what the listener holds, a batch at a time so that the thread's
// connections get their turn in between. The accepting is done here and
// not by the event loop, so that a connection refused at once costs an
// accept and a close: a flood of them reconnecting as fast as they can is
// taken out of the listener's queue faster than it comes, and a paired
// client's connection behind them waits for little.
void Core::on_ready(beast::error_code ec) {
    if (stopping.load() || ec == asio::error::operation_aborted) return stop_accepting();
    for (std::size_t i = 0; i < kAcceptBatch; ++i) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return accept_next();
            // Gone before it was taken: nothing to tell.
            if (error == EINTR || error == ECONNABORTED) continue;
            vl_core::log::warn(kLogTarget, "[lan-sync] accept 失败: {}", std::strerror(error));
            // Out of descriptors the next accept fails at once again: a
            // short pause keeps the loop from spinning.
            retry.expires_after(kAcceptRetryPause);
            retry.async_wait([self = shared_from_this()](beast::error_code) {
                if (self->stopping.load()) return self->stop_accepting();
                self->accept_next();
            });
            return;
        }
        on_accept(fd, tcp::endpoint(asio::ip::address_v4(ntohl(addr.sin_addr.s_addr)),
                                    ntohs(addr.sin_port)));
        if (stopping.load()) return stop_accepting();
    }
    asio::post(acceptor.get_executor(), [self = shared_from_this()] { self->on_ready({}); });
}

void Core::on_accept(int fd, const tcp::endpoint& remote) {
    std::shared_ptr<Connection> conn;
    bool crowded = false;
    beast::error_code assign_error;
    const bool known = table->known(remote.address());
    // The connection is made only once it has a place.
    auto ticket = table->admit(
        remote.address(),
        [&]() -> std::weak_ptr<Connection> {
            // Those of known addresses go to their threads in turn. (Known
            // or not is asked before the place: an address known meanwhile
            // only has this connection on the other thread.)
            auto& target = known ? io_threads[1 + next_known_thread] : io_threads.back();
            tcp::socket socket(target.io);
            socket.assign(tcp::v4(), fd, assign_error);
            if (assign_error) return {};
            fd = -1;
            if (known) next_known_thread = (next_known_thread + 1) % known_threads;
            conn = std::make_shared<Connection>(shared_from_this(), std::move(socket));
            return conn;
        },
        &crowded);
    if (!ticket || !conn) {
        if (fd < 0) return;
        if (assign_error) {
            vl_core::log::warn(kLogTarget, "[lan-sync] {} 连接结束: 无法接管连接: {}",
                               endpoint_text(remote), assign_error.message());
            return close_refused(fd);
        }
        // Kept from reconnecting at once: see ConnectionLimits.
        if (crowded && max_held > 0) return hold(fd, remote.address().to_v4().to_uint());
        vl_core::log::debug(kLogTarget, "[lan-sync] {} 连接结束: 连接数已达上限",
                            endpoint_text(remote));
        return close_refused(fd);
    }
    beast::error_code ignored;
    // Answers go out as soon as they are written (a head and a body in
    // separate writes must not wait for each other's acknowledgement).
    conn->socket().set_option(tcp::no_delay(true), ignored);
    conn->set_peer(endpoint_text(remote));
    {
        std::lock_guard lock(conns_mutex);
        // Checked under the list's lock: a stop that took its snapshot of
        // the connections has set the flag first, so none slips past it.
        if (stopping.load()) return conn->drop();
        conns.emplace(conn.get(), conn);
        conn->mark_listed();
    }
    conn->start(std::move(ticket));
}

LanServerHandle::~LanServerHandle() {
    shut_down();
}

void LanServerHandle::shut_down() {
    if (!core_) return;
    auto core = std::move(core_);
    core->table->shut_down();
    {
        std::lock_guard lock(core->post_mutex);
        core->stopping = true;
        // The accept loop ends on its own thread: closing the listener there
        // wakes the pending accept, which logs the stop.
        asio::post(core->io_threads.front().io, [core] {
            beast::error_code ignored;
            core->acceptor.cancel(ignored);
            core->retry.cancel();
        });
        core->cancelled = true;
    }
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(core->conns_mutex);
        for (auto& [ptr, weak] : core->conns)
            if (auto conn = weak.lock()) live.push_back(std::move(conn));
    }
    for (auto& conn : live) conn->drop();
    live.clear();
    // Each thread ends once its connections have ended.
    for (auto& t : core->io_threads) t.keep.reset();
    for (auto& t : core->io_threads)
        if (t.thread.joinable()) t.thread.join();
    // Whatever the threads left (a connection that never ran again) goes
    // with its sockets now.
    beast::error_code ignored;
    core->acceptor.close(ignored);
}

Result<std::shared_ptr<LanServerHandle>> launch(LaunchConfig config, const LeaseManager& leases) {
    auto tls = tls_context(config.cert_der, config.key_der);
    if (!tls) return std::unexpected(tls.error());

    std::error_code fs_ec;
    util::create_private_dirs(config.vault_dir, fs_ec);
    if (fs_ec) return std::unexpected(AppError::io(fs_ec));
    if (!vl_core::sql::is_valid_utf8(config.vault_dir))
        return std::unexpected(AppError::custom("局域网库目录路径不是 UTF-8"));

    auto root = util::BeneathRoot::open(config.vault_dir);
    if (!root) return std::unexpected(root.error());
    std::filesystem::path staging = std::filesystem::path(config.vault_dir) / kStagingFolder;
    if (auto prepared = prepare_staging(staging); !prepared)
        return std::unexpected(prepared.error());

    auto state = std::make_shared<LanServerState>();
    state->vault_dir = config.vault_dir;
    state->vault_root = std::make_shared<const util::BeneathRoot>(std::move(*root));
    state->staging_dir = staging.string();
    state->token = config.token;
    state->device_name = config.device_name;
    state->leases = leases;
    state->after_sync = config.after_sync;

    // The bounds that take descriptors are sized by the limit there is now.
    ConnectionLimits limits = config.limits;
    std::size_t descriptors = limits.descriptors;
    if (descriptors == 0) {
        rlimit now{};
        descriptors = ::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur != RLIM_INFINITY
                          ? static_cast<std::size_t>(now.rlim_cur)
                          : std::size_t{1} << 20;
    }
    if (limits.max_unauthenticated == 0)
        limits.max_unauthenticated = std::clamp<std::size_t>(descriptors / 4, 64, 512);
    auto core =
        std::make_shared<Core>(std::move(state), std::move(*tls), limits, config.io_threads);
    core->max_held = std::min(limits.max_held, descriptors / 4);
    core->max_held_per_peer = std::max<std::size_t>(core->max_held / 2, 1);
    tcp::endpoint endpoint(asio::ip::address_v4::any(), config.port);
    auto bind_failure = [&](const beast::error_code& ec) {
        return std::unexpected(AppError::custom(fmt::format(
            "局域网同步端口 0.0.0.0:{} 监听失败（可能已被占用）: {}", config.port, ec.message())));
    };
    beast::error_code ec;
    // Made close-on-exec at once: a program the user's desktop starts from
    // this process must not hold the port.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) return bind_failure(beast::error_code(errno, beast::system_category()));
    core->acceptor.assign(tcp::v4(), listener, ec);
    if (ec) {
        ::close(listener);
        return bind_failure(ec);
    }
    // A restart binds the port again while the old server's closed
    // connections still linger in TIME_WAIT.
    core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    core->acceptor.bind(endpoint, ec);
    if (ec) return bind_failure(ec);
    core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return bind_failure(ec);
    core->acceptor.non_blocking(true, ec);
    if (ec) return bind_failure(ec);
    auto local = core->acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(AppError::custom(ec.message()));

    std::shared_ptr<LanServerHandle> handle(new LanServerHandle());
    handle->address_ = endpoint_text(local);
    handle->port_ = local.port();
    core->accept_next();
    try {
        for (auto& t : core->io_threads)
            t.thread = std::thread([io = &t.io] {
                pthread_setname_np(pthread_self(), "lan-server");
                io->run();
            });
    } catch (const std::exception& e) {
        handle->core_ = std::move(core);
        handle->shut_down();
        return std::unexpected(AppError::custom(e.what()));
    }
    handle->core_ = std::move(core);
    vl_core::log::info(kLogTarget, "[lan-sync] 已启动 https://{}", handle->address_);
    return handle;
}

}  // namespace velmora::services::lan_server
