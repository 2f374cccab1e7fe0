#include "services/mcp_http/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include "services/mcp_http/gate.h"
#include "vl_core/hash.h"
#include "vl_core/json_input.h"
#include "vl_core/log.h"
#include "vl_core/mcp_session.h"
#include "vl_core/text.h"

namespace velmora::services::mcp_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string TokenHolder::get() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void TokenHolder::set(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

namespace {

constexpr const char* kLogTarget = "velmora_lib::services::mcp_http";
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

class Connection;

struct Session {
    std::string id;
    std::unique_ptr<vl_core::CoreServer> server;
    std::unique_ptr<vl_core::McpSession> mcp;  // refers to *server
    std::mutex mutex;                          // one request of the session at a time
    Clock::time_point last_used;               // GUARDED_BY(mutex)
    std::weak_ptr<Connection> stream;          // GUARDED_BY(mutex): its open GET stream
};

}  // namespace

struct Transport::Core {
    Core(TransportOptions o, SessionFactory f, std::shared_ptr<TokenHolder> t)
        : options(std::move(o)),
          factory(std::move(f)),
          token(std::move(t)),
          acceptor(io),
          sweep_strand(asio::make_strand(io)),
          sweep(sweep_strand),
          retry_timer(sweep_strand) {}

    TransportOptions options;
    SessionFactory factory;
    std::shared_ptr<TokenHolder> token;

    // Declared before the io_context: connections left in its queue are
    // destroyed with it and take themselves out of this list.
    std::mutex conns_mutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // GUARDED_BY(conns_mutex)

    mutable std::mutex sessions_mutex;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;  // GUARDED_BY

    std::atomic<bool> cancelled{false};

    std::mutex end_mutex;
    std::condition_variable end_cv;
    unsigned running = 0;                                    // GUARDED_BY(end_mutex)
    bool ended = false;                                      // GUARDED_BY(end_mutex)
    std::optional<std::string> failure;                      // GUARDED_BY(end_mutex)
    std::function<void(std::optional<std::string>)> on_end;  // GUARDED_BY(end_mutex)

    asio::io_context io;
    std::mutex acceptor_mutex;
    tcp::acceptor acceptor;  // GUARDED_BY(acceptor_mutex)
    asio::strand<asio::io_context::executor_type> sweep_strand;
    asio::steady_timer sweep;
    asio::steady_timer retry_timer;
    std::string address;

    void accept_next();
    void on_accept(beast::error_code ec, tcp::socket socket);
    void arm_sweep();
    void sweep_idle();
    void shut_down();
    void fail(std::string error);
    std::vector<std::shared_ptr<Connection>> live_connections();
};

namespace {

std::optional<std::string_view> header(const Request& req, std::string_view name) {
    auto it = req.find(beast::string_view(name.data(), name.size()));
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> header(const Request& req, http::field name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

Response make_response(const Request& req, http::status status, std::string_view content_type,
                       std::string body) {
    Response res{status, req.version()};
    if (!content_type.empty())
        res.set(http::field::content_type,
                beast::string_view(content_type.data(), content_type.size()));
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

Response refusal_response(const Request& req, const Refusal& refusal) {
    Response res = make_response(req, static_cast<http::status>(refusal.status),
                                 refusal.content_type, refusal.body);
    if (refusal.bearer_challenge)
        res.set(http::field::www_authenticate,
                beast::string_view(kBearerChallenge.data(), kBearerChallenge.size()));
    return res;
}

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response rpc_error(const Request& req, http::status status, int code, std::string_view message,
                   nlohmann::ordered_json id = nullptr) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["jsonrpc"] = "2.0";
    nlohmann::ordered_json error = nlohmann::ordered_json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    body["error"] = std::move(error);
    body["id"] = std::move(id);
    return make_response(req, status, "application/json", dump(body));
}

bool accepts(const Request& req, std::string_view type) {
    auto accept = header(req, http::field::accept);
    return accept && vl_core::ascii_lower(*accept).find(type) != std::string::npos;
}

bool json_content(const Request& req) {
    auto type = header(req, http::field::content_type);
    if (!type) return false;
    std::string media = vl_core::ascii_lower(type->substr(0, type->find(';')));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
    return media == "application/json";
}

bool mcp_path(std::string_view target) {
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    return path == "/mcp" || path.starts_with("/mcp/");
}

// What answering a request leads to: a response, or an event stream of the
// session.
struct Outcome {
    Response response;
    std::shared_ptr<Session> stream;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Transport::Core& core, tcp::socket socket)
        : core_(core), stream_(std::move(socket)), keep_alive_timer_(stream_.get_executor()) {}

    ~Connection() {
        std::lock_guard lock(core_.conns_mutex);
        core_.conns.erase(this);
    }

    void start() { read_request(); }

    // From any thread: ends the connection once what it is doing is done
    // (at once when it waits for a request or holds an event stream).
    void cancel() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            self->cancelled_ = true;
            if (self->state_ == State::Reading || self->state_ == State::Streaming) self->close();
        });
    }

    // Only while no thread runs the io_context.
    void close_now() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

  private:
    enum class State { Reading, Working, Writing, Streaming, Closed };

    void read_request() {
        if (cancelled_ || core_.cancelled) return close();
        state_ = State::Reading;
        parser_.emplace();
        parser_->body_limit(core_.options.max_body_bytes);
        parser_->header_limit(kMaxHeaderBytes);
        stream_.expires_after(core_.options.io_timeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (state_ == State::Closed) return;
        if (ec == http::error::body_limit) {
            Request req;
            req.version(11);
            req.keep_alive(false);
            return write(make_response(req, http::status::payload_too_large,
                                       "text/plain; charset=utf-8",
                                       fmt::format("Payload Too Large: body over {} bytes",
                                                   core_.options.max_body_bytes)));
        }
        if (ec == http::error::header_limit || ec == http::error::bad_target ||
            ec == http::error::bad_method || ec == http::error::bad_field ||
            ec == http::error::bad_value || ec == http::error::bad_version ||
            ec == http::error::bad_line_ending || ec == http::error::bad_chunk) {
            Request req;
            req.version(11);
            req.keep_alive(false);
            return write(make_response(req, http::status::bad_request, "text/plain; charset=utf-8",
                                       "Bad Request"));
        }
        if (ec) return close();
        state_ = State::Working;
        Request req = parser_->release();
        Outcome outcome = answer(req);
        if (outcome.stream) return begin_stream(std::move(outcome.stream), outcome.response);
        write(std::move(outcome.response));
    }

    Outcome answer(const Request& req);
    Outcome answer_post(const Request& req);
    Outcome answer_get(const Request& req);
    Outcome answer_delete(const Request& req);
    std::expected<std::shared_ptr<Session>, Response> session_of(const Request& req);

    void write(Response res) {
        if (cancelled_ || core_.cancelled) res.keep_alive(false);
        state_ = State::Writing;
        response_.emplace(std::move(res));
        stream_.expires_after(core_.options.io_timeout);
        http::async_write(stream_, *response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              bool again = !ec && self->response_->keep_alive();
                              self->response_.reset();
                              if (!again) return self->close();
                              self->read_request();
                          });
    }

    // The event stream of GET: headers, the reconnection delay, then a
    // comment every keep-alive interval, each written as soon as it is due.
    void begin_stream(std::shared_ptr<Session> session, const Response& head) {
        state_ = State::Streaming;
        session_ = session;
        std::string text = fmt::format("HTTP/1.1 200 OK\r\n");
        for (const auto& field : head)
            text += fmt::format(
                "{}: {}\r\n",
                std::string_view(field.name_string().data(), field.name_string().size()),
                std::string_view(field.value().data(), field.value().size()));
        text += "\r\n";
        text += fmt::format("retry: {}\n\n", core_.options.retry.count());
        stream_.expires_never();
        queue(std::move(text));
        arm_keep_alive();
        // The client sends nothing more on this connection; a read that ends
        // tells that it went away.
        stream_.async_read_some(asio::buffer(sink_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec)
                                        self->close();
                                    else
                                        self->drain();
                                });
    }

    void drain() {
        if (state_ == State::Closed) return;
        stream_.async_read_some(asio::buffer(sink_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec)
                                        self->close();
                                    else
                                        self->drain();
                                });
    }

    void arm_keep_alive() {
        keep_alive_timer_.expires_after(core_.options.keep_alive);
        keep_alive_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->state_ != State::Streaming) return;
            // A client that has not taken the last event for a whole
            // interval and then some is not coming back for it.
            if (self->writing_ &&
                Clock::now() - self->write_started_ > self->core_.options.io_timeout)
                return self->close();
            self->queue(": keep-alive\n\n");
            self->arm_keep_alive();
        });
    }

    void queue(std::string event) {
        outbox_.push_back(std::move(event));
        if (!writing_) write_next();
    }

    void write_next() {
        if (outbox_.empty() || state_ != State::Streaming) {
            writing_ = false;
            return;
        }
        writing_ = true;
        write_started_ = Clock::now();
        asio::async_write(stream_, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->outbox_.pop_front();
                              self->write_next();
                          });
    }

    void close() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        beast::error_code ec;
        keep_alive_timer_.cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
        if (auto session = session_.lock()) {
            std::lock_guard lock(session->mutex);
            if (session->stream.lock().get() == this || session->stream.expired())
                session->stream.reset();
            session->last_used = Clock::now();
        }
    }

    Transport::Core& core_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<Response> response_;
    State state_ = State::Reading;
    bool cancelled_ = false;
    std::weak_ptr<Session> session_;
    asio::steady_timer keep_alive_timer_;
    std::deque<std::string> outbox_;
    bool writing_ = false;
    Clock::time_point write_started_;
    std::array<char, 256> sink_{};
};

