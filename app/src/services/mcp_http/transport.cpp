#include "services/mcp_http/transport.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <cstring>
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
// its server stops finishes there and its answer is dropped. `moved` is
// when work on it last started or ended: a call that waits for a thread
// while it stands still is held.
struct ToolPool {
    asio::thread_pool threads{tool_pool_threads()};
    std::atomic<Clock::rep> moved{0};

    void mark_moved() { moved.store(Clock::now().time_since_epoch().count()); }
    Clock::time_point moved_at() const { return Clock::time_point(Clock::duration(moved.load())); }
};

ToolPool& tool_pool() {
    static auto* pool = new ToolPool;
    return *pool;
}

struct Session;

// A request that has not started on the pool: a call in its session's line,
// or a new session's set-up. Whoever moves it out of Waiting first decides
// its fate: the pool starts it, or what takes it out of line (its client's
// cancellation or leaving, its deadline, a stop) answers it in place of the
// tool.
struct PendingCall {
    enum class State { Waiting, Started, Dropped };
    std::atomic<State> state{State::Waiting};
    std::weak_ptr<Connection> conn;
    std::weak_ptr<Session> session;  // none for a set-up
    nlohmann::json id;               // the request's, which a cancellation names
    nlohmann::json message;
    Request shape;
    Clock::time_point arrived;

    bool take(State to) {
        State waiting = State::Waiting;
        return state.compare_exchange_strong(waiting, to);
    }
};

struct Session {
    std::string id;
    std::unique_ptr<vl_core::CoreServer> server;
    std::unique_ptr<vl_core::McpSession> mcp;  // refers to *server
    // A request that needs no tool work is answered on the I/O thread,
    // under `mutex`, when the session has no turn on the pool; every other
    // waits in `line` and runs on the pool, one at a time.
    std::mutex mutex;
    std::deque<std::shared_ptr<PendingCall>> line;  // GUARDED_BY(mutex): not started, in order
    bool on_pool = false;                           // GUARDED_BY(mutex): a turn is posted or runs
    bool running = false;                           // GUARDED_BY(mutex): a call of it runs
    Clock::time_point moved;                        // GUARDED_BY(mutex): a call started or ended
    Clock::time_point last_used;                    // GUARDED_BY(mutex): its last request
    Clock::time_point stream_ended;                 // GUARDED_BY(mutex): its last stream's end
    std::weak_ptr<Connection> stream;               // GUARDED_BY(mutex): its open GET stream

    // Under `mutex`: the call not yet started whose request has `id`.
    std::shared_ptr<PendingCall> pending_with_id(const nlohmann::json& id) const {
        for (const auto& call : line)
            if (call->id == id) return call;
        return nullptr;
    }

    // Under `mutex`: nothing of the session runs or waits.
    bool idle() const { return !on_pool && line.empty(); }

    // Under `mutex`: its client is still there: it holds the event stream,
    // or made a request within `in_use` and has not let its stream go since.
    bool in_use(Clock::time_point now, Clock::duration in_use) const {
        if (!stream.expired()) return true;
        return now - last_used < in_use && stream_ended < last_used;
    }

    // Under `mutex`: since when nothing of its client came.
    Clock::time_point idle_since() const { return std::max(last_used, stream_ended); }
};

}  // namespace

std::size_t tool_pool_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 4u, 16u);
}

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
    std::atomic<std::size_t> calls_started{0};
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
    tcp protocol = tcp::v4();
    asio::strand<asio::io_context::executor_type> sweep_strand;
    asio::steady_timer sweep;
    asio::steady_timer retry_timer;
    std::string address;

    // Waits for the next connection, unless as many are being answered
    // busy as may be (then the one that ends first calls this again).
    void accept_next();
    void on_ready(beast::error_code ec);
    void retry_accept();
    void on_accept(tcp::socket socket);
    void arm_sweep();
    void sweep_idle();
    // Under sessions_mutex: the session that makes way for a new one when
    // they are all there: of those not in use with nothing in line or on
    // the pool, the one idle the longest; with `take` it leaves the table.
    // Null when every session is in use or has work.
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
    // The busy answer of an initialize when every session is in use.
    Response sessions_busy(const Request& req, const nlohmann::json& id) const;

    // A pending request moved out of Waiting: it started (`started`) or was
    // taken out of line.
    void left_waiting(bool started) {
        calls_waiting.fetch_sub(1);
        if (!started) return;
        calls_in_flight.fetch_add(1);
        tool_pool().mark_moved();
    }
    // A request that started on the pool has ended.
    void work_ended() {
        calls_in_flight.fetch_sub(1);
        tool_pool().mark_moved();
    }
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

