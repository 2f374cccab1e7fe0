/*
 * Sends each line at or above the minimum level to every sink, or to standard error when none is
 * registered. One mutex covers the sink map and the output, so writes run one at a time; the level
 * is a separate atomic, so dropped lines take no lock.
 */
#include "vl_core/log.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace vl_core::log {
namespace {

struct Registry {
    std::mutex mutex;
    // Ordered by id, so sinks run in the order they were added.
    std::map<int, Sink> sinks;
    int next_id = 1;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::atomic<int> g_level{static_cast<int>(Level::Info)};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

int add_sink(Sink sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    int id = r.next_id++;
    r.sinks.emplace(id, std::move(sink));
    return id;
}

void remove_sink(int id) {
    auto& r = registry();
    // Waits for a running write, so the sink is idle once removed.
    std::lock_guard lock(r.mutex);
    r.sinks.erase(id);
}

void set_level(Level level) {
    g_level.store(static_cast<int>(level));
}

Level level() {
    return static_cast<Level>(g_level.load());
}

void write(Level lvl, std::string_view target, std::string_view message) {
    // At Warn (3), Info (2) stops here and Error (4) passes.
    if (static_cast<int>(lvl) < g_level.load()) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.sinks.empty()) {
        // The views may lack a final NUL, hence explicit lengths.
        std::fprintf(stderr, "%.*s %.*s: %.*s\n", static_cast<int>(level_name(lvl).size()),
                     level_name(lvl).data(), static_cast<int>(target.size()), target.data(),
                     static_cast<int>(message.size()), message.data());
        return;
    }
    for (auto& [id, sink] : r.sinks) sink(lvl, target, message);
}

}  // namespace vl_core::log