Outcome Connection::answer(const Request& req) {
    auto refusal =
        require_bearer_token(header(req, http::field::authorization), core_.token->get());
    if (refusal) return {refusal_response(req, *refusal), nullptr};
    std::string_view target(req.target().data(), req.target().size());
    if (!mcp_path(target)) return {make_response(req, http::status::not_found, "", ""), nullptr};
    if (auto bad_host = check_host(header(req, http::field::host), core_.options.allowed_hosts))
        return {refusal_response(req, *bad_host), nullptr};
    try {
        switch (req.method()) {
            case http::verb::post:
                return answer_post(req);
            case http::verb::get:
                return answer_get(req);
            case http::verb::delete_:
                return answer_delete(req);
            default: {
                Response res =
                    rpc_error(req, http::status::method_not_allowed, -32000, "Method not allowed.");
                res.set(http::field::allow, "GET, POST, DELETE");
                return {std::move(res), nullptr};
            }
        }
    } catch (const std::exception& e) {
        vl_core::log::warn(kLogTarget, "[mcp-http] 处理请求失败: {}", e.what());
        return {rpc_error(req, http::status::internal_server_error, vl_core::kInternalError,
                          "Internal error"),
                nullptr};
    }
}

std::expected<std::shared_ptr<Session>, Response> Connection::session_of(const Request& req) {
    auto id = header(req, "mcp-session-id");
    if (!id)
        return std::unexpected(rpc_error(req, http::status::bad_request, -32000,
                                         "Bad Request: Mcp-Session-Id header is required"));
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(core_.sessions_mutex);
        auto it = core_.sessions.find(std::string(*id));
        if (it != core_.sessions.end()) session = it->second;
    }
    if (!session)
        return std::unexpected(
            rpc_error(req, http::status::not_found, -32001, "Session not found"));
    auto version = header(req, "mcp-protocol-version");
    if (version && !supported_protocol_version(*version))
        return std::unexpected(rpc_error(req, http::status::bad_request, -32000,
                                         "Bad Request: Unsupported protocol version"));
    return session;
}