// The id of the request in a body, as it came (null when there is none or
// the body is no JSON).
nlohmann::json body_id(const Request& req) {
    auto message = vl_core::read_json_input(req.body());
    return message ? raw_id(*message) : nlohmann::json();
}

// Posts the next turn of `session` to the pool: its first call not taken
// out of line runs there.
void post_turn(std::shared_ptr<Transport::Core> core, std::shared_ptr<Session> session);

class Connection : public std::enable_shared_from_this<Connection>,
                   public server_admission::Admitted {
  public:
    Connection(Transport::Core& core, tcp::socket socket)
        : core_(core),
          socket_(std::move(socket)),
          accepted_(Clock::now()),
          keep_alive_timer_(socket_.get_executor()),
          wait_timer_(socket_.get_executor()),
          watch_timer_(socket_.get_executor()) {}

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
            // A request that has not started does not start any more.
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
        // One that makes way moments after it was accepted is most likely
        // one of a client's many connections at once whose request has not
        // come yet: it is answered busy when it comes rather than cut off.
        // (One that had `settle` to show the token is a slow one, and
        // closed.) Its place among those answers is taken here, as the
        // newcomer is admitted: the accept waited for one to be free, so
        // it is there and their cap holds.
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

    // From the pool: the answer goes back to the connection's strand.
    void finish_later(Outcome outcome) {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this(), outcome = std::move(outcome)]() mutable {
                       self->finish(std::move(outcome));
                   });
    }

    // On the pool: sets up the session that `setup` (an initialize) asks
    // for, unless it was taken out of line.
    void set_up(const std::shared_ptr<Transport::Core>& core,
                const std::shared_ptr<PendingCall>& setup);

  private:
    enum class State { Reading, Working, Writing, Streaming, Closed };
    enum class Peer { Quiet, Sent, Gone };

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

    // Whether the client is still there, and whether it sent more.
    Peer peer() {
        pollfd fd{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&fd, 1, 0) < 0) return Peer::Quiet;  // looked at again later
        if (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) return Peer::Gone;
        return (fd.revents & POLLIN) ? Peer::Sent : Peer::Quiet;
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
        if (turned_away_) return refuse_busy();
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

    // The busy answer of a connection turned away, with the id of its
    // request when its body (a short one) is read.
    void refuse_busy() {
        if (parser_->is_done())
            return write(core_.connections_busy(parser_->get(), body_id(parser_->get())));
        auto length = parser_->content_length();
        if (!length || *length > kDrainLimit)
            return write(core_.connections_busy(parser_->get(), nullptr));
        parser_->body_limit(kDrainLimit);
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (self->state_ == State::Closed) return;
                             const Request& req = self->parser_->get();
                             self->write(self->core_.connections_busy(
                                 req, ec ? nlohmann::json() : body_id(req)));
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
        pending_.reset();
        wait_timer_.cancel();
        if (watching_) {
            // Its request has been answered: the client's leaving no longer
            // matters to it.
            watching_ = false;
            watch_timer_.cancel();
            beast::error_code ignored;
            socket_.cancel(ignored);
        }
        if (outcome.stream) return begin_stream(std::move(outcome.stream), outcome.response);
        write(std::move(outcome.response));
    }

    std::optional<Outcome> answer(const Request& req);
    std::optional<Outcome> answer_post(
        const Request& req, std::expected<nlohmann::json, vl_core::JsonInputError> parsed,
        const nlohmann::json& id);

    // On the strand, while `call` has not started: it leaves its line when
    // the client goes away or when it is held.
    void await_turn(std::shared_ptr<PendingCall> call) {
        pending_ = std::move(call);
        watch_client();
        look_at_wait(pending_->arrived + core_.options.call_wait);
    }

    // At `due` the wait is looked at: a call that is held is answered busy
    // and never runs; one whose line moved meanwhile waits on.
    void look_at_wait(Clock::time_point due) {
        wait_timer_.expires_at(due);
        wait_timer_.async_wait([self = shared_from_this(), call = pending_](beast::error_code ec) {
            if (ec || self->pending_ != call || call->state != PendingCall::State::Waiting) return;
            if (auto later = self->moving_until(*call)) return self->look_at_wait(*later);
            if (!self->withdraw()) return;
            self->finish(
                {busy_answer(call->shape, call->id,
                             fmt::format("服务器繁忙：前面的请求 {:g} 秒没有进展，本请求未执行，"
                                         "请稍后重试",
                                         self->core_.options.call_wait.count() / 1000.0)),
                 nullptr});
        });
    }

    // When the wait of `call` is to be looked at again, or none when
    // nothing ahead of it has moved for the wait: the call of its session
    // that runs started that long ago, or, while its session waits for a
    // thread, nothing started or ended on the pool for that long.
    std::optional<Clock::time_point> moving_until(const PendingCall& call) const {
        Clock::time_point moved = std::max(call.arrived, tool_pool().moved_at());
        if (auto session = call.session.lock()) {
            std::lock_guard lock(session->mutex);
            moved = session->running ? std::max(call.arrived, session->moved)
                                     : std::max(moved, session->moved);
        }
        Clock::time_point due = moved + core_.options.call_wait;
        if (Clock::now() < due) return due;
        return std::nullopt;
    }

    // While its request waits and runs, the connection is watched: a
    // client that closes it gives up the request, and a next request it
    // sent on it early with it (that one would be read next).
    void watch_client() {
        watching_ = true;
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](beast::error_code ec) {
                               if (ec || !self->watching_) return;
                               switch (self->peer()) {
                                   case Peer::Gone:
                                       return self->close();
                                   // The early bytes keep the socket readable:
                                   // its leaving is looked for now and then.
                                   case Peer::Sent:
                                       return self->look_for_leaving();
                                   case Peer::Quiet:
                                       return self->watch_client();
                               }
                           });
    }

    void look_for_leaving() {
        watch_timer_.expires_after(core_.options.deadline_tick);
        watch_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->watching_) return;
            if (self->peer() == Peer::Gone) return self->close();
            self->look_for_leaving();
        });
    }

    // On the strand: the pending request, if it has not started, leaves its
    // line and never runs; true when it did (nothing else answers it then).
    bool withdraw() {
        auto call = std::move(pending_);
        if (!call || !call->take(PendingCall::State::Dropped)) return false;
        core_.left_waiting(false);
        if (auto session = call->session.lock()) {
            std::lock_guard lock(session->mutex);
            std::erase(session->line, call);
        }
        return true;
    }

    void cancel_pending(Session& session, const nlohmann::json& message);
    std::optional<Outcome> initialize(const Request& req, nlohmann::json message);
    Outcome answer_get(const Request& req);
    Outcome answer_delete(const Request& req);
    std::expected<std::shared_ptr<Session>, Response> session_of(const Request& req,
                                                                 const nlohmann::json& id);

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
        watching_ = false;
        if (std::exchange(turned_away_, false)) core_.turned_away_done();
        withdraw();
        beast::error_code ec;
        keep_alive_timer_.cancel();
        wait_timer_.cancel();
        watch_timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        // The client let its event stream go: from now on its session is
        // in use again only if it comes back.
        if (auto session = session_.lock()) {
            std::lock_guard lock(session->mutex);
            if (session->stream.lock().get() == this || session->stream.expired()) {
                session->stream.reset();
                session->stream_ended = Clock::now();
            }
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
    std::weak_ptr<Session> session_;  // of its event stream
    // Its request while it has not been answered: a call in its session's
    // line or a set-up, until it starts.
    std::shared_ptr<PendingCall> pending_;
    bool watching_ = false;     // its client's leaving is watched for
    bool turned_away_ = false;  // its place was taken before its request was read
    const Clock::time_point accepted_;
    asio::steady_timer keep_alive_timer_;
    asio::steady_timer wait_timer_;   // when a pending request's wait is looked at
    asio::steady_timer watch_timer_;  // when the client's leaving is looked for
    std::deque<std::string> outbox_;
    bool writing_ = false;
    std::array<char, 256> sink_{};
};

