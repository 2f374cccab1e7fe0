// The test-only part of velmora-testpages:
//  - a native listener that answers "test:ping" with "test:pong" and the
//    same payload, raised through App::emit, so that a test sees an event
//    that native code emitted;
//  - a hold on a large answer on its way: after the page emits
//    "test:answer-hold", the second piece of the next large answer that a
//    page fetches waits when the page asks for it; the pages hear
//    "test:answer-held" with the answer's name, and the piece goes when a
//    page emits "test:answer-release"; and "test:answer-piece" with the
//    answer's name and the piece's number whenever a page asks for a piece.
//
// It joins the program through the set-up step's extra hook, which a static
// initialiser of this file sets before main runs; velmora itself leaves the
// hook empty.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/setup.h"
#include "shell/app.h"
#include "shell/bridge_answers.h"

using velmora::shell::App;

namespace {

// Main thread only, like the listeners and the answer hook.
App* g_app = nullptr;
bool g_hold_next = false;
std::function<void()> g_held;

void hold_answer(std::string_view name, std::size_t piece, std::function<void()> send) {
    g_app->emit("test:answer-piece",
                nlohmann::ordered_json{{"name", std::string(name)}, {"piece", piece}});
    // The second piece: the first is on its way, the rest waits.
    if (!g_hold_next || g_held || piece != 1) {
        send();
        return;
    }
    g_hold_next = false;
    g_held = std::move(send);
    g_app->emit("test:answer-held", nlohmann::ordered_json{{"name", std::string(name)}});
}

void add_test_listeners(App& app) {
    g_app = &app;
    app.listen("test:ping", [&app](const nlohmann::json& payload) {
        // The listener gets the unordered form; the pages see the same JSON.
        app.emit("test:pong", nlohmann::ordered_json::parse(payload.dump()));
    });
    app.listen("test:answer-hold", [](const nlohmann::json&) { g_hold_next = true; });
    app.listen("test:answer-release", [](const nlohmann::json&) {
        if (auto send = std::exchange(g_held, nullptr)) send();
    });
    velmora::shell::large_answer_hook = &hold_answer;
}

const bool hooked = [] {
    velmora::lib::extra_setup = &add_test_listeners;
    return true;
}();

}  // namespace
