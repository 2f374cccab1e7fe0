#include "services/mcp_http/transport.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "services/mcp_http/gate.h"
#include "services/server_admission.h"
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
// A refused request whose body is at most this long is read and dropped, so
// that the answer reaches the client before the connection is reused;
// longer ones end the connection after the answer.
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr int kBusyCode = -32000;

class Connection;
class TurnedAway;

// The pool that runs tool calls and sets up new sessions, apart from the
// I/O threads. It lives as long as the process: a call still running when
// its server stops finishes there and its answer is dropped.
asio::thread_pool& tool_pool() {
    static auto* pool =
        new asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 4u, 16u));
    return *pool;
}

// A call of a session that has not started: in the session's queue, or on
// the pool behind another call of the session. Until it starts, whatever
// takes it out of line (its client's cancellation, its client's leaving,
// its deadline) answers it in place of the tool, once.
struct PendingCall {
    std::weak_ptr<Connection> conn;
    nlohmann::json id;  // the request's, which a cancellation names
    Request shape;
    bool dropped = false;  // GUARDED_BY(the session's mutex): taken out of line
};

// A request of a session that waits for one of the session's places on
// the pool. The session's calls on the pool keep their server's I/O
// threads serving meanwhile, so that a stop answers it too.
struct WaitingCall {
    std::shared_ptr<Transport::Core> core;  // first: outlives the connection
    std::shared_ptr<Connection> conn;
    nlohmann::json message;
    std::shared_ptr<PendingCall> call;
};

struct Session {
    Session() : calls(asio::make_strand(tool_pool())) {}
    std::string id;
    std::unique_ptr<vl_core::CoreServer> server;
    std::unique_ptr<vl_core::McpSession> mcp;  // refers to *server
    // The session's tool calls run here one after another. A request that
    // needs no tool work is answered on the I/O thread, under `mutex`, when
    // no call of the session is on the pool.
    asio::strand<asio::thread_pool::executor_type> calls;
    std::mutex mutex;
    // Calls on the pool (running or posted to `calls`), each holding a place
    // among the calls in flight. A call that ends hands its place to the
    // first waiting one, so `waiting` is empty whenever this is 0.
    std::size_t in_flight = 0;        // GUARDED_BY(mutex)
    std::deque<WaitingCall> waiting;  // GUARDED_BY(mutex)
    // Calls posted to `calls` behind another that have not started.
    std::vector<std::shared_ptr<PendingCall>> posted;  // GUARDED_BY(mutex)
    Clock::time_point last_used;                       // GUARDED_BY(mutex)
    std::weak_ptr<Connection> stream;                  // GUARDED_BY(mutex): its open GET stream

    // Under `mutex`: the call not yet started whose request has `id`.
    std::shared_ptr<PendingCall> pending_with_id(const nlohmann::json& id) const {
        for (const auto& w : waiting)
            if (w.call->id == id) return w.call;
        for (const auto& p : posted)
            if (p->id == id) return p;
        return nullptr;
    }

    // Under `mutex`: takes `call` out of line, so that it never runs; false
    // when it has started or was taken already. A queue entry moves to
    // `removed`, to be let go of outside the lock.
    bool take_out_of_line(const PendingCall* call, std::deque<WaitingCall>& removed) {
        auto queued = std::find_if(waiting.begin(), waiting.end(),
                                   [&](const WaitingCall& w) { return w.call.get() == call; });
        if (queued != waiting.end()) {
            removed.push_back(std::move(*queued));
            waiting.erase(queued);
            return true;
        }
        auto on_pool = std::find_if(posted.begin(), posted.end(),
                                    [&](const auto& p) { return p.get() == call; });
        if (on_pool == posted.end()) return false;
        (*on_pool)->dropped = true;
        posted.erase(on_pool);
        return true;
    }

    // Under `mutex`, as a call on the pool starts: false when it was taken
    // out of line (it is answered already and does not run). `waited`
    // tells whether it stood behind another call until now.
    bool start(const std::shared_ptr<PendingCall>& call, bool& waited) {
        auto it = std::find(posted.begin(), posted.end(), call);
        waited = it != posted.end();
        if (!waited) return !call->dropped;
        posted.erase(it);
        return true;
    }

    // Under `mutex`: nothing of the session runs or waits.
    bool idle() const { return in_flight == 0 && waiting.empty(); }
};

}  // namespace