std::optional<Outcome> Connection::answer(const Request& req) {
    nlohmann::json id;  // of a POST's request, which its errors answer with
    try {
        switch (req.method()) {
            case http::verb::post: {
                auto parsed = vl_core::read_json_input(req.body());
                if (parsed) id = raw_id(*parsed);
                return answer_post(req, std::move(parsed), id);
            }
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
                                 "Internal error", answer_id(id)),
                       nullptr};
    }
}

std::expected<std::shared_ptr<Session>, Response> Connection::session_of(const Request& req,
                                                                         const nlohmann::json& id) {
    auto session_id = header(req, "mcp-session-id");
    if (!session_id)
        return std::unexpected(rpc_error(req, http::status::bad_request, -32000,
                                         "Bad Request: Mcp-Session-Id header is required",
                                         answer_id(id)));
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(core_.sessions_mutex);
        auto it = core_.sessions.find(std::string(*session_id));
        if (it != core_.sessions.end()) session = it->second;
    }
    if (!session)
        return std::unexpected(
            rpc_error(req, http::status::not_found, -32001, "Session not found", answer_id(id)));
    auto version = header(req, "mcp-protocol-version");
    if (version && !supported_protocol_version(*version))
        return std::unexpected(rpc_error(req, http::status::bad_request, -32000,
                                         "Bad Request: Unsupported protocol version",
                                         answer_id(id)));
    return session;
}