Outcome Connection::answer_post(const Request& req) {
    if (!accepts(req, "application/json") || !accepts(req, "text/event-stream"))
        return {rpc_error(req, http::status::not_acceptable, -32000,
                          "Not Acceptable: Client must accept both application/json and "
                          "text/event-stream"),
                nullptr};
    if (!json_content(req))
        return {rpc_error(req, http::status::unsupported_media_type, -32000,
                          "Unsupported Media Type: Content-Type must be application/json"),
                nullptr};
    auto parsed = vl_core::read_json_input(req.body());
    if (!parsed)
        return {rpc_error(req, http::status::bad_request, vl_core::kParseError, "Parse error"),
                nullptr};
    const nlohmann::json& message = *parsed;
    if (message.is_array())
        return {rpc_error(req, http::status::bad_request, vl_core::kInvalidRequest,
                          "batch requests are not supported"),
                nullptr};
    bool is_request = message.is_object() && message.contains("method") && message.contains("id");
    bool initialize = is_request && message["method"] == "initialize";

    if (initialize) {
        if (header(req, "mcp-session-id"))
            return {rpc_error(req, http::status::bad_request, vl_core::kInvalidRequest,
                              "Invalid Request: Server already initialized"),
                    nullptr};
        auto too_many = [&] {
            return rpc_error(req, http::status::service_unavailable, -32000,
                             fmt::format("会话数已达上限（{}），请关闭不用的客户端后重试",
                                         core_.options.max_sessions));
        };
        {
            std::lock_guard lock(core_.sessions_mutex);
            if (core_.sessions.size() >= core_.options.max_sessions) return {too_many(), nullptr};
        }
        auto server = core_.factory();
        if (!server)
            return {rpc_error(req, http::status::internal_server_error, vl_core::kInternalError,
                              fmt::format("创建 MCP 会话失败: {}", server.error())),
                    nullptr};
        auto session = std::make_shared<Session>();
        session->id = vl_core::new_uuid_v4();
        session->server = std::make_unique<vl_core::CoreServer>(std::move(*server));
        session->mcp = std::make_unique<vl_core::McpSession>(*session->server);
        session->last_used = Clock::now();
        auto reply = session->mcp->handle_message(message);
        if (!reply) reply = nlohmann::ordered_json(nullptr);
        Response res = make_response(req, http::status::ok, "application/json", dump(*reply));
        if (session->mcp->phase() == vl_core::McpSession::Phase::AwaitingInitialized) {
            std::lock_guard lock(core_.sessions_mutex);
            if (core_.cancelled)
                return {rpc_error(req, http::status::service_unavailable, -32000,
                                  "Service Unavailable: server is stopping"),
                        nullptr};
            if (core_.sessions.size() >= core_.options.max_sessions) return {too_many(), nullptr};
            core_.sessions.emplace(session->id, session);
            res.set("mcp-session-id", session->id);
        }
        return {std::move(res), nullptr};
    }

    auto session = session_of(req);
    if (!session) return {std::move(session.error()), nullptr};
    std::optional<nlohmann::ordered_json> reply;
    {
        std::lock_guard lock((*session)->mutex);
        (*session)->last_used = Clock::now();
        reply = (*session)->mcp->handle_message(message);
        (*session)->last_used = Clock::now();
    }
    if (!reply) return {make_response(req, http::status::accepted, "", ""), nullptr};
    return {make_response(req, http::status::ok, "application/json", dump(*reply)), nullptr};
}

