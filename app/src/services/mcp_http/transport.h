// MCP Streamable HTTP over Boost.Beast: the listener, the connections it
// tracks, and the MCP sessions (one tool server each, made by the session
// factory). Connections run asynchronously on a few I/O threads of the
// server's own io_context, so an open event stream holds no thread. Tool
// calls (and the set-up of a new session, which opens its database) run on a
// worker pool apart from the I/O threads, the calls of one session one at a
// time in the order they came, waiting in the session's line; a slow search
// never holds up accepts, the keep-alive comments of event streams or the
// other sessions.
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
#include "vl_core/tool_connection.h"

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

// Limits of the transport.
// Sessions: at most `max_sessions` at once. A session is in use while its
// client holds its event stream open, and for `session_in_use` after each
// of its requests unless its client let its event stream go after that
// request (a client that leaves closes its stream; one that never opens
// one is judged by its requests alone). A new session is in use from its
// initialize on, so a client that has not yet opened its stream keeps it.
// When every place is taken, a new initialize takes the place of the
// session not in use that has been idle the longest (nothing in its line
// or running), whose client's next request gets 404 and so starts a new
// session; when every session is in use or has work, the newcomer is
// answered 503 "busy". A session that has not been used for
// `session_idle` and has no open event stream is ended.
// Connections: a connection that has not yet shown the token must send its
// request head within `head_timeout` (from its accept, or from its last
// answer); one that has may take `io_timeout` for a whole request, an idle
// wait or a write. At most `max_connections` are open, and at most
// `max_unauthenticated_per_peer` of one peer address that waited `settle`
// without the token; when a cap is reached the oldest connection without
// the token makes way. One that makes way within `settle` of its accept
// (one of a client's many connections at once, its request not come yet)
// is still read and answered 503 "busy" (or the gate's 401), with the id
// of its request, and closed; one that had `settle` to show the token is
// a slow one and is closed. A newcomer is answered so too when every place
// is held by a client with the token. At most `max_turned_away` such
// answers are under way at once (0: a quarter of the file limit, at least
// `max_connections`); while they all are, newcomers wait in the listener's
// backlog, unaccepted, so that no request ever meets a connection closed
// without an answer.
// Tool calls: a session's requests that need the pool (tool calls, and
// whatever comes while one of them is there) run one at a time in the
// order they came, each waiting in the session's line until its turn; a
// session has at most one turn on the shared pool at a time, posted again
// behind the others' after each call, so sessions take turns there. At
// most `max_waiting_per_session` wait in a session's line; one beyond them
// is answered 503 "busy" at once. A call that has not started (in the
// line, or its session's turn not yet on a thread) never runs once its
// client cancels it (notifications/cancelled: answered with an event stream
// that ends without an answer) or closes its connection (a request it sent
// on that connection meanwhile never runs either), and a stop answers it
// 503. It is answered 503 "busy" only when it is held: nothing ahead of it
// moved for `call_wait` (the call of its session running that long, or no
// work on the pool starting or ending that long while its session waits
// for a thread). A line that moves is waited out however long it is. A new
// session's set-up waits for the pool on the same terms. A call that has
// started runs to its end.
struct TransportOptions {
    std::vector<std::string> allowed_hosts;  // empty: every well-formed Host
    std::chrono::milliseconds keep_alive{15000};
    std::chrono::milliseconds retry{3000};
    std::size_t max_sessions = 64;
    std::chrono::milliseconds session_in_use{60 * 1000};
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
    std::size_t max_waiting_per_session = 64;
    // Shorter than a tool's wait for the database's write lock: a call
    // ahead that waits for another process's lock holds the line, whereas
    // calls that each end sooner keep it moving.
    std::chrono::milliseconds call_wait{vl_core::kBusyTimeoutMs * 4 / 5};
    // Runs on the pool as each tool call starts, before its tool: a test
    // holds a call there for as long as it needs.
    std::function<void(const nlohmann::json& message)> on_call_start;
    // Runs on an I/O thread as a newcomer that found every place held is
    // about to be answered busy: a test holds it there, past a stop.
    std::function<void()> on_turned_away;
};

// Makes the tool server of a new session, or says why it cannot.
using SessionFactory = std::function<std::expected<vl_core::CoreServer, std::string>()>;

// The threads of the pool that runs the tool calls of every server of the
// process: clamp(hardware threads, 4, 16).
std::size_t tool_pool_threads();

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
    // Tool calls and session set-ups running on the pool.
    std::size_t calls_in_flight() const;
    // Calls and set-ups that have not started: in their sessions' lines,
    // or waiting for a thread of the pool.
    std::size_t calls_waiting() const;
    // Requests that have started on the pool in all (set-ups not counted).
    std::size_t calls_started() const;
    // Sessions whose client holds an event stream open.
    std::size_t streams_open() const;

    struct Core;

  private:
    explicit Transport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace velmora::services::mcp_http