std::optional<Outcome> Connection::answer_post(
    const Request& req, std::expected<nlohmann::json, vl_core::JsonInputError> parsed,
    const nlohmann::json& id) {
    auto error = [&](http::status status, int code, std::string_view text) {
        return Outcome{rpc_error(req, status, code, text, answer_id(id)), nullptr};
    };
    if (!accepts(req, "application/json") || !accepts(req, "text/event-stream"))
        return error(http::status::not_acceptable, -32000,
                     "Not Acceptable: Client must accept both application/json and "
                     "text/event-stream");
    if (!json_content(req))
        return error(http::status::unsupported_media_type, -32000,
                     "Unsupported Media Type: Content-Type must be application/json");
    if (!parsed) return error(http::status::bad_request, vl_core::kParseError, "Parse error");
    nlohmann::json& message = *parsed;
    if (message.is_array())
        return error(http::status::bad_request, vl_core::kInvalidRequest,
                     "batch requests are not supported");
    bool is_request = message.is_object() && message.contains("method") && message.contains("id");
    if (is_request && message["method"] == "initialize") {
        if (header(req, "mcp-session-id"))
            return error(http::status::bad_request, vl_core::kInvalidRequest,
                         "Invalid Request: Server already initialized");
        return initialize(req, std::move(message));
    }

    auto found = session_of(req, id);
    if (!found) return Outcome{std::move(found.error()), nullptr};
    std::shared_ptr<Session> session = std::move(*found);
    if (!is_request && message.is_object() && message.contains("method") &&
        message["method"] == "notifications/cancelled") {
        // Answered at once, never in line behind the call it is about.
        cancel_pending(*session, message);
        return Outcome{make_response(req, http::status::accepted, "", ""), nullptr};
    }
    // A client that closed the connection after its request (it may have
    // sent this one early, behind another) has given it up.
    if (peer() == Peer::Gone) {
        close();
        return std::nullopt;
    }
    bool tool_work = is_request && message["method"] == "tools/call";
    std::shared_ptr<PendingCall> call;
    bool post = false;
    {
        std::lock_guard lock(session->mutex);
        session->last_used = Clock::now();
        if (!tool_work && !session->on_pool) {
            // Nothing of this session is on the pool: answered here, at
            // once, whatever the other sessions are doing.
            auto reply = session->mcp->handle_message(message);
            if (!reply) return Outcome{make_response(req, http::status::accepted, "", ""), nullptr};
            return Outcome{make_response(req, http::status::ok, "application/json", dump(*reply)),
                           nullptr};
        }
        if (cancelled_ || core_.cancelled)
            return Outcome{rpc_error(req, http::status::service_unavailable, kBusyCode,
                                     "Service Unavailable: server is stopping", answer_id(id)),
                           nullptr};
        if (session->line.size() >= core_.options.max_waiting_per_session)
            return Outcome{
                busy_answer(
                    req, id,
                    fmt::format("服务器繁忙：本会话已有 {} 个请求在处理，请等它们完成后再试",
                                session->line.size() + (session->running ? 1 : 0))),
                nullptr};
        call = std::make_shared<PendingCall>();
        call->conn = weak_from_this();
        call->session = session;
        call->id = id;
        call->message = std::move(message);
        call->shape = request_shape(req);
        call->arrived = Clock::now();
        session->line.push_back(call);
        core_.calls_waiting.fetch_add(1);
        post = !std::exchange(session->on_pool, true);
    }
    await_turn(std::move(call));
    if (post) post_turn(core_.shared_from_this(), std::move(session));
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
    {
        std::lock_guard lock(session.mutex);
        call = session.pending_with_id(*id);
        if (!call || !call->take(PendingCall::State::Dropped)) return;
        std::erase(session.line, call);
    }
    core_.left_waiting(false);
    auto conn = call->conn.lock();
    if (!conn) return;
    Response ended = make_response(call->shape, http::status::ok, "text/event-stream", "");
    ended.set(http::field::cache_control, "no-cache");
    conn->finish_later({std::move(ended), nullptr});
}