struct Transport::Core : std::enable_shared_from_this<Transport::Core> {
    Core(TransportOptions o, SessionFactory f, std::shared_ptr<TokenHolder> t)
        : options(std::move(o)),
          factory(std::move(f)),
          token(std::move(t)),
          acceptor(io),
          sweep_strand(asio::make_strand(io)),
          sweep(sweep_strand),
          retry_timer(sweep_strand) {
        server_admission::AdmissionLimits limits;
        limits.max_connections = options.max_connections;
        turned_away_cap = options.max_turned_away;
        if (turned_away_cap == 0) {
            // Each holds a descriptor for at most the head time.
            rlimit descriptors{};
            std::size_t quarter = 0;
            if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 &&
                descriptors.rlim_cur != RLIM_INFINITY)
                quarter = descriptors.rlim_cur / 4;
            turned_away_cap = std::max(options.max_connections, quarter);
        }
        limits.max_unauthenticated_per_peer = options.max_unauthenticated_per_peer;
        limits.settle = options.settle;
        limits.tick = options.deadline_tick;
        table = server_admission::ConnectionTable::create(io.get_executor(), limits);
    }

    TransportOptions options;
    SessionFactory factory;
    std::shared_ptr<TokenHolder> token;

    // Declared before the io_context: connections left in its queue are
    // destroyed with it and take themselves out of this list.
    std::mutex conns_mutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // GUARDED_BY(conns_mutex)

    mutable std::mutex sessions_mutex;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;  // GUARDED_BY

    // Connections beyond the table's places being answered 503 (declared
    // before the io_context, like `conns`), and whether accepting waits for
    // one of them to end.
    std::atomic<std::size_t> turned_away{0};
    std::size_t turned_away_cap = 0;
    // The newcomers answered busy from outside the table, so that a stop
    // ends them too.
    std::mutex away_mutex;
    std::unordered_map<TurnedAway*, std::weak_ptr<TurnedAway>> away;  // GUARDED_BY(away_mutex)
    std::atomic<bool> accept_paused{false};

    std::atomic<bool> cancelled{false};
    std::atomic<std::size_t> calls_in_flight{0};
    std::atomic<std::size_t> calls_waiting{0};
    // One throttle per refusal code: a flood of one kind hides no other.
    std::array<server_admission::LogThrottle, 3> auth_log;
    server_admission::LogThrottle refused_log;
    server_admission::LogThrottle gave_way_log;

    server_admission::LogThrottle& auth_log_of(std::string_view code) {
        if (code == "missing_token") return auth_log[0];
        if (code == "malformed_header") return auth_log[1];
        return auth_log[2];
    }

    std::mutex end_mutex;
    std::condition_variable end_cv;
    unsigned running = 0;                                    // GUARDED_BY(end_mutex)
    bool ended = false;                                      // GUARDED_BY(end_mutex)
    std::optional<std::string> failure;                      // GUARDED_BY(end_mutex)
    std::function<void(std::optional<std::string>)> on_end;  // GUARDED_BY(end_mutex)

    asio::io_context io;
    std::shared_ptr<server_admission::ConnectionTable> table;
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
    // Under sessions_mutex: the session that makes way for a new one when
    // they are all there: of those with nothing on the pool or in line, one
    // without an open event stream first, then the one unused the longest;
    // with `take` it leaves the table. Null when every session has a call.
    std::shared_ptr<Session> give_way_locked(bool take);
    // Ends a session that made way: its event stream closes, and its client's
    // next request finds no session (404).
    void end_session(std::shared_ptr<Session> session);
    void shut_down();
    void fail(std::string error);
    std::vector<std::shared_ptr<Connection>> live_connections();

    // A place among the newcomers being answered busy, or false when they
    // are at their cap.
    bool take_turned_away_place() {
        std::size_t now = turned_away.load();
        do {
            if (now >= turned_away_cap) return false;
        } while (!turned_away.compare_exchange_weak(now, now + 1));
        return true;
    }
    // One of them is done: accepting goes on if it waited for that (unless
    // the server is ending, when nothing may be accepted any more).
    void turned_away_done() {
        turned_away.fetch_sub(1);
        if (!cancelled && accept_paused.exchange(false)) accept_next();
    }
    // The busy answer of a newcomer beyond the table's places.
    Response connections_busy(const Request& req, const nlohmann::json& id) const;

    // A place among the calls in flight, or false when they are at their cap.
    bool reserve_call() {
        std::size_t now = calls_in_flight.load();
        do {
            if (now >= options.max_calls_in_flight) return false;
        } while (!calls_in_flight.compare_exchange_weak(now, now + 1));
        return true;
    }
    void release_call() { calls_in_flight.fetch_sub(1); }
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

// What an answer needs of its request, kept when the request itself is gone
// (a call answered from the pool).
Request request_shape(const Request& req) {
    Request shape;
    shape.version(req.version());
    shape.keep_alive(req.keep_alive());
    return shape;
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

// The id a JSON-RPC error answer carries: the request's own when it is a
// string or an integer, else null.
nlohmann::ordered_json answer_id(const nlohmann::json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_unsigned()) return id.get<std::uint64_t>();
    if (id.is_number_integer()) return id.get<std::int64_t>();
    return nullptr;
}

// The request's id as it came (null when it has none).
nlohmann::json raw_id(const nlohmann::json& message) {
    if (!message.is_object()) return nullptr;
    auto it = message.find("id");
    return it == message.end() ? nlohmann::json() : *it;
}

Response busy_answer(const Request& req, const nlohmann::json& id, std::string text) {
    Response res =
        rpc_error(req, http::status::service_unavailable, kBusyCode, text, answer_id(id));
    res.set(http::field::retry_after, "1");
    return res;
}

