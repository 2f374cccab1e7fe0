#include "services/lan_server/server.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "services/lan_server/routes.h"
#include "vl_core/log.h"
#include "vl_core/sqlite.h"

namespace velmora::services::lan_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Parser = http::request_parser<http::string_body>;

// A refused request whose body is at most this long is read and dropped, so
// that the answer reaches the client before the connection is reused;
// longer ones end the connection after the answer.
constexpr std::size_t kDrainLimit = 1024 * 1024;
// How often (at most) a write's lease is renewed while its body arrives; a
// quarter of a shorter time-to-live.
constexpr Clock::duration kRenewWhileReading = std::chrono::seconds(5);
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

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

// RFC 7231's IMF-fixdate.
std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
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
    return ctx;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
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
          io_threads(std::max(1u, thread_count)),
          acceptor(io_threads.front().io),
          retry(io_threads.front().io) {}

    std::shared_ptr<const LanServerState> state;
    std::shared_ptr<ssl::context> tls;
    ConnectionLimits limits;

    // Guards handing work back to the server's threads: once cancelled,
    // nothing is posted any more, so the threads can end.
    std::mutex post_mutex;
    bool cancelled = false;  // GUARDED_BY(post_mutex)
    std::atomic<bool> stopping{false};

    std::mutex conns_mutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // GUARDED_BY(conns_mutex)

    // The first one also runs the accept loop.
    std::vector<IoThread> io_threads;
    std::size_t next_thread = 0;  // used by the accept loop only
    tcp::acceptor acceptor;       // used on the first io thread only
    asio::steady_timer retry;

    void accept_next();
    void on_accept(beast::error_code ec, tcp::socket socket);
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

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(std::shared_ptr<Core> core, tcp::socket socket, std::string peer)
        : core_(std::move(core)), stream_(std::move(socket), *core_->tls), peer_(std::move(peer)) {
        // Asio has OpenSSL free its record buffers whenever they run empty,
        // which costs an allocation of each per request; a connection
        // keeps them (some 34 KiB, at most 64 connections).
        SSL_clear_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }

    ~Connection() {
        std::lock_guard lock(core_->conns_mutex);
        core_->conns.erase(this);
    }

    // Called on the accept loop's thread: the connection's work runs on
    // its own.
    void start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->handshake(); });
    }

    // Drops the connection at once: no answer, no TLS close notification.
    void drop() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            self->dropped_ = true;
            beast::error_code ignored;
            beast::get_lowest_layer(self->stream_).socket().close(ignored);
        });
    }

  private:
    void handshake() {
        if (dropped_) return close();
        arm(core_->limits.handshake);
        stream_.async_handshake(
            ssl::stream_base::server,
            [self = shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
    }

    void arm(std::chrono::milliseconds limit) {
        beast::get_lowest_layer(stream_).expires_after(limit);
    }

    void on_handshake(beast::error_code ec) {
        if (ec) {
            if (!dropped_)
                vl_core::log::info(kLogTarget, "[lan-sync] {} TLS 握手失败: {}", peer_,
                                   ec.message());
            return close();
        }
        if (dropped_) return close();
        read_head();
    }

    // Between requests the connection may stay silent for the idle time; a
    // request, once begun, must have its head complete in the head time.
    void wait_for_request() {
        if (buffer_.size() > 0) return read_head();
        arm(core_->limits.idle);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec) return self->end(ec);
                                    self->read_head();
                                });
    }

    void read_head() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(core_->limits.max_head_bytes));
        // The body limit is applied once the guards passed: a head that
        // announces too long a body is answered by them first.
        // (Not boost::none: this Beast compares a length with an empty limit
        // and refuses every body.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        arm(core_->limits.head);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec) {
            // A head that does not parse gets its answer; the connection ends.
            bool malformed =
                ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message;
            if (!malformed || dropped_) return end(ec);
            return answer(text_answer(http::status::bad_request,
                                      fmt::format("Bad Request: {}", ec.message())),
                          false);
        }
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
        auto expect = head.find(http::field::expect);
        if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                           version_);
            arm(core_->limits.body_stall);
            return http::async_write(
                stream_, *cont,
                [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                    if (ec) return self->end(ec);
                    self->read_body();
                });
        }
        read_body();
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
        read_body();
    }

    void read_body() {
        arm(core_->limits.body_stall);
        http::async_read_some(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit)
            return answer(text_answer(http::status::payload_too_large,
                                      "Failed to buffer the request body: length limit exceeded"),
                          false);
        if (ec) {
            if (dropped_ || ec == http::error::partial_message || ec == beast::error::timeout ||
                ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                return end(ec);
            return answer(
                text_answer(http::status::bad_request,
                            fmt::format("Failed to buffer the request body: {}", ec.message())),
                false);
        }
        // The upload keeps its lease alive however long it takes.
        auto renew_every =
            std::min<Clock::duration>(kRenewWhileReading, core_->state->leases.ttl / 4);
        if (planned_.write_lease && Clock::now() - last_renew_ >= renew_every) {
            renew_lease(core_->state->leases, *planned_.write_lease, false);
            last_renew_ = Clock::now();
        }
        if (!parser_->is_done()) return read_body();
        if (draining_) {
            draining_ = false;
            return answer(std::move(refusal_), keep_alive_);
        }
        run_work();
    }

    void run_work() {
        // No write lands without the live lease: one that ended while the
        // body arrived (released, or lost across a restart) refuses it.
        if (planned_.write_lease && !renew_lease(core_->state->leases, *planned_.write_lease, true))
            return answer(text_answer(http::status::locked, "lease required"), keep_alive_);
        std::string body = std::move(parser_->get().body());
        if (planned_.on_io_thread)
            return answer(run_guarded(planned_.work, std::move(body)), keep_alive_);
        asio::post(blocking_pool(), [self = shared_from_this(), work = std::move(planned_.work),
                                     body = std::move(body)]() mutable {
            Answer result = run_guarded(work, std::move(body));
            auto core = self->core_;
            core->post_back(self->stream_.get_executor(),
                            [self, result = std::move(result)]() mutable {
                                if (self->dropped_) return self->close();
                                self->answer(std::move(result), self->keep_alive_);
                            });
        });
    }

    static Answer run_guarded(const std::function<Answer(std::string)>& work, std::string body) {
        try {
            return work(std::move(body));
        } catch (const std::exception& e) {
            return text_answer(http::status::internal_server_error,
                               fmt::format("文件操作异常终止: {}", e.what()));
        }
    }

    void answer(Answer result, bool keep_alive) {
        auto res = std::make_shared<http::response<http::string_body>>(result.status, version_);
        res->set(http::field::date, http_date());
        if (!result.content_type.empty()) res->set(http::field::content_type, result.content_type);
        res->body() = std::move(result.body);
        res->keep_alive(keep_alive);
        res->prepare_payload();
        // An answer to HEAD says how long the body would be and sends none.
        if (head_request_) res->body().clear();
        arm(core_->limits.idle);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                              if (ec) return self->end(ec);
                              if (!res->keep_alive()) return self->close();
                              self->wait_for_request();
                          });
    }

    void end(beast::error_code ec) {
        bool normal = ec == http::error::end_of_stream || ec == asio::error::eof ||
                      ec == asio::ssl::error::stream_truncated;
        if (!normal && !dropped_)
            vl_core::log::debug(kLogTarget, "[lan-sync] {} 连接结束: {}", peer_, ec.message());
        close();
    }

    void close() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(stream_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    std::shared_ptr<Core> core_;
    Stream stream_;
    std::string peer_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    Planned planned_;
    Answer refusal_;
    bool draining_ = false;
    bool dropped_ = false;
    bool keep_alive_ = true;
    bool head_request_ = false;
    unsigned version_ = 11;
    Clock::time_point last_renew_ = Clock::now();
};

}  // namespace

