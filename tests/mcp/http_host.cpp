// The desktop program's MCP HTTP server without a window, for the node tests:
//   mcp_http_host <data folder holding app.db>
// Reads one JSON object per line on standard input and answers each with one
// line: {"cmd": <command>, "args": {...}} runs a command through the
// program's dispatcher; "$pause" and "$resume" run the pause and resume of a
// database swap; "$sessions" answers the number of session connections
// still open; "$calls" answers {inFlight, waiting, started}, the running
// server's tool calls on the pool, those that have not started and those
// started in all; "$streams" the sessions holding an event stream (both
// null when stopped). Answers are {"ok": true, "value": ...} or {"ok":
// false, "error": "..."}. Ends when standard input ends, stopping the
// server.
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/dispatcher.h"
#include "database/mod.h"
#include "services/mcp_http/server.h"
#include "state/app_state.h"
#include "state/registry.h"
#include "state/runtime.h"
#include "vl_core/log.h"

namespace {

using nlohmann::json;
namespace mcp_http = velmora::services::mcp_http;

json call(velmora::commands::Dispatcher& dispatcher, velmora::state::StateRegistry& states,
          const std::string& command, json args) {
    auto done = std::make_shared<std::promise<json>>();
    velmora::commands::Invocation inv;
    inv.command = command;
    inv.payload = std::move(args);
    inv.window_label = "main";
    inv.states = &states;
    inv.reply = [done](bool ok, std::string text) {
        json answer = {{"ok", ok}};
        if (ok)
            answer["value"] = json::parse(text);
        else
            answer["error"] = json::parse(text);
        done->set_value(std::move(answer));
    };
    auto answer = done->get_future();
    if (!dispatcher.dispatch_command(std::move(inv)))
        return {{"ok", false}, {"error", "Command " + command + " not found"}};
    return answer.get();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mcp_http_host <data folder>\n";
        return 2;
    }
    // Log lines go to standard error, where the tests can read them.
    vl_core::log::add_sink([](vl_core::log::Level level, std::string_view, std::string_view text) {
        std::cerr << vl_core::log::level_name(level) << " " << text << std::endl;
    });
    auto state = std::make_shared<velmora::state::AppState>();
    state->data_dir = argv[1];
    auto db = velmora::database::DbHandle::open(std::string(argv[1]) + "/app.db");
    if (!db) {
        std::cerr << db.error().display() << "\n";
        return 1;
    }
    state->db = std::move(*db);
    velmora::state::Runtime runtime(4);
    velmora::state::StateRegistry states;
    states.manage(state);
    velmora::commands::Dispatcher dispatcher(runtime);

    std::optional<mcp_http::McpHttpConfig> paused;
    std::string line;
    while (std::getline(std::cin, line)) {
        json request = json::parse(line, nullptr, false);
        json answer;
        std::string cmd = request.is_object() ? request.value("cmd", "") : "";
        if (cmd == "$pause") {
            paused = mcp_http::pause_for_db_swap(*state);
            answer = {{"ok", true}, {"value", paused.has_value()}};
        } else if (cmd == "$resume") {
            mcp_http::resume_after_db_swap(std::move(paused), *state);
            paused.reset();
            answer = {{"ok", true}, {"value", nullptr}};
        } else if (cmd == "$sessions") {
            answer = {{"ok", true}, {"value", mcp_http::open_session_connections(*state)}};
        } else if (cmd == "$calls" || cmd == "$streams") {
            json value = nullptr;
            {
                std::lock_guard lock(state->mcp_http->mutex);
                if (auto& server = state->mcp_http->server) {
                    auto& transport = *server->transport;
                    value = cmd == "$streams" ? json(transport.streams_open())
                                              : json{{"inFlight", transport.calls_in_flight()},
                                                     {"waiting", transport.calls_waiting()},
                                                     {"started", transport.calls_started()}};
                }
            }
            answer = {{"ok", true}, {"value", value}};
        } else {
            answer = call(dispatcher, states, cmd, request.value("args", json::object()));
        }
        std::cout << answer.dump() << std::endl;
    }
    mcp_http::stop(*state);
    runtime.wait_idle();
    return 0;
}