Response busy(const Request& req, const nlohmann::json& message, std::string text) {
    return busy_answer(req, raw_id(message), std::move(text));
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

std::vector<std::string_view> host_fields(const Request& req) {
    std::vector<std::string_view> out;
    auto [first, last] = req.equal_range(http::field::host);
    for (auto it = first; it != last; ++it)
        out.emplace_back(it->value().data(), it->value().size());
    return out;
}

bool malformed_request(const beast::error_code& ec) {
    return ec == http::error::header_limit || ec == http::error::bad_target ||
           ec == http::error::bad_method || ec == http::error::bad_field ||
           ec == http::error::bad_value || ec == http::error::bad_version ||
           ec == http::error::bad_line_ending || ec == http::error::bad_chunk ||
           ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding ||
           ec == http::error::bad_chunk_extension;
}

Response plain_refusal(http::status status, std::string text) {
    Request req;
    req.version(11);
    req.keep_alive(false);
    return make_response(req, status, "text/plain; charset=utf-8", std::move(text));
}

// The gate's refusal of a request head without the token (logged, a flood
// of them now and then).
std::optional<Response> gate_refusal(Transport::Core& core, const Request& head) {
    auto refusal =
        require_bearer_token(header(head, http::field::authorization), core.token->get());
    if (!refusal) return std::nullopt;
    std::uint64_t held_back = 0;
    if (core.auth_log_of(refusal->code).allow(held_back)) {
        vl_core::log::warn(kLogTarget, "[mcp-http] 鉴权失败（{}）", refusal->code);
        if (held_back > 0)
            vl_core::log::warn(kLogTarget, "[mcp-http] 此前另有 {} 次鉴权失败（{}）未逐条记录",
                               held_back, refusal->code);
    }
    return refusal_response(head, *refusal);
}

// The refusal of a head that passed the gate: a path outside "/mcp", or a
// Host the server does not answer to.
std::optional<Response> route_refusal(const Transport::Core& core, const Request& head) {
    std::string_view target(head.target().data(), head.target().size());
    if (!mcp_path(target)) return make_response(head, http::status::not_found, "", "");
    if (auto bad_host = check_host(host_fields(head), core.options.allowed_hosts))
        return refusal_response(head, *bad_host);
    return std::nullopt;
}

// What answering a request leads to: a response, or an event stream of the
// session; none while the answer is being worked out on the pool.
struct Outcome {
    Response response;
    std::shared_ptr<Session> stream;
};

class Connection : public std::enable_shared_from_this<Connection>,
                   public server_admission::Admitted {
  public:
    Connection(Transport::Core& core, tcp::socket socket)
        : core_(core),
          socket_(std::move(socket)),
          keep_alive_timer_(socket_.get_executor()),
          wait_timer_(socket_.get_executor()),
          accepted_(Clock::now()) {}

    ~Connection() override {
        if (turned_away_) core_.turned_away_done();
        std::lock_guard lock(core_.conns_mutex);
        core_.conns.erase(this);
    }

    void start(std::unique_ptr<server_admission::Ticket> ticket) {
        ticket_ = std::move(ticket);
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
            if (self->state_ == State::Closed) return;
            self->read_request();
        });
    }

    // From any thread: ends the connection once what it is doing is done
    // (at once when it waits for a request or holds an event stream).
    void cancel() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            self->cancelled_ = true;
            if (self->state_ == State::Reading || self->state_ == State::Streaming)
                return self->close();
            // A call that has not started does not start any more.
            auto call = self->pending_;
            if (call && self->withdraw())
                self->finish(
                    {rpc_error(call->shape, http::status::service_unavailable, kBusyCode,
                               "Service Unavailable: server is stopping", answer_id(call->id)),
                     nullptr});
        });
    }

    // A deadline passed, or a newcomer took the place of this connection
    // (which never showed the token).
    void end_by_table(server_admission::EndReason reason) override {
        // A connection that makes way moments after it was accepted is most
        // likely one of a client's many at once whose request has not come
        // yet: it is answered busy when it comes rather than cut off. Its
        // place among those answers is taken here, as the newcomer is
        // admitted, so that their cap holds.
        bool displaced = reason == server_admission::EndReason::Displaced;
        bool answer = displaced && Clock::now() - accepted_ < core_.options.settle &&
                      core_.take_turned_away_place();
        asio::post(socket_.get_executor(), [self = shared_from_this(), answer, displaced] {
            if (answer && self->state_ == State::Reading && !self->ticket_->authenticated())
                return self->turn_away();
            if (answer) self->core_.turned_away_done();
            // It showed the token after it was chosen to make way: this
            // request is answered, and it is the connection's last.
            if (displaced && self->ticket_->authenticated()) {
                self->cancelled_ = true;
                return;
            }
            // Work on the pool carries no deadline; its answer is written
            // once it is there.
            if (self->state_ != State::Working) self->close();
        });
    }

    // Only while no thread runs the io_context.
    void close_now() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

  private:
    enum class State { Reading, Working, Writing, Streaming, Closed };

    // Reading a request without a place in the table, holding a place
    // among the newcomers answered busy: the request is read (within the
    // head time) and answered busy, or refused by the gate, and the
    // connection closes.
    void turn_away() {
        turned_away_ = true;
        cancelled_ = true;  // no request after this one
        wait_timer_.expires_after(core_.options.head_timeout);
        wait_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->close();
        });
    }

    std::chrono::milliseconds read_limit() const {
        return ticket_->authenticated() ? core_.options.io_timeout : core_.options.head_timeout;
    }

    void read_request() {
        if (cancelled_ || core_.cancelled) return close();
        state_ = State::Reading;
        parser_.emplace();
        // The body limit is applied once the gate passed: a head that
        // announces too long a body without the token gets the 401.
        // (Not boost::none: this Beast compares a length with an empty
        // limit and refuses every body.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser_->header_limit(kMaxHeaderBytes);
        ticket_->set_deadline(read_limit());
        http::async_read_header(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    // The gate, the path and the Host are checked on the head: a client
    // without the token never gets its body read.
    void on_head(beast::error_code ec) {
        if (state_ == State::Closed) return;
        if (malformed_request(ec))
            return write(plain_refusal(http::status::bad_request, "Bad Request"));
        if (ec) return close();
        const Request& head = parser_->get();
        if (auto refusal = gate_refusal(core_, head)) return refuse(std::move(*refusal));
        ticket_->mark_authenticated();
        if (auto refusal = route_refusal(core_, head)) return refuse(std::move(*refusal));
        if (turned_away_) return refuse(core_.connections_busy(head, nullptr));
        parser_->body_limit(core_.options.max_body_bytes);
        if (auto length = parser_->content_length();
            length && *length > core_.options.max_body_bytes)
            return on_body(http::error::body_limit);
        ticket_->set_deadline(core_.options.io_timeout);
        if (parser_->is_done()) return on_request();
        http::async_read(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        if (state_ == State::Closed) return;
        if (ec == http::error::body_limit)
            return write(plain_refusal(http::status::payload_too_large,
                                       fmt::format("Payload Too Large: body over {} bytes",
                                                   core_.options.max_body_bytes)));
        if (malformed_request(ec))
            return write(plain_refusal(http::status::bad_request, "Bad Request"));
        if (ec) return close();
        on_request();
    }

    // An answer decided on the head: a small body is read and dropped first
    // (so the client reads the answer), a large one ends the connection.
    void refuse(Response res) {
        if (parser_->is_done()) return write(std::move(res));
        auto length = parser_->content_length();
        if (!length || *length > kDrainLimit) {
            res.keep_alive(false);
            return write(std::move(res));
        }
        parser_->body_limit(kDrainLimit);
        auto pending = std::make_shared<Response>(std::move(res));
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this(), pending](beast::error_code ec, std::size_t) {
                             if (self->state_ == State::Closed) return;
                             if (ec) pending->keep_alive(false);
                             self->write(std::move(*pending));
                         });
    }

    void on_request() {
        state_ = State::Working;
        ticket_->clear_deadline();
        Request req = parser_->release();
        auto outcome = answer(req);
        if (outcome) finish(std::move(*outcome));
    }

    // On the connection's strand: writes what answering led to.
    void finish(Outcome outcome) {
        if (state_ == State::Closed) return;
        waiting_in_.reset();
        pending_.reset();
        wait_timer_.cancel();
        if (watching_) {
            // Its call has run: the client's leaving no longer matters.
            watching_ = false;
            beast::error_code ignored;
            socket_.cancel(ignored);
        }
        if (outcome.stream) return begin_stream(std::move(outcome.stream), outcome.response);
        write(std::move(outcome.response));
    }

    // From the pool: the answer goes back to the connection's strand.
    void finish_later(Outcome outcome) {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this(), outcome = std::move(outcome)]() mutable {
                       self->finish(std::move(outcome));
                   });
    }

    std::optional<Outcome> answer(const Request& req);
    std::optional<Outcome> answer_post(const Request& req);
    void run_call(std::shared_ptr<Transport::Core> core, std::shared_ptr<Session> session,
                  nlohmann::json message, std::shared_ptr<PendingCall> call,
                  asio::executor_work_guard<asio::io_context::executor_type> serving);

    // On the strand, while the request's call has not started: the call
    // leaves its line when the client goes away or its wait is over.
    void await_turn(const std::shared_ptr<Session>& session, std::shared_ptr<PendingCall> call) {
        waiting_in_ = session;
        pending_ = call;
        watch_while_waiting();
        wait_timer_.expires_after(core_.options.call_wait);
        wait_timer_.async_wait([self = shared_from_this(), call](beast::error_code ec) {
            if (ec || self->pending_ != call || !self->withdraw()) return;
            self->finish(
                {busy_answer(
                     call->shape, call->id,
                     fmt::format("服务器繁忙：请求等了 {:g} 秒仍未轮到执行，未执行，请稍后重试",
                                 self->core_.options.call_wait.count() / 1000.0)),
                 nullptr});
        });
    }

    // While the request waits in its session's queue the connection is
    // watched: a client that closes it gives up its place in the queue.
    void watch_while_waiting() {
        watching_ = true;
        socket_.async_wait(tcp::socket::wait_read, [self =
                                                        shared_from_this()](beast::error_code ec) {
            if (ec || !self->watching_) return;
            self->watching_ = false;
            char byte;
            ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            // Bytes of a next request sent early: the client is still there.
            if (n > 0) return;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return self->watch_while_waiting();
            self->close();
        });
    }

    // On the strand: the request's call, if it has not started, leaves its
    // line and never runs; true when it did (nothing else answers it then).
    bool withdraw() {
        auto session = waiting_in_.lock();
        auto call = std::move(pending_);
        waiting_in_.reset();
        if (!session || !call) return false;
        std::deque<WaitingCall> removed;  // let go of outside the lock
        bool taken;
        {
            std::lock_guard lock(session->mutex);
            taken = session->take_out_of_line(call.get(), removed);
        }
        if (taken) core_.calls_waiting.fetch_sub(1);
        return taken;
    }

    void cancel_pending(Session& session, const nlohmann::json& message);
    std::optional<Outcome> initialize(const Request& req, nlohmann::json message);
    Outcome answer_get(const Request& req);
    Outcome answer_delete(const Request& req);
    std::expected<std::shared_ptr<Session>, Response> session_of(const Request& req);

    void write(Response res) {
        if (cancelled_ || core_.cancelled) res.keep_alive(false);
        state_ = State::Writing;
        response_.emplace(std::move(res));
        ticket_->set_deadline(read_limit());
        http::async_write(socket_, *response_,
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
        ticket_->clear_deadline();
        std::string text = fmt::format("HTTP/1.1 200 OK\r\n");
        for (const auto& field : head)
            text += fmt::format(
                "{}: {}\r\n",
                std::string_view(field.name_string().data(), field.name_string().size()),
                std::string_view(field.value().data(), field.value().size()));
        text += "\r\n";
        text += fmt::format("retry: {}\n\n", core_.options.retry.count());
        queue(std::move(text));
        arm_keep_alive();
        // The client sends nothing more on this connection; a read that ends
        // tells that it went away.
        drain();
    }

    void drain() {
        if (state_ == State::Closed) return;
        socket_.async_read_some(asio::buffer(sink_),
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
            ticket_->clear_deadline();
            return;
        }
        // A client that has not taken an event within the write time is not
        // coming back for it.
        if (!writing_) ticket_->set_deadline(core_.options.io_timeout);
        writing_ = true;
        asio::async_write(socket_, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->outbox_.pop_front();
                              if (!self->outbox_.empty())
                                  self->ticket_->set_deadline(self->core_.options.io_timeout);
                              self->write_next();
                          });
    }

    void close() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        if (std::exchange(turned_away_, false)) core_.turned_away_done();
        withdraw();
        beast::error_code ec;
        keep_alive_timer_.cancel();
        wait_timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        if (auto session = session_.lock()) {
            std::lock_guard lock(session->mutex);
            if (session->stream.lock().get() == this || session->stream.expired())
                session->stream.reset();
            session->last_used = Clock::now();
        }
    }

    Transport::Core& core_;
    tcp::socket socket_;
    std::unique_ptr<server_admission::Ticket> ticket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<Response> response_;
    State state_ = State::Reading;
    bool cancelled_ = false;
    std::weak_ptr<Session> session_;
    // The session in whose line the request's call waits, and the call
    // (until it is answered).
    std::weak_ptr<Session> waiting_in_;
    std::shared_ptr<PendingCall> pending_;
    bool watching_ = false;     // a wait for the client's leaving is pending
    bool turned_away_ = false;  // its place was taken before its request was read
    const Clock::time_point accepted_;
    asio::steady_timer keep_alive_timer_;
    asio::steady_timer wait_timer_;  // the deadline of a call not yet started
    std::deque<std::string> outbox_;
    bool writing_ = false;
    std::array<char, 256> sink_{};
};