// A turn of `session` on the pool: runs its first call still in line and
// posts the next turn behind whatever else came to the pool meanwhile, so
// that the sessions take turns. The running call holds the server's I/O
// threads serving until its answer is on its way back: a stop lets it
// finish and answer.
void run_turn(const std::shared_ptr<Transport::Core>& core, std::shared_ptr<Session> session) {
    std::shared_ptr<PendingCall> call;
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard lock(session->mutex);
        // A stopping server starts nothing more; what waits is answered by
        // the stop.
        while (!call && !session->line.empty() && !core->cancelled) {
            auto next = std::move(session->line.front());
            session->line.pop_front();
            auto owner = next->conn.lock();
            if (!owner) {
                if (next->take(PendingCall::State::Dropped)) core->left_waiting(false);
                continue;
            }
            if (next->take(PendingCall::State::Started)) {
                call = std::move(next);
                conn = std::move(owner);
            }
        }
        if (!call) {
            session->on_pool = false;
            return;
        }
        session->running = true;
        session->moved = Clock::now();
    }
    core->left_waiting(true);
    core->calls_started.fetch_add(1);
    auto serving = asio::make_work_guard(core->io);
    std::optional<nlohmann::ordered_json> reply;
    std::optional<std::string> fault;
    try {
        if (core->options.on_call_start) core->options.on_call_start(call->message);
        // No lock: a session has one turn at a time, and the I/O thread
        // answers nothing of it while it has one.
        reply = session->mcp->handle_message(call->message);
    } catch (const std::exception& e) {
        fault = e.what();
    }
    bool more;
    {
        std::lock_guard lock(session->mutex);
        session->running = false;
        session->moved = session->last_used = Clock::now();
        more = !session->line.empty();
        if (!more) session->on_pool = false;
    }
    core->work_ended();
    if (more) post_turn(core, session);
    const Request& shape = call->shape;
    Outcome outcome;
    if (fault) {
        vl_core::log::warn(kLogTarget, "[mcp-http] 处理请求失败: {}", *fault);
        outcome.response =
            rpc_error(shape, http::status::internal_server_error, vl_core::kInternalError,
                      "Internal error", answer_id(call->id));
    } else if (!reply) {
        outcome.response = make_response(shape, http::status::accepted, "", "");
    } else {
        outcome.response = make_response(shape, http::status::ok, "application/json", dump(*reply));
    }
    conn->finish_later(std::move(outcome));
    // In this order: the connection refers to the core, and a session that
    // ended meanwhile closes its database while the I/O threads still
    // serve, so that a stop that waited for them finds it closed.
    conn.reset();
    call.reset();
    session.reset();
    serving.reset();
}

