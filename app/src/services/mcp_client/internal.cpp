#include "services/mcp_client/internal.h"

#include <thread>

#include "vl_core/log.h"
#include "vl_core/mcp_session.h"
#include "vl_core/tool_connection.h"

namespace velmora::services::mcp_client {

namespace {

constexpr const char* kLogTarget = "velmora_lib";
// The server writes answers to a client that always reads; a writer that
// waits this long means the client has stopped.
constexpr Millis kAnswerWrite{60'000};
constexpr Millis kIdleWait{3'600'000};

std::string error_text(const vl_core::Error& e) {
    return e.cause ? e.message + ": " + *e.cause : e.message;
}

// The client together with the thread serving its other end. Letting the
// client go closes the pipe, which ends the server loop; the thread is then
// joined, so it never outlives the pair (a thread still running at exit
// would keep its per-thread library state, such as OpenSSL's, unfreed).
struct ServedClient {
    std::shared_ptr<McpClient> client;
    std::thread server;

    ~ServedClient() {
        client.reset();
        if (server.joinable()) server.join();
    }
};

}  // namespace

void run_internal_mcp_server(vl_core::CoreServer server, std::unique_ptr<PipeEnd> end) {
    vl_core::McpSession session(server);
    std::string line;
    while (true) {
        // The client may stay quiet for as long as the program runs.
        auto status = end->read_line(line, vl_core::kMaxLineBytes, Clock::now() + kIdleWait);
        if (status == StreamStatus::TimedOut) continue;
        if (status == StreamStatus::TooLong) {
            vl_core::log::warn(kLogTarget, "[mcp-internal] server waiting error: {}",
                               "message over the size limit");
            break;
        }
        if (status != StreamStatus::Ok) {
            if (session.phase() != vl_core::McpSession::Phase::Ready &&
                session.phase() != vl_core::McpSession::Phase::AwaitingInitialized)
                vl_core::log::error(kLogTarget, "[mcp-internal] server start failed: {}",
                                    "the client closed the pipe before initialize");
            break;
        }
        auto answer = session.handle_line(line);
        if (session.phase() == vl_core::McpSession::Phase::Broken) {
            vl_core::log::error(kLogTarget, "[mcp-internal] server start failed: {}",
                                session.failure());
        }
        if (!answer) continue;
        if (end->write_line(answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            Clock::now() + kAnswerWrite) != StreamStatus::Ok) {
            if (session.phase() == vl_core::McpSession::Phase::Ready)
                vl_core::log::warn(kLogTarget, "[mcp-internal] server waiting error: {}",
                                   "the answer could not be written");
            break;
        }
        if (session.phase() == vl_core::McpSession::Phase::Broken) break;
    }
    end->close();
}

std::expected<InternalPair, std::string> init_internal_mcp(const std::string& db_path) {
    auto [server_end, client_end] = make_pipe(kInternalPipeBytes);
    auto shared = vl_core::open_shared_connection(db_path, true);
    if (!shared) return std::unexpected(error_text(shared.error()));
    auto whitelist = vl_core::load_tool_whitelist(*shared);
    auto server = vl_core::CoreServer::create(*shared, true, whitelist);
    auto served = std::make_shared<ServedClient>();
    served->server =
        std::thread([server = std::move(server), end = std::move(server_end)]() mutable {
            run_internal_mcp_server(std::move(server), std::move(end));
        });
    // A failed handshake has closed the client's end; the server ends with it.
    auto client = McpClient::connect(std::move(client_end), kInternalHandshake);
    if (!client) return std::unexpected(client.error());
    served->client = std::move(*client);
    McpClient* raw = served->client.get();
    return InternalPair{std::shared_ptr<McpClient>(std::move(served), raw), std::move(*shared)};
}

}  // namespace velmora::services::mcp_client
