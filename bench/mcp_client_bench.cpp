// The MCP client's own cost, in one run:
//  1. connect to npm server-everything under node (spawn and handshake),
//     median of RUNS, each child ended before the next;
//  2. 1,000 echo calls in a row on one connected child;
//  3. search_notes through the in-process pair (client, 64 KiB pipe, server
//     loop) beside the same request handed straight to a CoreServer on its
//     own connection to the same 100,000-note database.
// The SDK's own Node stdio client does 1 and 2 in mcp_client_bench.mjs; the
// driver mcp_client_bench.sh prints both side by side.
//   mcp_client_bench <server-everything index.js> <database>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "services/mcp_client/external.h"
#include "services/mcp_client/internal.h"
#include "vl_core/log.h"
#include "vl_core/tool_connection.h"

namespace mc = velmora::services::mcp_client;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 10;
constexpr int kEchoCalls = 1000;
constexpr int kSearchRuns = 30;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[(xs.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mcp_client_bench <server-everything index.js> <database>\n");
        return 2;
    }
    vl_core::log::set_level(vl_core::log::Level::Warn);
    velmora::database::mcp::McpServer server;
    server.id = 1;
    server.name = "everything";
    server.command = "node";
    server.args = {argv[1], "stdio"};
    mc::ExternalClientCache cache;
    (void)mc::login_shell_path();  // once per process, as in the program; not part of a connect

    std::vector<double> connects;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        auto client = mc::connect_external_server(cache, server);
        connects.push_back(ms_since(t0));
        if (!client) {
            std::fprintf(stderr, "connect failed: %s\n", client.error().display().c_str());
            return 1;
        }
        if (i + 1 < kRuns) mc::disconnect_server(cache, server.id);
    }
    auto client = *mc::connect_external_server(cache, server);
    auto t0 = Clock::now();
    for (int i = 0; i < kEchoCalls; ++i) {
        auto r = client->call_tool("echo", nlohmann::json{{"message", "ping " + std::to_string(i)}},
                                   std::chrono::seconds(30));
        if (!r) {
            std::fprintf(stderr, "echo failed: %s\n", r.error().c_str());
            return 1;
        }
    }
    double echo_total = ms_since(t0);

    auto pair = mc::init_internal_mcp(argv[2]);
    if (!pair) {
        std::fprintf(stderr, "in-process set-up failed: %s\n", pair.error().c_str());
        return 1;
    }
    auto direct_conn = vl_core::open_shared_connection(argv[2], true);
    if (!direct_conn) return 1;
    auto direct = vl_core::CoreServer::create(*direct_conn, true, std::nullopt);
    nlohmann::json params = {{"name", "search_notes"}, {"arguments", {{"query", "release"}}}};
    std::vector<double> piped, straight;
    for (int i = 0; i < kSearchRuns + 1; ++i) {
        auto a = Clock::now();
        auto r =
            pair->client->call_tool("search_notes", params["arguments"], std::chrono::seconds(60));
        double through = ms_since(a);
        a = Clock::now();
        auto d = direct.handle_request("tools/call", params);
        double alone = ms_since(a);
        if (!r || !d) {
            std::fprintf(stderr, "search_notes failed\n");
            return 1;
        }
        if (i == 0) continue;  // both warm the page cache first
        piped.push_back(through);
        straight.push_back(alone);
    }
    std::printf(
        "{\"connect_ms\":%.3f,\"echo_total_ms\":%.3f,\"search_pipe_ms\":%.3f,\"search_direct_ms\":%"
        ".3f}\n",
        median(connects), echo_total, median(piped), median(straight));
    return 0;
}