void post_turn(std::shared_ptr<Transport::Core> core, std::shared_ptr<Session> session) {
    asio::post(tool_pool().threads,
               [core = std::move(core), session = std::move(session)]() mutable {
                   run_turn(core, std::move(session));
                   core.reset();
               });
}

// A new session: its database is opened on the pool, where the set-up
// waits for a thread as a call does.
std::optional<Outcome> Connection::initialize(const Request& req, nlohmann::json message) {
    nlohmann::json id = raw_id(message);
    {
        std::lock_guard lock(core_.sessions_mutex);
        if (core_.sessions.size() >= core_.options.max_sessions && !core_.give_way_locked(false))
            return Outcome{core_.sessions_busy(req, id), nullptr};
    }
    if (cancelled_ || core_.cancelled)
        return Outcome{rpc_error(req, http::status::service_unavailable, kBusyCode,
                                 "Service Unavailable: server is stopping", answer_id(id)),
                       nullptr};
    auto setup = std::make_shared<PendingCall>();
    setup->conn = weak_from_this();
    setup->id = std::move(id);
    setup->message = std::move(message);
    setup->shape = request_shape(req);
    setup->arrived = Clock::now();
    core_.calls_waiting.fetch_add(1);
    await_turn(setup);
    asio::post(tool_pool().threads,
               [self = shared_from_this(), core = core_.shared_from_this(), setup]() mutable {
                   self->set_up(core, setup);
                   // In this order, whatever order the captures would go in: the
                   // connection refers to the core.
                   self.reset();
                   core.reset();
               });
    return std::nullopt;
}

void Connection::set_up(const std::shared_ptr<Transport::Core>& core,
                        const std::shared_ptr<PendingCall>& setup) {
    if (core->cancelled || !setup->take(PendingCall::State::Started)) return;
    core->left_waiting(true);
    auto serving = asio::make_work_guard(core->io);
    const Request& shape = setup->shape;
    Outcome outcome;
    try {
        auto server = core->factory();
        if (!server) {
            outcome.response = rpc_error(
                shape, http::status::internal_server_error, vl_core::kInternalError,
                fmt::format("创建 MCP 会话失败: {}", server.error()), answer_id(setup->id));
        } else {
            auto session = std::make_shared<Session>();
            session->id = vl_core::new_uuid_v4();
            session->server = std::make_unique<vl_core::CoreServer>(std::move(*server));
            session->mcp = std::make_unique<vl_core::McpSession>(*session->server);
            session->last_used = session->moved = Clock::now();
            auto reply = session->mcp->handle_message(setup->message);
            if (!reply) reply = nlohmann::ordered_json(nullptr);
            outcome.response =
                make_response(shape, http::status::ok, "application/json", dump(*reply));
            std::shared_ptr<Session> gave_way;  // let go of outside the lock
            if (session->mcp->phase() == vl_core::McpSession::Phase::AwaitingInitialized) {
                std::lock_guard lock(core->sessions_mutex);
                if (core->cancelled)
                    outcome.response =
                        rpc_error(shape, http::status::service_unavailable, kBusyCode,
                                  "Service Unavailable: server is stopping", answer_id(setup->id));
                else if (core->sessions.size() >= core->options.max_sessions &&
                         !(gave_way = core->give_way_locked(true)))
                    outcome.response = core->sessions_busy(shape, setup->id);
                else {
                    core->sessions.emplace(session->id, session);
                    outcome.response.set("mcp-session-id", session->id);
                }
            }
            if (gave_way) core->end_session(std::move(gave_way));
        }
    } catch (const std::exception& e) {
        vl_core::log::warn(kLogTarget, "[mcp-http] 处理请求失败: {}", e.what());
        outcome.response =
            rpc_error(shape, http::status::internal_server_error, vl_core::kInternalError,
                      "Internal error", answer_id(setup->id));
    }
    core->work_ended();
    finish_later(std::move(outcome));
    serving.reset();
}

