// The test-only part of velmora-testpages: a native listener that answers
// "test:ping" with "test:pong" and the same payload, raised through
// App::emit, so that a test sees an event that native code emitted.
//
// It joins the program through the set-up step's extra hook, which a static
// initialiser of this file sets before main runs; velmora itself leaves the
// hook empty.
#include <nlohmann/json.hpp>

#include "lib/setup.h"
#include "shell/app.h"

using velmora::shell::App;

namespace {

void add_test_listeners(App& app) {
    app.listen("test:ping", [&app](const nlohmann::json& payload) {
        // The listener gets the unordered form; the pages see the same JSON.
        app.emit("test:pong", nlohmann::ordered_json::parse(payload.dump()));
    });
}

const bool hooked = [] {
    velmora::lib::extra_setup = &add_test_listeners;
    return true;
}();

}  // namespace