Outcome Connection::answer_get(const Request& req) {
    if (!accepts(req, "text/event-stream"))
        return {rpc_error(req, http::status::not_acceptable, -32000,
                          "Not Acceptable: Client must accept text/event-stream"),
                nullptr};
    auto session = session_of(req);
    if (!session) return {std::move(session.error()), nullptr};
    {
        std::lock_guard lock((*session)->mutex);
        if (!(*session)->stream.expired())
            return {rpc_error(req, http::status::conflict, -32000,
                              "Conflict: Only one SSE stream is allowed per session"),
                    nullptr};
        (*session)->stream = weak_from_this();
        (*session)->last_used = Clock::now();
    }
    Response head{http::status::ok, 11};
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-cache");
    head.set(http::field::connection, "keep-alive");
    head.set("mcp-session-id", (*session)->id);
    return {std::move(head), std::move(*session)};
}

Outcome Connection::answer_delete(const Request& req) {
    auto session = session_of(req);
    if (!session) return {std::move(session.error()), nullptr};
    {
        std::lock_guard lock(core_.sessions_mutex);
        core_.sessions.erase((*session)->id);
    }
    std::shared_ptr<Connection> stream;
    {
        std::lock_guard lock((*session)->mutex);
        stream = (*session)->stream.lock();
    }
    if (stream) stream->cancel();
    return {make_response(req, http::status::ok, "", ""), nullptr};
}

bool transient_accept_error(const beast::error_code& ec) {
    int v = ec.value();
    return ec.category() == asio::error::get_system_category() &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
            v == EPROTO || v == EPERM || v == EINTR || v == EAGAIN);
}

}  // namespace

void Transport::Core::accept_next() {
    std::lock_guard lock(acceptor_mutex);
    if (!acceptor.is_open() || cancelled) return;
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void Transport::Core::on_accept(beast::error_code ec, tcp::socket socket) {
    if (cancelled || ec == asio::error::operation_aborted) return;
    if (ec) {
        if (!transient_accept_error(ec)) return fail(ec.message());
        // Out of descriptors or a connection that went away while it was
        // accepted: try again shortly rather than spin.
        asio::post(sweep_strand, [this] {
            retry_timer.expires_after(std::chrono::milliseconds(100));
            retry_timer.async_wait([this](beast::error_code e) {
                if (!e) accept_next();
            });
        });
        return;
    }
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(conns_mutex);
        if (conns.size() < options.max_connections) {
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            conn = std::make_shared<Connection>(*this, std::move(socket));
            conns.emplace(conn.get(), conn);
        }
    }
    if (conn) conn->start();  // else the socket closes here
    accept_next();
}