Outcome Connection::answer_get(const Request& req) {
    if (!accepts(req, "text/event-stream"))
        return {rpc_error(req, http::status::not_acceptable, -32000,
                          "Not Acceptable: Client must accept text/event-stream"),
                nullptr};
    auto session = session_of(req, nullptr);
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
    auto session = session_of(req, nullptr);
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
        answer(
            core_.connections_busy(parser_.get(), ec ? nlohmann::json() : body_id(parser_.get())));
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

// An accept that failed for want of descriptors or memory, or for a
// connection that went away as it was taken: tried again.
bool transient_accept_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == ECONNABORTED || error == EPROTO || error == EPERM || error == EINTR ||
           error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

Response Transport::Core::connections_busy(const Request& req, const nlohmann::json& id) const {
    Response res = busy_answer(
        req, id,
        fmt::format("服务器繁忙：连接数已达上限（{}），请稍后重试", options.max_connections));
    res.keep_alive(false);
    return res;
}

Response Transport::Core::sessions_busy(const Request& req, const nlohmann::json& id) const {
    return busy_answer(
        req, id,
        fmt::format("服务器繁忙：会话数已达上限（{}），每个会话都还在使用中，请稍后重试",
                    options.max_sessions));
}

void Transport::Core::accept_next() {
    // While as many newcomers are being answered busy as may be, the next
    // ones wait in the listener's backlog: each accept may need a place
    // among those answers (for itself, or for the connection it displaces).
    if (turned_away.load() >= turned_away_cap) {
        accept_paused = true;
        // One may have ended before the flag was up.
        if (turned_away.load() >= turned_away_cap || !accept_paused.exchange(false)) return;
    }
    std::lock_guard lock(acceptor_mutex);
    if (!acceptor.is_open() || cancelled) return;
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) { on_ready(ec); });
}

void Transport::Core::on_ready(beast::error_code ec) {
    if (cancelled || ec == asio::error::operation_aborted) return;
    if (ec) return fail(ec.message());
    int fd = -1;
    {
        std::lock_guard lock(acceptor_mutex);
        if (!acceptor.is_open()) return;
        // Closed on exec from its first moment: no child the program
        // starts meanwhile holds the connection open.
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
            return accept_next();
        if (!transient_accept_error(error)) return fail(std::strerror(error));
        return retry_accept();
    }
    tcp::socket socket(asio::make_strand(io));
    beast::error_code assigned;
    socket.assign(protocol, fd, assigned);
    if (assigned) {
        ::close(fd);
        return accept_next();
    }
    on_accept(std::move(socket));
}

// Out of descriptors the next accept would fail at once again: a short
// pause keeps the loop from spinning, the connection waits in the backlog.
void Transport::Core::retry_accept() {
    asio::post(sweep_strand, [this] {
        retry_timer.expires_after(std::chrono::milliseconds(100));
        retry_timer.async_wait([this](beast::error_code e) {
            if (!e) accept_next();
        });
    });
}

void Transport::Core::on_accept(tcp::socket socket) {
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
            if (busy && session->idle() && session->stream.expired() &&
                now - session->idle_since() > options.session_idle) {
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
    Clock::time_point chosen_since;
    const auto now = Clock::now();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        Session& session = *it->second;
        std::lock_guard lock(session.mutex);
        if (!session.idle() || session.in_use(now, options.session_in_use)) continue;
        Clock::time_point since = session.idle_since();
        if (chosen == sessions.end() || since < chosen_since) {
            chosen = it;
            chosen_since = since;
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
    // Closed on exec from the start: no child the program starts holds the
    // listener (and so the port) open.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      IPPROTO_TCP);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    core->protocol = endpoint.protocol();
    core->acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(ec.message());
    }
    core->acceptor.native_non_blocking(true, ec);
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

std::size_t Transport::calls_started() const {
    return core_->calls_started.load();
}

std::size_t Transport::streams_open() const {
    std::lock_guard lock(core_->sessions_mutex);
    return static_cast<std::size_t>(
        std::count_if(core_->sessions.begin(), core_->sessions.end(), [](const auto& entry) {
            std::lock_guard session_lock(entry.second->mutex);
            return !entry.second->stream.expired();
        }));
}

}  // namespace velmora::services::mcp_http
