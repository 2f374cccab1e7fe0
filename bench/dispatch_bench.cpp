// Dispatcher benchmark: a synchronous command (get_config) and an
// asynchronous one (vault_status) invoked many times through the dispatcher,
// beside direct calls of the same bodies, in the same run. The ratio is what
// the dispatcher costs: name lookup, hand-over and the JSON answer.
//
// Usage: dispatch_bench [--calls N]

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "commands/dispatcher.h"
#include "database/app_config.h"
#include "state/app_state.h"
#include "vl_core/log.h"

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::seconds_since;
using namespace velmora;

namespace {

// Copies the name and the payload into each invocation on both sides of the comparison, so this
// cost is part of both figures. The registry is passed by address and must outlive the call, which
// for an asynchronous command means until its answer has come.
commands::Invocation make_invocation(const std::string& name, const nlohmann::json& payload,
                                     const state::StateRegistry& states, commands::Reply reply) {
    commands::Invocation inv;
    inv.command = name;
    inv.payload = payload;
    inv.window_label = "main";
    inv.states = &states;
    inv.reply = std::move(reply);
    return inv;
}

// Seconds for the whole loop of calls, not per call; print does the division.
struct Figures {
    double direct, dispatched;
};

// Synchronous: the answer is there when dispatch_command returns.
Figures run_sync(commands::Dispatcher& dispatcher, const state::StateRegistry& states,
                 const std::string& name, const nlohmann::json& payload, std::size_t calls) {
    // Looked up once, outside the timed loop, so the direct side pays for no name lookup.
    const commands::CommandEntry* entry = dispatcher.find(name);
    std::size_t answered = 0;
    auto reply = [&](bool ok, std::string) { answered += ok; };

    auto t0 = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) {
        auto inv = make_invocation(name, payload, states, reply);
        auto result = entry->body(inv);
        // A direct call counts by the result it returns, a dispatched one by the flag its reply
        // gets.
        answered += result.has_value();
    }
    double direct = seconds_since(t0);

    t0 = Clock::now();
    for (std::size_t i = 0; i < calls; ++i)
        dispatcher.dispatch_command(make_invocation(name, payload, states, reply));
    double dispatched = seconds_since(t0);
    // Both loops add to the same counter, so 1,000 calls must end at exactly 2,000; a single
    // failure makes the run throw instead of giving a figure.
    if (answered != 2 * calls) throw std::runtime_error(name + ": not every call succeeded");
    return {direct, dispatched};
}

// Asynchronous: waits for every answer from the pool.
Figures run_async(commands::Dispatcher& dispatcher, state::Runtime& runtime,
                  const state::StateRegistry& states, const std::string& name, std::size_t calls) {
    const commands::CommandEntry* entry = dispatcher.find(name);
    // Atomic because replies can come from pool threads while this thread is still queueing. The
    // reply refers to this local, so the function must not return before the pool is idle.
    std::atomic<std::size_t> answered{0};
    auto reply = [&](bool ok, std::string) { answered += ok; };
    const nlohmann::json payload = nlohmann::json::object();

    auto t0 = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) {
        auto inv = make_invocation(name, payload, states, reply);
        answered += entry->body(inv).has_value();
    }
    double direct = seconds_since(t0);

    t0 = Clock::now();
    for (std::size_t i = 0; i < calls; ++i)
        dispatcher.dispatch_command(make_invocation(name, payload, states, reply));
    // Waits inside the timed span: without it the figure would cover little more than the
    // queueing, and the count below would be read too early. The result is wall time divided by
    // calls, so work the pool does in parallel lowers it.
    runtime.wait_idle();
    double dispatched = seconds_since(t0);
    if (answered != 2 * calls) throw std::runtime_error(name + ": not every call succeeded");
    return {direct, dispatched};
}

// For 100,000 calls, 0.2 s direct and 0.3 s dispatched print as 2.00 us, 3.00 us and 1.50x. The
// goal is only text after the ratio; missing it doesn't change the exit status.
void print(const std::string& what, const Figures& f, std::size_t calls, const char* goal) {
    fmt::print("{} ({} calls):\n", what, calls);
    fmt::print("  body called directly  {:8.2f} us/call\n", f.direct / calls * 1e6);
    fmt::print("  through the dispatcher{:8.2f} us/call\n", f.dispatched / calls * 1e6);
    fmt::print("  ratio                 {:8.2f}x{}\n", f.dispatched / f.direct, goal);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t calls = 100000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc) {
            calls = std::stoul(argv[++i]);
        } else {
            fmt::print(stderr, "usage: dispatch_bench [--calls N]\n");
            return 2;
        }
    }
    vl_core::log::set_level(vl_core::log::Level::Warn);

    char tmpl[] = "/tmp/vl-dispatch-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    fs::path dir = tmpl;
    // Carries a failure past the clean-up, so the directory is removed in either case.
    int status = 0;
    try {
        auto app = std::make_shared<state::AppState>();
        app->data_dir = dir.string();
        auto db = database::DbHandle::open((dir / "app.db").string());
        if (!db) throw std::runtime_error(db.error().display());
        app->db = std::move(*db);
        if (!database::app_config::set_value(*app->db, "theme", "dark"))
            throw std::runtime_error("set_value failed");

        // Declared before the runtime and the dispatcher, so destroyed after both: invocations
        // point to this registry.
        state::StateRegistry states;
        states.manage(app);
        state::Runtime runtime;
        commands::Dispatcher dispatcher(runtime);

        print("get_config, synchronous",
              run_sync(dispatcher, states, "get_config", {{"key", "theme"}}, calls), calls,
              "   (goal: within 1.5x)");
        print("vault_status, asynchronous",
              run_async(dispatcher, runtime, states, "vault_status", calls), calls, "");
    } catch (const std::exception& e) {
        fmt::print(stderr, "dispatch_bench: {}\n", e.what());
        status = 1;
    }
    fs::remove_all(dir);
    return status;
}
