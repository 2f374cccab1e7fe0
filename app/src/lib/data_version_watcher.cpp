/*
 * Detects commits by other connections by comparing successive readings of one SQLite value. The
 * constructor takes the base reading, tick() compares and reports, and the loop at the end sleeps
 * first, so its first tick comes one interval after the start.
 */
#include "lib/data_version_watcher.h"

#include <memory>
#include <optional>

#include "util/interruptible_sleep.h"
#include "state/app_state.h"
#include "vl_core/log.h"

namespace velmora::lib {

namespace {

// Looks AppState up anew on each call, so a watcher made before its registration works once it is
// there; the shared_ptr keeps it alive during the read.
std::optional<std::int64_t> read_registered(const state::StateRegistry& states) {
    std::shared_ptr<state::AppState> app = states.try_get<state::AppState>();
    if (!app || !app->db) return std::nullopt;
    auto value = read_data_version(*app->db);
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace

Result<std::int64_t> read_data_version(database::DbHandle& db) {
    auto guard = TRY(database::lock_conn(db));
    return TRY(guard->query_value<std::int64_t>("PRAGMA data_version"));
}

DataVersionWatcher::DataVersionWatcher(const state::StateRegistry& states, state::EventSink& events)
    : states_(states), events_(events) {
    if (auto value = read_registered(states_)) last_seen_ = *value;
}

bool DataVersionWatcher::tick() {
    auto value = read_registered(states_);
    // A failed reading leaves last_seen_ alone, so the next successful one still reports the
    // change. Several commits between two ticks give one event.
    if (!value || *value == last_seen_) return false;
    vl_core::log::info("velmora_lib",
                       "[db-watch] 数据库被其他连接改动（data_version {} → {}），通知界面刷新",
                       last_seen_, *value);
    last_seen_ = *value;
    events_.emit("db:external-changed", nullptr);
    return true;
}

void watch_data_version(DataVersionWatcher watcher, std::chrono::milliseconds interval,
                        std::stop_token stop) {
    while (util::sleep_unless_stopped(interval, stop)) watcher.tick();
}

}  // namespace velmora::lib