void Transport::Core::arm_sweep() {
    sweep.expires_after(options.sweep_interval);
    sweep.async_wait([this](beast::error_code ec) {
        if (ec || cancelled) return;
        sweep_idle();
        arm_sweep();
    });
}

void Transport::Core::sweep_idle() {
    std::vector<std::shared_ptr<Session>> ended;
    auto now = Clock::now();
    {
        std::lock_guard lock(sessions_mutex);
        for (auto it = sessions.begin(); it != sessions.end();) {
            auto& session = it->second;
            std::unique_lock busy(session->mutex, std::try_to_lock);
            if (busy && session->stream.expired() &&
                now - session->last_used > options.session_idle) {
                busy.unlock();
                ended.push_back(std::move(session));
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!ended.empty())
        vl_core::log::info(kLogTarget, "[mcp-http] 结束 {} 个长时间未使用的会话", ended.size());
}

std::vector<std::shared_ptr<Connection>> Transport::Core::live_connections() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(conns_mutex);
    for (auto& [_, weak] : conns)
        if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
}

void Transport::Core::shut_down() {
    cancelled = true;
    {
        std::lock_guard lock(acceptor_mutex);
        beast::error_code ignored;
        acceptor.close(ignored);
    }
    asio::post(sweep_strand, [this] {
        sweep.cancel();
        retry_timer.cancel();
    });
    std::unordered_map<std::string, std::shared_ptr<Session>> ended;
    {
        std::lock_guard lock(sessions_mutex);
        ended.swap(sessions);
    }
    ended.clear();  // each tool server drops its connection here (or when its last request ends)
    for (auto& conn : live_connections()) conn->cancel();
}

void Transport::Core::fail(std::string error) {
    {
        std::lock_guard lock(end_mutex);
        if (!failure) failure = std::move(error);
    }
    shut_down();
}

std::expected<std::shared_ptr<Transport>, std::string> Transport::bind(
    const std::string& host, unsigned port, TransportOptions options, SessionFactory factory,
    std::shared_ptr<TokenHolder> token) {
    auto core = std::make_shared<Core>(std::move(options), std::move(factory), std::move(token));
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::unexpected(ec.message());
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    core->acceptor.open(endpoint.protocol(), ec);
    if (!ec) core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) core->acceptor.bind(endpoint, ec);
    if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    auto local = core->acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    core->address = fmt::format("{}:{}", local.address().to_string(), local.port());
    return std::shared_ptr<Transport>(new Transport(std::move(core)));
}

Transport::~Transport() = default;

std::string Transport::local_address() const {
    return core_->address;
}

void Transport::run(unsigned threads, std::function<void(std::optional<std::string>)> on_end) {
    threads = std::max(threads, 1u);
    {
        std::lock_guard lock(core_->end_mutex);
        core_->on_end = std::move(on_end);
        core_->running = threads;
    }
    asio::post(core_->sweep_strand, [core = core_.get()] { core->arm_sweep(); });
    core_->accept_next();
    for (unsigned i = 0; i < threads; ++i) {
        std::thread([core = core_] {
            while (true) {
                try {
                    core->io.run();
                    break;
                } catch (const std::exception& e) {
                    vl_core::log::warn(kLogTarget, "[mcp-http] 处理连接时出错: {}", e.what());
                }
            }
            std::function<void(std::optional<std::string>)> done;
            std::optional<std::string> failure;
            {
                std::lock_guard lock(core->end_mutex);
                if (--core->running != 0) return;
                done = std::move(core->on_end);
                failure = core->failure;
            }
            // The end is published after its callback ran, so whoever waits
            // for it finds the serve task's last line logged.
            if (done) done(failure);
            {
                std::lock_guard lock(core->end_mutex);
                core->ended = true;
            }
            core->end_cv.notify_all();
        }).detach();
    }
}

void Transport::cancel() {
    core_->shut_down();
}

bool Transport::wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(core_->end_mutex);
    return core_->end_cv.wait_for(lock, limit, [&] { return core_->ended; });
}

void Transport::abort() {
    core_->shut_down();
    core_->io.stop();
    {
        std::unique_lock lock(core_->end_mutex);
        core_->end_cv.wait(lock, [&] { return core_->ended; });
    }
    for (auto& conn : core_->live_connections()) conn->close_now();
}

std::size_t Transport::session_count() const {
    std::lock_guard lock(core_->sessions_mutex);
    return core_->sessions.size();
}

}  // namespace velmora::services::mcp_http
