// The database change watcher: tells the UI ("db:external-changed") when a
// connection other than the program's shared one (vl-mcp in its own process,
// an MCP-over-HTTP session, the in-process MCP server) committed to the
// database. SQLite's data_version pragma, read on the shared connection,
// changes exactly for such commits and never for the connection's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "database/mod.h"
#include "error.h"
#include "state/events.h"
#include "state/registry.h"

namespace velmora::lib {

inline constexpr std::chrono::milliseconds kDataVersionPollInterval{1500};

// "PRAGMA data_version" on the handle's connection, under its lock (released
// before returning).
Result<std::int64_t> read_data_version(database::DbHandle& db);

class DataVersionWatcher {
  public:
    // The start: the first reading becomes the last value seen (0 when
    // AppState is not registered yet or the reading fails). The registry and
    // sink must outlive the watcher.
    DataVersionWatcher(const state::StateRegistry& states, state::EventSink& events);

    // One cycle: reads the value through the registered AppState and emits
    // "db:external-changed" (payload null) when it differs from the last one
    // seen. Every failure only skips the cycle. True when it emitted.
    bool tick();

    std::int64_t last_seen() const { return last_seen_; }

  private:
    const state::StateRegistry& states_;
    state::EventSink& events_;
    std::int64_t last_seen_ = 0;
};

// The watcher task: `watcher` ticking every `interval` after the previous
// cycle's work, until a stop is requested (the program never asks). The
// caller makes the watcher before it starts the task, so that its first
// reading is taken then: a commit by another connection after that point is
// reported however late the task's thread gets to run.
void watch_data_version(DataVersionWatcher watcher,
                        std::chrono::milliseconds interval = kDataVersionPollInterval,
                        std::stop_token stop = {});

}  // namespace velmora::lib