std::optional<Outcome> Connection::answer(const Request& req) {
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
                return Outcome{std::move(res), nullptr};
            }
        }
    } catch (const std::exception& e) {
        vl_core::log::warn(kLogTarget, "[mcp-http] 处理请求失败: {}", e.what());
        return Outcome{rpc_error(req, http::status::internal_server_error, vl_core::kInternalError,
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

std::optional<Outcome> Connection::answer_post(const Request& req) {
    if (!accepts(req, "application/json") || !accepts(req, "text/event-stream"))
        return Outcome{rpc_error(req, http::status::not_acceptable, -32000,
                                 "Not Acceptable: Client must accept both application/json and "
                                 "text/event-stream"),
                       nullptr};
    if (!json_content(req))
        return Outcome{rpc_error(req, http::status::unsupported_media_type, -32000,
                                 "Unsupported Media Type: Content-Type must be application/json"),
                       nullptr};
    auto parsed = vl_core::read_json_input(req.body());
    if (!parsed)
        return Outcome{
            rpc_error(req, http::status::bad_request, vl_core::kParseError, "Parse error"),
            nullptr};
    nlohmann::json& message = *parsed;
    if (message.is_array())
        return Outcome{rpc_error(req, http::status::bad_request, vl_core::kInvalidRequest,
                                 "batch requests are not supported"),
                       nullptr};
    bool is_request = message.is_object() && message.contains("method") && message.contains("id");
    if (is_request && message["method"] == "initialize") {
        if (header(req, "mcp-session-id"))
            return Outcome{rpc_error(req, http::status::bad_request, vl_core::kInvalidRequest,
                                     "Invalid Request: Server already initialized"),
                           nullptr};
        return initialize(req, std::move(message));
    }

    auto found = session_of(req);
    if (!found) return Outcome{std::move(found.error()), nullptr};
    std::shared_ptr<Session> session = std::move(*found);
    if (!is_request && message.is_object() && message.contains("method") &&
        message["method"] == "notifications/cancelled") {
        // Answered at once, never in line behind the call it is about.
        cancel_pending(*session, message);
        return Outcome{make_response(req, http::status::accepted, "", ""), nullptr};
    }
    bool tool_work = is_request && message["method"] == "tools/call";
    auto call = std::make_shared<PendingCall>();
    call->conn = weak_from_this();
    call->id = raw_id(message);
    call->shape = request_shape(req);
    {
        std::lock_guard lock(session->mutex);
        session->last_used = Clock::now();
        if (!tool_work && session->in_flight == 0) {
            // Nothing of this session runs on the pool: answered here, at
            // once, whatever the other sessions are doing.
            auto reply = session->mcp->handle_message(message);
            session->last_used = Clock::now();
            if (!reply) return Outcome{make_response(req, http::status::accepted, "", ""), nullptr};
            return Outcome{make_response(req, http::status::ok, "application/json", dump(*reply)),
                           nullptr};
        }
        // Behind the calls that wait already, or beyond the session's share
        // of the pool: in line, until a call of the session hands its place
        // on. A session with no call on the pool has none to wait for.
        bool in_line =
            !session->waiting.empty() || session->in_flight >= core_.options.max_calls_per_session;
        if (!in_line && !core_.reserve_call()) {
            if (session->in_flight == 0)
                return Outcome{
                    busy(req, message,
                         fmt::format("服务器繁忙：正在处理的工具调用已达上限（{}），请稍后重试",
                                     core_.options.max_calls_in_flight)),
                    nullptr};
            in_line = true;
        }
        if (in_line) {
            if (session->waiting.size() >= core_.options.max_waiting_per_session)
                return Outcome{
                    busy(req, message,
                         fmt::format("服务器繁忙：本会话已有 {} 个请求在处理，请等它们完成后再试",
                                     session->in_flight + session->waiting.size())),
                    nullptr};
            session->waiting.push_back(
                {core_.shared_from_this(), shared_from_this(), std::move(message), call});
            core_.calls_waiting.fetch_add(1);
            await_turn(session, std::move(call));
            return std::nullopt;
        }
        // Behind a call of the session, it waits on the pool for its turn.
        if (session->in_flight > 0) {
            session->posted.push_back(call);
            core_.calls_waiting.fetch_add(1);
            await_turn(session, call);
        }
        ++session->in_flight;
        // Posted under the lock, so that the session's calls reach its strand
        // in the order they took their places.
        run_call(core_.shared_from_this(), session, std::move(message), std::move(call),
                 asio::make_work_guard(core_.io));
    }
    return std::nullopt;
}

// A cancellation of the client: the call it names, if it has not started,
// never runs; its request is answered with an event stream that ends
// without an answer (a cancelled request gets none). A call that runs
// already goes on.
void Connection::cancel_pending(Session& session, const nlohmann::json& message) {
    auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return;
    auto id = params->find("requestId");
    if (id == params->end() || !(id->is_string() || id->is_number_integer())) return;
    std::shared_ptr<PendingCall> call;
    std::deque<WaitingCall> removed;  // let go of outside the lock
    bool taken = false;
    {
        std::lock_guard lock(session.mutex);
        call = session.pending_with_id(*id);
        if (call) taken = session.take_out_of_line(call.get(), removed);
    }
    if (!taken) return;
    core_.calls_waiting.fetch_sub(1);
    auto conn = call->conn.lock();
    if (!conn) return;
    Response ended = make_response(call->shape, http::status::ok, "text/event-stream", "");
    ended.set(http::field::cache_control, "no-cache");
    conn->finish_later({std::move(ended), nullptr});
}

// Runs a call of `session` on its strand; the call holds a place among the
// calls in flight, which it hands to the session's first waiting call when
// it ends. The work holds the server's core (this connection only refers to
// it), and keeps its I/O threads serving, until its answer is on its way
// back: a stop lets it finish and answer.
void Connection::run_call(std::shared_ptr<Transport::Core> core, std::shared_ptr<Session> session,
                          nlohmann::json message, std::shared_ptr<PendingCall> call,
                          asio::executor_work_guard<asio::io_context::executor_type> serving) {
    auto calls = session->calls;  // before the session moves into the work
    asio::post(calls, [self = shared_from_this(), core = std::move(core),
                       session = std::move(session), message = std::move(message),
                       call = std::move(call), serving = std::move(serving)]() mutable {
        bool runs, waited;
        {
            std::lock_guard lock(session->mutex);
            runs = session->start(call, waited);
        }
        if (waited) core->calls_waiting.fetch_sub(1);
        std::optional<nlohmann::ordered_json> reply;
        std::optional<std::string> fault;
        if (runs) {
            try {
                if (core->options.on_call_start) core->options.on_call_start(message);
                // No lock: the strand runs one call of the session at a time,
                // and the I/O thread answers nothing of it while one is here.
                reply = session->mcp->handle_message(message);
            } catch (const std::exception& e) {
                fault = e.what();
            }
        }
        std::optional<WaitingCall> next;
        std::deque<WaitingCall> dropped;
        {
            std::lock_guard lock(session->mutex);
            session->last_used = Clock::now();
            if (core->io.stopped()) {
                // Aborted: nobody is left to answer.
                dropped.swap(session->waiting);
            } else if (!session->waiting.empty()) {
                // Its place goes to the first in line; `serving` still holds
                // the I/O threads, so the guard of the next is taken in time.
                next.emplace(std::move(session->waiting.front()));
                session->waiting.pop_front();
                session->posted.push_back(next->call);
                next->conn->run_call(std::move(next->core), session, std::move(next->message),
                                     next->call, asio::make_work_guard(core->io));
            }
            if (!next) --session->in_flight;
        }
        core->calls_waiting.fetch_sub(dropped.size());
        if (!next) core->release_call();
        const Request& shape = call->shape;
        Outcome outcome;
        if (fault) {
            vl_core::log::warn(kLogTarget, "[mcp-http] 处理请求失败: {}", *fault);
            outcome.response = rpc_error(shape, http::status::internal_server_error,
                                         vl_core::kInternalError, "Internal error");
        } else if (!reply) {
            outcome.response = make_response(shape, http::status::accepted, "", "");
        } else {
            outcome.response =
                make_response(shape, http::status::ok, "application/json", dump(*reply));
        }
        // A call taken out of line was answered then.
        if (runs) self->finish_later(std::move(outcome));
        // In this order, whatever order the captures would go in: the
        // connections and the work counts refer to the core.
        call.reset();
        next.reset();
        dropped.clear();
        session.reset();
        serving.reset();
        self.reset();
        core.reset();
    });
}

// A new session: its database is opened on the pool.
std::optional<Outcome> Connection::initialize(const Request& req, nlohmann::json message) {
    auto too_many = [](const Request& r, std::size_t cap) {
        return rpc_error(
            r, http::status::service_unavailable, -32000,
            fmt::format("会话数已达上限（{}），且每个会话都有请求在处理，请稍后重试", cap));
    };
    {
        std::lock_guard lock(core_.sessions_mutex);
        if (core_.sessions.size() >= core_.options.max_sessions && !core_.give_way_locked(false))
            return Outcome{too_many(req, core_.options.max_sessions), nullptr};
    }
    if (!core_.reserve_call())
        return Outcome{busy(req, message,
                            fmt::format("服务器繁忙：正在处理的工具调用已达上限（{}），请稍后重试",
                                        core_.options.max_calls_in_flight)),
                       nullptr};
    asio::post(tool_pool(), [self = shared_from_this(), core = core_.shared_from_this(),
                             message = std::move(message), shape = request_shape(req), too_many,
                             serving = asio::make_work_guard(core_.io)]() mutable {
        Outcome outcome;
        try {
            auto server = core->factory();
            if (!server) {
                outcome.response =
                    rpc_error(shape, http::status::internal_server_error, vl_core::kInternalError,
                              fmt::format("创建 MCP 会话失败: {}", server.error()));
            } else {
                auto session = std::make_shared<Session>();
                session->id = vl_core::new_uuid_v4();
                session->server = std::make_unique<vl_core::CoreServer>(std::move(*server));
                session->mcp = std::make_unique<vl_core::McpSession>(*session->server);
                session->last_used = Clock::now();
                auto reply = session->mcp->handle_message(message);
                if (!reply) reply = nlohmann::ordered_json(nullptr);
                outcome.response =
                    make_response(shape, http::status::ok, "application/json", dump(*reply));
                std::shared_ptr<Session> gave_way;  // let go of outside the lock
                if (session->mcp->phase() == vl_core::McpSession::Phase::AwaitingInitialized) {
                    std::lock_guard lock(core->sessions_mutex);
                    if (core->cancelled)
                        outcome.response = rpc_error(
                            shape, http::status::service_unavailable, kBusyCode,
                            "Service Unavailable: server is stopping", answer_id(raw_id(message)));
                    else if (core->sessions.size() >= core->options.max_sessions &&
                             !(gave_way = core->give_way_locked(true)))
                        outcome.response = too_many(shape, core->options.max_sessions);
                    else {
                        core->sessions.emplace(session->id, session);
                        outcome.response.set("mcp-session-id", session->id);
                    }
                }
                if (gave_way) core->end_session(std::move(gave_way));
            }
        } catch (const std::exception& e) {
            vl_core::log::warn(kLogTarget, "[mcp-http] 处理请求失败: {}", e.what());
            outcome.response = rpc_error(shape, http::status::internal_server_error,
                                         vl_core::kInternalError, "Internal error");
        }
        core->release_call();
        self->finish_later(std::move(outcome));
        // In this order, whatever order the captures would go in:
        // the connection and the work count refer to the core.
        serving.reset();
        self.reset();
        core.reset();
    });
    return std::nullopt;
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

// A connection that found every place of the table held by a client with
// the token. Its request is still read and answered (the gate's refusal, or
// 503 busy with the request's id), the server's side shut first so that the
// answer is not lost to a reset, and it closes; it holds no place in the
// table, and the head time bounds all of it.
class TurnedAway : public std::enable_shared_from_this<TurnedAway> {
  public:
    TurnedAway(Transport::Core& core, tcp::socket socket)
        : core_(core), socket_(std::move(socket)), deadline_(socket_.get_executor()) {
        core_.turned_away.fetch_add(1);
    }
    ~TurnedAway() {
        {
            std::lock_guard lock(core_.away_mutex);
            core_.away.erase(this);
        }
        core_.turned_away_done();
    }

    // From any thread: the server is ending.
    void cancel() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    void start() {
        {
            std::lock_guard lock(core_.away_mutex);
            core_.away.emplace(this, weak_from_this());
        }
        // On the socket's strand, as a stop's cancel() is. One that took its
        // list of these before the emplace has set `cancelled` already: the
        // connection closes at once rather than hold the stop until its
        // head time is up.
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
            if (self->core_.cancelled) return self->close();
            self->read_head();
        });
    }

  private:
    void read_head() {
        parser_.header_limit(kMaxHeaderBytes);
        parser_.body_limit(kDrainLimit);
        deadline_.expires_after(core_.options.head_timeout);
        deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->close();
        });
        http::async_read_header(
            socket_, buffer_, parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec) return close();
        const Request& head = parser_.get();
        if (auto refusal = gate_refusal(core_, head)) return answer(std::move(*refusal));
        if (auto refusal = route_refusal(core_, head)) return answer(std::move(*refusal));
        if (parser_.is_done()) return on_body({});
        http::async_read(
            socket_, buffer_, parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        nlohmann::json id;
        if (!ec)
            if (auto message = vl_core::read_json_input(parser_.get().body()))
                id = raw_id(*message);
        answer(core_.connections_busy(parser_.get(), id));
    }

    void answer(Response res) {
        res.keep_alive(false);
        response_.emplace(std::move(res));
        http::async_write(socket_, *response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              beast::error_code ignored;
                              self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                              self->drain();
                          });
    }

    // Until the client closes its side (or the deadline): what it still
    // sends is dropped.
    void drain() {
        socket_.async_read_some(asio::buffer(sink_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->drain();
                                });
    }

    void close() {
        beast::error_code ignored;
        deadline_.cancel();
        socket_.close(ignored);
    }

    Transport::Core& core_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    std::optional<Response> response_;
    std::array<char, 256> sink_{};
};