void Core::accept_next() {
    // Connections go to the threads in turn.
    auto& target = io_threads[next_thread];
    next_thread = (next_thread + 1) % io_threads.size();
    acceptor.async_accept(target.io,
                          [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                              self->on_accept(ec, std::move(socket));
                          });
}

void Core::stop_accepting() {
    vl_core::log::info(kLogTarget, "[lan-sync] 服务已停止");
    beast::error_code ignored;
    acceptor.close(ignored);
}

void Core::on_accept(beast::error_code ec, tcp::socket socket) {
    if (stopping.load()) return stop_accepting();
    if (ec) {
        vl_core::log::warn(kLogTarget, "[lan-sync] accept 失败: {}", ec.message());
        // Out of descriptors the next accept fails at once again: a short
        // pause keeps the loop from spinning.
        retry.expires_after(kAcceptRetryPause);
        retry.async_wait([self = shared_from_this()](beast::error_code) {
            if (self->stopping.load()) return self->stop_accepting();
            self->accept_next();
        });
        return;
    }
    beast::error_code peer_ec;
    // Answers go out as soon as they are written (a head and a body in
    // separate writes must not wait for each other's acknowledgement).
    socket.set_option(tcp::no_delay(true), peer_ec);
    auto remote = socket.remote_endpoint(peer_ec);
    std::string peer = peer_ec ? std::string("?") : endpoint_text(remote);
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(conns_mutex);
        // Checked under the list's lock: a stop that took its snapshot of
        // the connections has set the flag first, so none slips past it.
        if (stopping.load()) return stop_accepting();
        if (conns.size() < limits.max_connections) {
            conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), peer);
            conns.emplace(conn.get(), conn);
        }
    }
    if (conn) {
        conn->start();
    } else {
        vl_core::log::debug(kLogTarget, "[lan-sync] {} 连接结束: 连接数已达上限", peer);
        beast::error_code ignored;
        socket.close(ignored);
    }
    accept_next();
}

LanServerHandle::~LanServerHandle() {
    shut_down();
}

void LanServerHandle::shut_down() {
    if (!core_) return;
    auto core = std::move(core_);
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
    std::filesystem::create_directories(config.vault_dir, fs_ec);
    if (fs_ec) return std::unexpected(AppError::io(fs_ec));
    if (!vl_core::sql::is_valid_utf8(config.vault_dir))
        return std::unexpected(AppError::custom("局域网库目录路径不是 UTF-8"));

    auto state = std::make_shared<LanServerState>();
    state->vault_dir = config.vault_dir;
    state->token = config.token;
    state->device_name = config.device_name;
    state->leases = leases;
    state->after_sync = config.after_sync;

    auto core =
        std::make_shared<Core>(std::move(state), std::move(*tls), config.limits, config.io_threads);
    tcp::endpoint endpoint(asio::ip::address_v4::any(), config.port);
    auto bind_failure = [&](const beast::error_code& ec) {
        return std::unexpected(AppError::custom(fmt::format(
            "局域网同步端口 0.0.0.0:{} 监听失败（可能已被占用）: {}", config.port, ec.message())));
    };
    beast::error_code ec;
    core->acceptor.open(endpoint.protocol(), ec);
    if (ec) return bind_failure(ec);
    // A restart binds the port again while the old server's closed
    // connections still linger in TIME_WAIT.
    core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    core->acceptor.bind(endpoint, ec);
    if (ec) return bind_failure(ec);
    core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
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
