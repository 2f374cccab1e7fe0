// MCP Streamable HTTP over Boost.Beast: the listener, the connections it
// tracks, and the MCP sessions (one tool server each, made by the session
// factory). Connections run asynchronously on a few I/O threads of the
// server's own io_context, so an open event stream holds no thread. Tool
// calls (and the set-up of a new session, which opens its database) run on a
// worker pool apart from the I/O threads, the calls of one session one at a
// time in the order they came (those beyond the session's share of the pool
// waiting in a queue of the session); a slow search never holds up accepts, the
// keep-alive comments of event streams or the other sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vl_core/core_server.h"

namespace velmora::services::mcp_http {

// The token the gate compares with; replaced while the server runs when the
// user regenerates it, so the old one is refused from then on.
class TokenHolder {
  public:
    explicit TokenHolder(std::string token) : token_(std::move(token)) {}
    std::string get() const;
    void set(std::string token);

  private:
    mutable std::mutex mutex_;
    std::string token_;  // GUARDED_BY(mutex_)
};

// Limits of the transport. Sessions: at most `max_sessions` at once; when
// they are all there, a new initialize takes the place of the session
// unused the longest that has no call on the pool or in its queue (one
// without an open event stream first), whose client's next request gets
// 404 and so starts a new session; only when every session has a call is
// the newcomer refused with 503. A session that has not been used for
// `session_idle` and has no open event stream is ended.
// Connections: a connection that has not yet shown the token must send its
// request head within `head_timeout` (from its accept, or from its last
// answer); one that has may take `io_timeout` for a whole request, an idle
// wait or a write. At most `max_connections` are open, and at most
// `max_unauthenticated_per_peer` of one peer address that waited `settle`
// without the token; when a cap is reached the oldest connection without
// the token makes way; one that makes way within `settle` of its accept
// (one of a client's many connections at once, its request not come yet)
// is still read and answered 503 "busy" (or the gate's 401) and closed. So
// is a newcomer when every place is held by a client with the token. At
// most `max_turned_away` such answers are under way at once (0: a quarter
// of the file limit, at least `max_connections`); beyond that, one that
// makes way is closed, and newcomers wait, unaccepted, until one is done.
// Tool calls: at most `max_calls_per_session` of one session and
// `max_calls_in_flight` in all are on the pool (running or next in line).
// A session's calls beyond its share wait in the session's own queue, in
// the order they came, holding no place on the pool, until one of its calls
// on the pool ends and hands its place on; at most
// `max_waiting_per_session` wait, and a call beyond them is answered 503
// "busy" at once, as is a call of an idle session when the pool's places
// are all taken. A call that has not started (in the queue, or on the pool
// behind another call of its session) never runs once its client cancels
// it (notifications/cancelled: answered with an event stream that ends
// without an answer), once its client closes the connection, or once it
// has waited `call_wait`, when it is answered 503 "busy"; a stop answers
// it 503 too. A call that has started runs to its end.
struct TransportOptions {
    std::vector<std::string> allowed_hosts;  // empty: every well-formed Host
    std::chrono::milliseconds keep_alive{15000};
    std::chrono::milliseconds retry{3000};
    std::size_t max_sessions = 64;
    std::chrono::milliseconds session_idle{30 * 60 * 1000};
    std::chrono::milliseconds sweep_interval{60 * 1000};
    std::size_t max_body_bytes = 4u * 1024 * 1024;
    std::size_t max_connections = 256;
    std::size_t max_unauthenticated_per_peer = 16;
    std::size_t max_turned_away = 0;
    // A new connection counts against its address's cap only once it has
    // gone this long without the token (server_admission.h).
    std::chrono::milliseconds settle{1000};
    std::chrono::milliseconds head_timeout{5000};
    std::chrono::milliseconds io_timeout{60000};
    std::chrono::milliseconds deadline_tick{250};
    std::size_t max_calls_per_session = 4;
    std::size_t max_calls_in_flight = 32;
    std::size_t max_waiting_per_session = 64;
    // As long as a tool call may wait for the database's write lock: a
    // call gets no longer to start than to find the lock.
    std::chrono::milliseconds call_wait{5000};
    // Runs on the pool as each tool call starts, before its tool: a test
    // holds a call there for as long as it needs.
    std::function<void(const nlohmann::json& message)> on_call_start;
    // Runs on an I/O thread as a newcomer that found every place held is
    // about to be answered busy: a test holds it there, past a stop.
    std::function<void()> on_turned_away;
};

// Makes the tool server of a new session, or says why it cannot.
using SessionFactory = std::function<std::expected<vl_core::CoreServer, std::string>()>;

class Transport {
  public:
    // Binds a listener (SO_REUSEADDR) to host:port; the error is the
    // operating system's text.
    static std::expected<std::shared_ptr<Transport>, std::string> bind(
        const std::string& host, unsigned port, TransportOptions options, SessionFactory factory,
        std::shared_ptr<TokenHolder> token);
    ~Transport();

    // The bound address as "ip:port".
    std::string local_address() const;

    // Starts serving on `threads` threads. `on_end` runs once, on the last of
    // them, when serving has ended: with none after a cancel, with the error
    // when the listener failed by itself.
    void run(unsigned threads, std::function<void(std::optional<std::string> error)> on_end);

    // Graceful shutdown: the listener is closed before this returns (the
    // port is free again), sessions end, idle connections and event streams
    // are closed, requests being answered are finished first.
    void cancel();
    // Waits at most `limit` for serving to end; true when it has.
    bool wait_ended(std::chrono::milliseconds limit);
    // Closes every connection at once and stops serving; returns when the
    // serving threads have ended.
    void abort();

    std::size_t session_count() const;
    std::size_t connection_count() const;
    // Newcomers being answered busy because every place was taken.
    std::size_t connections_turned_away() const;
    // Tool calls and session set-ups on the pool.
    std::size_t calls_in_flight() const;
    // Calls that have not started: in their sessions' queues, or on the
    // pool behind another call of their session.
    std::size_t calls_waiting() const;

    struct Core;

  private:
    explicit Transport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::services::mcp_http