bool transient_accept_error(const beast::error_code& ec) {
    int v = ec.value();
    return ec.category() == asio::error::get_system_category() &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
            v == EPROTO || v == EPERM || v == EINTR || v == EAGAIN);
}

}  // namespace

Response Transport::Core::connections_busy(const Request& req, const nlohmann::json& id) const {
    Response res = busy_answer(
        req, id,
        fmt::format("服务器繁忙：连接数已达上限（{}），请稍后重试", options.max_connections));
    res.keep_alive(false);
    return res;
}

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
    beast::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) return accept_next();  // gone already
    socket.set_option(tcp::no_delay(true), peer_ec);
    std::shared_ptr<Connection> conn;
    auto ticket = table->admit(peer.address(), [&]() -> std::weak_ptr<server_admission::Admitted> {
        conn = std::make_shared<Connection>(*this, std::move(socket));
        return conn;
    });
    if (!ticket) {
        // Every place is held by a client that showed the token: this one
        // is answered busy all the same, never cut off unanswered.
        std::uint64_t held_back = 0;
        if (refused_log.allow(held_back))
            vl_core::log::warn(kLogTarget, "[mcp-http] 连接数已达上限（{}），新连接答以繁忙{}",
                               options.max_connections,
                               held_back > 0
                                   ? fmt::format("（此前另有 {} 次未逐条记录）", held_back)
                                   : std::string());
        if (cancelled) return;
        if (options.on_turned_away) options.on_turned_away();
        std::make_shared<TurnedAway>(*this, std::move(socket))->start();
        // With as many being answered as the table has places, the next
        // newcomers wait in the listener's backlog until one is done.
        if (turned_away.load() >= turned_away_cap) {
            accept_paused = true;
            // One may have ended before the flag was up.
            if (turned_away.load() >= turned_away_cap || !accept_paused.exchange(false)) return;
        }
        return accept_next();
    }
    {
        std::lock_guard lock(conns_mutex);
        conns.emplace(conn.get(), conn);
    }
    conn->start(std::move(ticket));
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
            if (busy && session->in_flight == 0 && session->waiting.empty() &&
                session->stream.expired() && now - session->last_used > options.session_idle) {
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

std::shared_ptr<Session> Transport::Core::give_way_locked(bool take) {
    auto chosen = sessions.end();
    bool chosen_streams = false;
    Clock::time_point chosen_used;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        Session& session = *it->second;
        std::lock_guard lock(session.mutex);
        if (!session.idle()) continue;
        bool streams = !session.stream.expired();
        if (chosen == sessions.end() ||
            std::tie(streams, session.last_used) < std::tie(chosen_streams, chosen_used)) {
            chosen = it;
            chosen_streams = streams;
            chosen_used = session.last_used;
        }
    }
    if (chosen == sessions.end()) return nullptr;
    auto session = chosen->second;
    if (take) sessions.erase(chosen);
    return session;
}

void Transport::Core::end_session(std::shared_ptr<Session> session) {
    std::shared_ptr<Connection> stream;
    {
        std::lock_guard lock(session->mutex);
        stream = session->stream.lock();
    }
    if (stream) stream->cancel();
    std::uint64_t held_back = 0;
    if (gave_way_log.allow(held_back))
        vl_core::log::info(
            kLogTarget, "[mcp-http] 会话数已达上限（{}），闲置最久的会话让位给新会话{}",
            options.max_sessions,
            held_back > 0 ? fmt::format("（此前另有 {} 次未逐条记录）", held_back) : std::string());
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
    table->shut_down();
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
    std::vector<std::shared_ptr<TurnedAway>> away_now;
    {
        std::lock_guard lock(away_mutex);
        for (auto& [_, weak] : away)
            if (auto a = weak.lock()) away_now.push_back(std::move(a));
    }
    for (auto& a : away_now) a->cancel();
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

std::size_t Transport::connection_count() const {
    return core_->table->size();
}

std::size_t Transport::connections_turned_away() const {
    return core_->turned_away.load();
}

std::size_t Transport::calls_in_flight() const {
    return core_->calls_in_flight.load();
}

std::size_t Transport::calls_waiting() const {
    return core_->calls_waiting.load();
}

}  // namespace velmora::services::mcp_http
